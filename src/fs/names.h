// Conversion between disk names and archive names: relative, '/' as the only
// separator, lower case (or MS-DOS 8.3 with -k), last component only with -j.
#pragma once

#include <string>
#include <string_view>

namespace kuv {

// The archive form of a disk name (may be empty).  Sets *dos_only to 1 when
// given.  `is_directory` plays no part: a directory arrives with its '/'.
[[nodiscard]] std::string disk_to_archive_name(std::string_view name, int is_directory,
                                               int* dos_only = nullptr);

// The external form of an archive name: the same text on this platform.
[[nodiscard]] std::string archive_to_disk_name(std::string_view name);

// The part after the last '/', or the whole name.
[[nodiscard]] std::string_view last_component(std::string_view name);

// True for a name from an archive that must never be opened, stored from or
// deleted as a disk path: absolute, with a drive prefix, or holding a NUL.
[[nodiscard]] bool is_unsafe_archive_path(std::string_view name);

// Reduces an archive-form name to MS-DOS 8.3 components in place.
void make_dos_name(std::string& name);

}  // namespace kuv
