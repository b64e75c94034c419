// Safe creation of extracted directories and files below the target directory.
#include "vurt/vurt_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vurt {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) path += '/';
        path += parts[i];
    }
    return path;
}

}  // namespace

bool link_stays_inside(const std::string& target, std::size_t depth, std::string& why) {
    if (target.empty() || target.find('\0') != std::string::npos) {
        why = "empty link target or one holding a NUL byte";
        return false;
    }
    if (target[0] == '/') {
        why = "the link points to the absolute path " + target;
        return false;
    }
    // A ".." after a name could climb out through a link that name turns out
    // to be, so only leading ones are judged, by the link's own depth.
    std::size_t ups = 0;
    bool named = false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (named) {
                why = "the link target " + target + " climbs with \"..\" after a name";
                return false;
            }
            ++ups;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        start = end + 1;
    }
    if (ups > depth) {
        why = "the link points to " + target + ", outside the extraction directory";
        return false;
    }
    return true;
}

bool split_entry_name(const std::string& name, std::vector<std::string>& parts, std::string& why) {
    parts.clear();
    if (name.find('\0') != std::string::npos) {
        why = "name holds a NUL byte";
        return false;
    }
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
        why = "absolute path";
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        // A backslash is an ordinary byte in a name here, but an archive made
        // elsewhere may use it as a separator: ".." between backslashes counts.
        std::size_t piece = 0;
        while (piece <= part.size()) {
            std::size_t stop = part.find('\\', piece);
            if (stop == std::string::npos) stop = part.size();
            if (part.compare(piece, stop - piece, "..") == 0 && stop - piece == 2) {
                why = "name holds a \"..\" component";
                return false;
            }
            piece = stop + 1;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty()) {
        why = "empty name";
        return false;
    }
    return true;
}

OutputTree::~OutputTree() {
    if (root_ >= 0) close(root_);
}

