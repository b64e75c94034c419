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

OpenDirectory::~OpenDirectory() {
    if (fd >= 0) close(fd);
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
    pid_ = static_cast<long>(getpid());
    root_ = again([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (root_ < 0) {
        why = std::strerror(errno);
        return false;
    }
    auto root = std::make_shared<OpenDirectory>();
    root->fd = dup(root_);
    struct stat st {};
    if (root->fd < 0 || fstat(root->fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    root->name_max = fpathconf(root->fd, _PC_NAME_MAX);
    opened_.emplace(std::string(), root);
    devices_.emplace(st.st_dev, root);
    return true;
}

std::string OutputTree::temp_name() {
    char name[64];
    std::snprintf(name, sizeof name, ".vurt-%ld-%u.tmp", pid_, temp_count_++);
    return name;
}

OutputTree::DirectoryPtr OutputTree::walk(const std::vector<std::string>& parts, std::size_t count,
                                          bool create, Outcome& outcome, std::string& why) {
    // Directories kept open; beyond this many they are let go and opened
    // again when needed.
    constexpr std::size_t KEPT_OPEN = 256;
    // From the deepest directory already opened on the way.
    DirectoryPtr current;
    std::size_t start = count;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (;; --start) {
            auto found = opened_.find(joined(parts, start));
            if (found != opened_.end()) {
                current = found->second;
                break;
            }
        }
    }
    for (std::size_t i = start; i < count; ++i) {
        const char* part = parts[i].c_str();
        int at = current->fd;
        struct stat st {};
        if (fstatat(at, part, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create ||
                (again([&] { return mkdirat(at, part, 0777); }) != 0 && errno != EEXIST)) {
                outcome = Outcome::failed;
                why = joined(parts, i + 1) + ": " + std::strerror(errno);
                return nullptr;
            }
        } else if (S_ISLNK(st.st_mode)) {
            outcome = Outcome::unsafe;
            why = "would be written through the symbolic link " + joined(parts, i + 1);
            return nullptr;
        } else if (!S_ISDIR(st.st_mode)) {
            outcome = Outcome::failed;
            why = joined(parts, i + 1) + " exists and is not a directory";
            return nullptr;
        }
        // O_NOFOLLOW closes the gap between the check above and this open.
        auto next = std::make_shared<OpenDirectory>();
        next->fd = again([&] { return openat(at, part, DIR_FLAGS); });
        if (next->fd < 0) {
            outcome = errno == ELOOP ? Outcome::unsafe : Outcome::failed;
            why = joined(parts, i + 1) + ": " + std::strerror(errno);
            return nullptr;
        }
        // A directory just made was not looked at before: its file system is
        // asked now, once.
        if (st.st_mode == 0 && fstat(next->fd, &st) != 0) st.st_dev = 0;
        next->name_max = fpathconf(next->fd, _PC_NAME_MAX);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (opened_.size() >= KEPT_OPEN) {
                DirectoryPtr root = opened_[std::string()];
                opened_.clear();
                opened_.emplace(std::string(), root);
            }
            opened_[joined(parts, i + 1)] = next;
            if (st.st_dev != 0) devices_.try_emplace(st.st_dev, next);
        }
        current = std::move(next);
    }
    outcome = Outcome::done;
    return current;
}

Outcome OutputTree::make_directory(const std::vector<std::string>& parts, std::string& why) {
    Outcome outcome = Outcome::done;
    walk(parts, parts.size(), true, outcome, why);
    return outcome;
}

int OutputTree::open_directory(const std::vector<std::string>& parts) {
    Outcome outcome = Outcome::done;
    std::string why;
    DirectoryPtr dir = walk(parts, parts.size(), false, outcome, why);
    return dir ? dup(dir->fd) : -1;
}

bool OutputTree::sync_all(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& device : devices_) {
        int fd = device.second->fd;
        if (again([fd] { return syncfs(fd); }) != 0) {
            why = std::strerror(errno);
            return false;
        }
    }
    return true;
}

namespace {

// Closes what `file` holds and forgets it.
void release(NewFile& file) {
    if (file.fd >= 0) close(file.fd);
    file = NewFile{};
}

// Closes a descriptor written to.  On Linux the descriptor is gone even when
// close reports EINTR, so that is no failure; any other error (a file system
// that writes on close) is.
bool close_written(int fd) {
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
    if (!file.dir) return true;
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    bool removed = again([&] { return unlinkat(file.dir->fd, file.temp.c_str(), 0); }) == 0;
    if (!removed) {
        why = "cannot remove the temporary file " + file.temp + ": " + std::strerror(errno);
    }
    release(file);
    return removed;
}

bool OutputTree::close_file(NewFile& file, std::string& why) {
    if (file.fd < 0) return true;
    int fd = file.fd;
    file.fd = -1;
    if (close_written(fd)) return true;
    why = std::string("write failed: ") + std::strerror(errno);
    std::string left;
    if (!discard_file(file, left)) why += "; " + left;
    release(file);
    return false;
}

bool OutputTree::finish_file(NewFile& file, std::string& why) {
    if (!file.dir) {
        release(file);
        return true;
    }
    if (!close_file(file, why)) return false;
    // The name stays the old file (or free) until this rename takes it at
    // once.
    int dir = file.dir->fd;
    int r = file.replace
                ? again([&] { return renameat(dir, file.temp.c_str(), dir, file.name.c_str()); })
                : rename_no_replace(dir, file.temp.c_str(), file.name.c_str());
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

Outcome OutputTree::create_file(const std::vector<std::string>& parts, bool overwrite, mode_t mode,
                                NewFile& file, std::string& why) {
    Outcome outcome = Outcome::done;
    DirectoryPtr dir = walk(parts, parts.size() - 1, true, outcome, why);
    if (!dir) return outcome;
    const char* leaf = parts.back().c_str();
    bool replacing = false;
    struct stat st {};
    if (fstatat(dir->fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            why = "would be written through the symbolic link " + joined(parts, parts.size());
            return Outcome::unsafe;
        }
        if (S_ISDIR(st.st_mode)) {
            why = "a directory of that name exists";
            return Outcome::failed;
        }
        if (!overwrite) return Outcome::exists;
        replacing = true;
    }
    // The name is taken only at the end: a name the file system cannot hold
    // is refused before any data is written.
    if (dir->name_max > 0 && parts.back().size() > static_cast<std::size_t>(dir->name_max)) {
        why = std::strerror(ENAMETOOLONG);
        return Outcome::failed;
    }
    // A fresh name beside the file; one taken by anything else is passed
    // over, never opened.
    // Whoever may write to the file waits until it proved good; the others
    // may as well see it with its bits from the start.
    const mode_t first_mode = (mode & 022) == 0 ? mode : 0600;
    int fd = -1;
    std::string temp;
    for (int tries = 0; tries < 100; ++tries) {
        temp = temp_name();
        fd = again([&] {
            return openat(dir->fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, first_mode);
        });
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        why = std::strerror(errno);
        return Outcome::failed;
    }
    file.fd = fd;
    file.dir = std::move(dir);
    file.name = parts.back();
    file.temp = temp;
    file.replace = replacing;
    file.has_mode = first_mode == mode;
    return Outcome::done;
}

Outcome OutputTree::create_link(const std::vector<std::string>& parts, const std::string& target,
                                bool overwrite, std::string& why) {
    Outcome outcome = Outcome::done;
    DirectoryPtr handle = walk(parts, parts.size() - 1, true, outcome, why);
    if (!handle) return outcome;
    int dir = handle->fd;
    const char* leaf = parts.back().c_str();
    bool replacing = false;
    struct stat st {};
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            why = "a directory of that name exists";
            return Outcome::failed;
        }
        if (!overwrite) return Outcome::exists;
        replacing = true;
    }
    std::string temp;
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = temp_name();
        if (again([&] { return symlinkat(target.c_str(), dir, name.c_str()); }) == 0) {
            temp = name;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (temp.empty()) {
        why = std::strerror(errno);
        return Outcome::failed;
    }
    // A rename replaces a link or file itself, never what a link points to.
    int r = replacing ? again([&] { return renameat(dir, temp.c_str(), dir, leaf); })
                      : rename_no_replace(dir, temp.c_str(), leaf);
    if (r != 0) {
        why = errno == EEXIST ? "a file of that name appeared meanwhile" : std::strerror(errno);
        again([&] { return unlinkat(dir, temp.c_str(), 0); });
        return Outcome::failed;
    }
    return Outcome::done;
}

}  // namespace vurt
