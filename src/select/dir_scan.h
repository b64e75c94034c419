// Turning file arguments into found files: wildcards in any path component,
// recursion for -r and -R, the volume label for -$, and names that select
// existing entries by pattern (for -d and -f).
#pragma once

#include <optional>
#include <string>

#include "platform/dir_listing.h"

namespace kuv {

// Expands one argument (none: only the volume label is wanted).  A name that
// exists is taken as it is, wildcard characters and all; otherwise backslashes
// become '/', a drive prefix "X:" is kept out of the expansion, and a name
// with two ':' matches nothing.  Returns E_OK, E_NOT_MATCHED (also when a
// wildcard matched no entry of its directory), E_NO_MEMORY or an error of
// add_named_file.
[[nodiscard]] int expand_wildcard(const std::optional<std::string>& name);

// One existing name, a directory (walked depth-first with -r/-R, each
// directory's entry before its contents), or, when nothing of that name
// exists, a pattern over the archive's entries.  A directory that is already
// being walked (a link back up the tree) is warned about and not entered; a
// directory that cannot be listed is warned about and sets
// run_state.open_failed.  Returns E_OK, E_NOT_MATCHED or E_NO_MEMORY; errors
// inside the walk are fatal with the entry's path.
[[nodiscard]] int add_named_file(const std::optional<std::string>& name, int exact_case);

// Expands wildcards in `whole` from position `tail` on (the part before it is
// a drive prefix).  `whole` is unchanged on return.
[[nodiscard]] int expand_wildcard_path(std::string& whole, std::size_t tail);

// Opens the listing of `directory` ("" the current directory, "X:" that
// drive's current directory) with the scan mask: hidden and system entries
// only with -S.  Returns 0 when the listing is open, -1 when the directory
// cannot be listed (scan.error() tells why).
[[nodiscard]] int open_directory_scan(const std::string& directory, DirListing& scan);

// Reads the volume label of the file system holding the current directory
// (`drive` is the drive letter of the argument, 0 for none; this platform has
// no drives) into volume_label_state.  False when there is none.
[[nodiscard]] bool read_volume_label(char drive);

}  // namespace kuv
