// The removal of moved files after a successful -m run.
#pragma once

namespace kuv {

struct Run;

// After a successful -m run: deletes the file of every entry selected to act
// on or whose delete_on_move is set, then the directories that became empty.
// Never deletes "-", the volume label, the archive itself, a file that failed
// to read, an unsafe name from the archive, or anything but a regular file
// (a device node or FIFO is kept with a warning).  Returns E_OK or
// E_NO_MEMORY.
[[nodiscard]] int remove_moved_files(Run& run);

}  // namespace kuv
