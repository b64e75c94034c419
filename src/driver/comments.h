// Entry comments (-c) and the archive comment (-z), read after the entries are
// written and before the central directory.
#pragma once

namespace kuv {

// One line for each entry whose selection is not 0.
void read_entry_comments();
// The new archive comment, lines joined by CR LF, ended by a "." line.
void read_archive_comment();

}  // namespace kuv
