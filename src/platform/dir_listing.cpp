// Directory listing with MS-DOS attribute masks.
#include "platform/dir_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "platform/file_status.h"

namespace kuv {

DirListing::~DirListing() {
    close();
}

void DirListing::close() {
    if (dir_ != nullptr) closedir(dir_);
    dir_ = nullptr;
    names_.clear();
    next_name_ = 0;
}

int DirListing::open(const std::string& directory, unsigned mask, bool keep_links) {
    close();
    mask_ = mask;
    keep_links_ = keep_links;
    error_ = 0;
    read_error_ = 0;
    // Made again after an EINTR that no interrupt of the run caused (a
    // network or user-space file system can return it without a signal).
    do {
        dir_ = opendir(directory.empty() ? "." : directory.c_str());
    } while (dir_ == nullptr && errno == EINTR && !interrupt_pending());
    if (dir_ == nullptr) {
        error_ = errno != 0 ? errno : EIO;
        return error_;
    }
    // All names first, then in byte order: the order the file system keeps
    // them in depends on how the directory came about.
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(dir_);
        if (d == nullptr) {
            if (errno != 0) read_error_ = errno;
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names_.push_back(Name{d->d_name, d->d_type});
    }
    std::sort(names_.begin(), names_.end(),
              [](const Name& a, const Name& b) { return a.text < b.text; });
    return 0;
}

bool DirListing::next(DirEntry& entry) {
    if (dir_ == nullptr) return false;
    while (next_name_ < names_.size()) {
        const Name& name = names_[next_name_++];
        entry.error = 0;
        if (name.type == DT_REG) {
            // A regular file, as the listing says: no status to take.  The
            // file is examined when it is opened.
            entry.status = {};
            entry.status.st_mode = S_IFREG;
            entry.followed = true;
            entry.name = name.text;
            entry.attributes = DOS_ARCHIVE;
            return true;
        }
        // The attributes of what the name leads to (of a kept link itself);
        // a link that cannot be followed keeps its own.
        struct stat& status = entry.status;
        const int fd = dirfd(dir_);
        const char* text = name.text.c_str();
        entry.followed = fstatat(fd, text, &status, keep_links_ ? AT_SYMLINK_NOFOLLOW : 0) == 0;
        if (!entry.followed) {
            entry.error = errno;
            if (fstatat(fd, text, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        const unsigned attributes = dos_attribute_byte(status);
        const unsigned special = attributes & (DOS_HIDDEN | DOS_SYSTEM | DOS_DIRECTORY);
        if ((special & ~mask_) != 0) continue;
        entry.name = name.text;
        entry.attributes = attributes;
        return true;
    }
    if (read_error_ != 0) error_ = read_error_;
    return false;
}

}  // namespace kuv
