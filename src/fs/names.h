// Conversion between disk names and archive names.  A disk name is a Linux
// path: '/' is the only separator, and every other byte (a backslash, a
// colon, a "C:" at the head) is part of a name.  The archive form is the path
// made relative, its case kept; MS-DOS 8.3 with -k; the last component with -j.
#pragma once

#include <string>
#include <string_view>

#include "common/run_settings.h"

namespace kuv {

// The archive form of a disk name (may be empty): leading '/'s and leading
// "./" and "../" pairs removed; the last component only without
// rules.store_paths (-j); 8.3 components with rules.dos_names (-k).  Sets
// *dos_only, when given, to 1 with -k (the entry then records the MS-DOS
// attribute byte only), else to 0.  `is_directory` plays no part: a directory
// arrives with its '/'.
[[nodiscard]] std::string disk_to_archive_name(std::string_view name, int is_directory,
                                               const NameRules& rules, int* dos_only = nullptr);

// The external form of an archive name: the same text on this platform.
[[nodiscard]] std::string archive_to_disk_name(std::string_view name);

// The part after the last '/', or the whole name.
[[nodiscard]] std::string_view last_component(std::string_view name);

// True for a name from an archive that must never be opened, stored from or
// deleted as a disk path: absolute, holding a ".." component, or a NUL.
[[nodiscard]] bool is_unsafe_archive_path(std::string_view name);

// True when a stored name must carry the UTF-8 flag (general-purpose bit 11):
// it holds a byte of 0x80 or more and is well-formed UTF-8 (shortest forms,
// no surrogates, nothing above U+10FFFF).  A plain ASCII name needs no flag,
// and a name in another character set must not claim one.
[[nodiscard]] bool name_needs_utf8_flag(std::string_view name);

// Reduces an archive-form name to MS-DOS 8.3 components in place, upper case;
// characters an MS-DOS name cannot hold (a backslash among them) are dropped.
void make_dos_name(std::string& name);

}  // namespace kuv
