// Whether a file on disk has changed since its entry was made: the test of
// -u, -f and of -m's "up to date".
#pragma once

#include "archive/entry.h"
#include "common/dos_time.h"
#include "fs/file_times.h"

namespace kuv {

// What examining the file gave: its MS-DOS time, its times and its size.
struct FileFacts {
    DosDateTime dos_time = 0;
    FileTimes times;
    FileSize size;
};

// Compares an entry with its file.  The times are compared to the second on
// the best time the entry holds: its extended-timestamp or NTFS time when it
// has one (read only while `tz_known`), else its MS-DOS time against the
// file's.  A file whose time falls in the entry's 2-second MS-DOS slot but
// whose size differs from the entry's has changed, whatever the seconds say
// (two versions written within one slot); `sizes_comparable` is false when
// the entry's size is not the file's (line-end translation).  Returns -1
// when the file is newer or has changed, 0 when it is the same age, 1 when
// the entry is newer.
[[nodiscard]] int compare_with_file(const ArchiveEntry& entry, const FileFacts& file, bool tz_known,
                                    bool sizes_comparable);

}  // namespace kuv