bool OutputTree::open(const std::string& dir, std::string& why) {
    // The target is the user's own choice: its missing parents are made too,
    // and links on its way are followed.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string prefix = dir.substr(0, slash);
        if (again([&] { return mkdir(prefix.c_str(), 0777); }) != 0 && errno != EEXIST) {
            why = std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    mode_t mask = umask(0);
    umask(mask);
    new_file_mode_ = 0666 & ~mask;
    umask_ = mask;
    root_ = again([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (root_ < 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

int OutputTree::walk(const std::vector<std::string>& parts, std::size_t count, bool create,
                     Outcome& outcome, std::string& why) {
    int current = dup(root_);
    if (current < 0) {
        outcome = Outcome::failed;
        why = std::strerror(errno);
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        struct stat st {};
        if (fstatat(current, part, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create ||
                (again([&] { return mkdirat(current, part, 0777); }) != 0 && errno != EEXIST)) {
                outcome = Outcome::failed;
                why = joined(parts, i + 1) + ": " + std::strerror(errno);
                close(current);
                return -1;
            }
        } else if (S_ISLNK(st.st_mode)) {
            outcome = Outcome::unsafe;
            why = "would be written through the symbolic link " + joined(parts, i + 1);
            close(current);
            return -1;
        } else if (!S_ISDIR(st.st_mode)) {
            outcome = Outcome::failed;
            why = joined(parts, i + 1) + " exists and is not a directory";
            close(current);
            return -1;
        }
        // O_NOFOLLOW closes the gap between the check above and this open.
        int next = again([&] { return openat(current, part, DIR_FLAGS); });
        int saved = errno;
        close(current);
        if (next < 0) {
            outcome = saved == ELOOP ? Outcome::unsafe : Outcome::failed;
            why = joined(parts, i + 1) + ": " + std::strerror(saved);
            return -1;
        }
        current = next;
    }
    outcome = Outcome::done;
    return current;
}

Outcome OutputTree::make_directory(const std::vector<std::string>& parts, std::string& why) {
    Outcome outcome = Outcome::done;
    int fd = walk(parts, parts.size(), true, outcome, why);
    if (fd >= 0) close(fd);
    return outcome;
}

int OutputTree::open_directory(const std::vector<std::string>& parts) {
    Outcome outcome = Outcome::done;
    std::string why;
    return walk(parts, parts.size(), false, outcome, why);
}

namespace {

// Closes what `file` holds and forgets it.
void release(NewFile& file) {
    if (file.fd >= 0) close(file.fd);
    if (file.dir >= 0) close(file.dir);
    file = NewFile{};
}

// Closes a descriptor whose data is already synced.  On Linux the descriptor
// is gone even when close reports EINTR, so that is no failure.
bool close_synced(int fd) {
    return close(fd) == 0 || errno == EINTR;
}

// Renames `from` to `to` in `dir` only while `to` does not exist.  Where the
// file system cannot say so in the rename, a hard link takes the name (it
// fails on an existing name too) and the temporary name is removed.
int rename_no_replace(int dir, const char* from, const char* to) {
    int r = again([&] { return renameat2(dir, from, dir, to, RENAME_NOREPLACE); });
    if (r == 0 || (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)) return r;
    if (again([&] { return linkat(dir, from, dir, to, 0); }) != 0) return -1;
    again([&] { return unlinkat(dir, from, 0); });
    return 0;
}

}  // namespace

bool OutputTree::discard_file(NewFile& file, std::string& why) {
    if (file.dir < 0) return true;
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    bool removed = again([&] { return unlinkat(file.dir, file.temp.c_str(), 0); }) == 0;
    if (!removed) {
        why = "cannot remove the temporary file " + file.temp + ": " + std::strerror(errno);
    }
    release(file);
    return removed;
}

bool OutputTree::finish_file(NewFile& file, std::string& why) {
    if (file.dir < 0) {
        release(file);
        return true;
    }
    // The data reach the disk before the name does, so that after a crash
    // the name holds either the old file or the whole new one.
    if (again([&] { return fsync(file.fd); }) != 0) {
        why = std::string("write failed: ") + std::strerror(errno);
        std::string left;
        if (!discard_file(file, left)) why += "; " + left;
        return false;
    }
    int fd = file.fd;
    file.fd = -1;
    if (!close_synced(fd)) {
        why = std::string("write failed: ") + std::strerror(errno);
        std::string left;
        if (!discard_file(file, left)) why += "; " + left;
        return false;
    }
    // The name stays the old file (or free) until this rename takes it at
    // once.
    int r = file.replace ? again([&] {
        return renameat(file.dir, file.temp.c_str(), file.dir, file.name.c_str());
    })
                         : rename_no_replace(file.dir, file.temp.c_str(), file.name.c_str());
    if (r == 0) {
        release(file);
        return true;
    }
    why = errno == EEXIST && !file.replace ? "a file of that name appeared meanwhile"
                                           : std::strerror(errno);
    std::string left;
    if (!discard_file(file, left)) why += "; " + left;
    return false;
}

Outcome OutputTree::create_file(const std::vector<std::string>& parts, bool overwrite,
                                NewFile& file, std::string& why) {
    Outcome outcome = Outcome::done;
    int dir = walk(parts, parts.size() - 1, true, outcome, why);
    if (dir < 0) return outcome;
    const char* leaf = parts.back().c_str();
    bool replacing = false;
    struct stat st {};
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            why = "would be written through the symbolic link " + joined(parts, parts.size());
            close(dir);
            return Outcome::unsafe;
        }
        if (S_ISDIR(st.st_mode)) {
            why = "a directory of that name exists";
            close(dir);
            return Outcome::failed;
        }
        if (!overwrite) {
            close(dir);
            return Outcome::exists;
        }
        replacing = true;
    }
    // The name is taken only at the end: a name the file system cannot hold
    // is refused before any data is written.
    long name_max = fpathconf(dir, _PC_NAME_MAX);
    if (name_max > 0 && parts.back().size() > static_cast<std::size_t>(name_max)) {
        close(dir);
        why = std::strerror(ENAMETOOLONG);
        return Outcome::failed;
    }
    // A fresh name beside the file; one taken by anything else is passed
    // over, never opened.
    int fd = -1;
    std::string temp;
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        std::snprintf(name, sizeof name, ".vurt-%ld-%u.tmp", static_cast<long>(getpid()),
                      temp_count_++);
        fd = again([&] {
            return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd >= 0) {
            temp = name;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (fd < 0) {
        int saved = errno;
        close(dir);
        why = std::strerror(saved);
        return Outcome::failed;
    }
    file.fd = fd;
    file.dir = dir;
    file.name = parts.back();
    file.temp = temp;
    file.replace = replacing;
    return Outcome::done;
}

Outcome OutputTree::create_link(const std::vector<std::string>& parts, const std::string& target,
                                bool overwrite, std::string& why) {
    Outcome outcome = Outcome::done;
    int dir = walk(parts, parts.size() - 1, true, outcome, why);
    if (dir < 0) return outcome;
    const char* leaf = parts.back().c_str();
    bool replacing = false;
    struct stat st {};
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            why = "a directory of that name exists";
            close(dir);
            return Outcome::failed;
        }
        if (!overwrite) {
            close(dir);
            return Outcome::exists;
        }
        replacing = true;
    }
    std::string temp;
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        std::snprintf(name, sizeof name, ".vurt-%ld-%u.tmp", static_cast<long>(getpid()),
                      temp_count_++);
        if (again([&] { return symlinkat(target.c_str(), dir, name); }) == 0) {
            temp = name;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (temp.empty()) {
        why = std::strerror(errno);
        close(dir);
        return Outcome::failed;
    }
    // A rename replaces a link or file itself, never what a link points to.
    int r = replacing ? again([&] { return renameat(dir, temp.c_str(), dir, leaf); })
                      : rename_no_replace(dir, temp.c_str(), leaf);
    if (r != 0) {
        why = errno == EEXIST ? "a file of that name appeared meanwhile" : std::strerror(errno);
        again([&] { return unlinkat(dir, temp.c_str(), 0); });
        close(dir);
        return Outcome::failed;
    }
    close(dir);
    return Outcome::done;
}

}  // namespace vurt
