// One run at a time on one archive: an exclusive lock held from before the
// archive is read until the process ends.
#pragma once

#include <cstdint>
#include <string>

namespace kuv {

// The identity of a file on disk.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// Takes the lock of the archive `name` (a symbolic link is followed to the
// file it names): flock on the archive file itself, taken again when the
// name no longer refers to the file that was locked once the lock is granted
// (another run replaced it meanwhile); for an archive that does not exist
// yet, flock on its directory, so that no lock file is ever left behind.
// Waits for a run that holds it, saying so once on standard error; an
// interrupt ends the wait.  Where no lock can be had (a file that cannot be
// opened, a file system without locks) the run goes on without one.  "-"
// takes no lock.  Returns the identity of the archive file locked, when one
// exists.
[[nodiscard]] bool lock_archive(const std::string& name, FileId& locked);

// The identity of the file `name` refers to (symbolic links followed);
// false when there is none.
[[nodiscard]] bool file_id_of(const std::string& name, FileId& id);

// The file a name refers to at the end of its symbolic links, whether that
// exists yet or not.
[[nodiscard]] std::string follow_links(const std::string& name);

}  // namespace kuv
