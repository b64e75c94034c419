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

// The lock a run holds on its archive: the descriptor that holds it stays
// open until the object goes (with the run, at the end of the process).
class ArchiveLock {
  public:
    ArchiveLock() = default;
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Takes the lock of the archive `name` (see lock_archive below); a lock
    // already held (an earlier archive name) is let go first: only the last
    // name counts.
    [[nodiscard]] bool lock(const std::string& name, FileId& locked);

  private:
    int fd_ = -1;
    // "waiting for another run" was said once already.
    bool said_waiting_ = false;
};

// What ArchiveLock::lock does.  Takes the lock of the archive `name` (a
// symbolic link is followed to the file it names): flock on the archive file itself, taken again
// when the name no longer refers to the file that was locked once the lock is granted (another run
// replaced it meanwhile); for an archive that does not exist yet, flock on its directory, so that
// no lock file is ever left behind. Waits for a run that holds it, saying so once on standard
// error; an interrupt ends the wait.  Where no lock can be had (a file that cannot be opened, a
// file system without locks) the run goes on without one.  "-" takes no lock.  Returns true with
// the identity of the archive file locked, when one exists.

// The identity of the file `name` refers to (symbolic links followed);
// false when there is none.
[[nodiscard]] bool file_id_of(const std::string& name, FileId& id);

// The file a name refers to at the end of its symbolic links, whether that
// exists yet or not.
[[nodiscard]] std::string follow_links(const std::string& name);

}  // namespace kuv
