// Entry comments (-c) and the archive comment (-z), read after the entries are
// written and before the central directory.
#pragma once

namespace kuv {

struct Run;

// One line for each entry whose selection is not copy.
void read_entry_comments(Run& run);
// The new archive comment, lines joined by CR LF, ended by a "." line.
void read_archive_comment(Run& run);

}  // namespace kuv
