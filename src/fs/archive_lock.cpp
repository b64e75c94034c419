// Serialising runs on one archive.  Two runs that read the same archive and
// each put their own new one in its place lose one run's change (with -m,
// the files it deleted); two runs appending in place write over each other.
// A run therefore locks the archive before it reads it and holds the lock to
// its end.  The lock is flock(2) on the archive file: it belongs to the open
// file, so the run's other opens and closes of the archive leave it alone.
// Because a finished run puts a new file in the archive's place, a run that
// waited may hold the lock of a file that is no longer the archive; it then
// locks the file that stands at the name now.  An archive that does not
// exist yet has no file to lock: its directory is locked instead.
#include "fs/archive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/errors.h"

namespace kuv {

namespace {

FileId id_of(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Locks `fd`, waiting when another run holds it.  False when the file system
// offers no lock.
bool acquire(int fd, const std::string& name, bool& said_waiting) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!said_waiting) {
        said_waiting = true;
        std::fprintf(stderr, "kuv: waiting for another run on %s to finish\n",
                     shown_name(name).c_str());
        std::fflush(stderr);
    }
    for (;;) {
        if (flock(fd, LOCK_EX) == 0) return true;
        if (errno != EINTR) return false;
        check_interrupt();
    }
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int open_for_lock(const char* path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    check_interrupt();
    return fd;
}

}  // namespace

std::string follow_links(const std::string& name) {
    std::string path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
        if (n <= 0) return path;
        std::string next(target.data(), static_cast<std::size_t>(n));
        std::size_t slash = path.rfind('/');
        if (next.front() != '/' && slash != std::string::npos) {
            next.insert(0, path, 0, slash + 1);
        }
        path = next;
    }
    return path;
}

bool file_id_of(const std::string& name, FileId& id) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return false;
    id = id_of(st);
    return true;
}

ArchiveLock::~ArchiveLock() {
    if (fd_ >= 0) close(fd_);
}

bool ArchiveLock::lock(const std::string& name, FileId& locked) {
    if (name.empty() || name == "-") return false;
    if (fd_ >= 0) {
        close(fd_);  // a second archive name: only the last one counts
        fd_ = -1;
    }
    const std::string file = follow_links(name);
    // A bounded number of rounds: each one follows a replacement by another
    // run, and a run cannot outwait an endless stream of them.
    for (int round = 0; round < 1000; ++round) {
        // Opened without waiting: a FIFO must not hold the run here.
        int fd = open_for_lock(file.c_str(), O_NONBLOCK);
        if (fd < 0) {
            if (errno != ENOENT) return false;  // the read reports it
            int dir = open_for_lock(directory_of(file).c_str(), O_DIRECTORY);
            if (dir < 0) return false;
            if (!acquire(dir, name, said_waiting_)) {
                close(dir);
                return false;
            }
            struct stat st;
            if (stat(file.c_str(), &st) == 0) {
                // Another run made the archive while this one waited.
                close(dir);
                continue;
            }
            fd_ = dir;
            return false;
        }
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            return false;
        }
        if (!acquire(fd, name, said_waiting_)) {
            close(fd);
            return false;
        }
        struct stat now;
        if (stat(file.c_str(), &now) == 0 && id_of(now) == id_of(held)) {
            fd_ = fd;
            locked = id_of(held);
            return true;
        }
        close(fd);  // replaced (or removed) while this run waited
    }
    return false;
}

}  // namespace kuv
