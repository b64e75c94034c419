// Directory listing with MS-DOS attribute masks.
#include "platform/dir_listing.h"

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
}

int DirListing::open(const std::string& directory, unsigned mask) {
    close();
    mask_ = mask;
    error_ = 0;
    // Made again after an EINTR that no interrupt of the run caused (a
    // network or user-space file system can return it without a signal).
    do {
        dir_ = opendir(directory.empty() ? "." : directory.c_str());
    } while (dir_ == nullptr && errno == EINTR && !interrupt_pending());
    if (dir_ == nullptr) {
        error_ = errno != 0 ? errno : EIO;
        return error_;
    }
    struct stat status;
    if (fstat(dirfd(dir_), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    return 0;
}

bool DirListing::next(DirEntry& entry) {
    if (dir_ == nullptr) return false;
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(dir_);
        if (d == nullptr) {
            if (errno != 0) error_ = errno;
            return false;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        if (d->d_type == DT_REG) {
            // A regular file, as the listing says: no status to take.  The
            // file is examined when it is opened.
            entry.status = {};
            entry.status.st_mode = S_IFREG;
            entry.followed = true;
            entry.name = d->d_name;
            entry.attributes = DOS_ARCHIVE;
            return true;
        }
        // The attributes of what the name leads to; a dangling link keeps
        // its own.
        struct stat& status = entry.status;
        entry.followed = fstatat(dirfd(dir_), d->d_name, &status, 0) == 0;
        if (!entry.followed && fstatat(dirfd(dir_), d->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const unsigned attributes = dos_attribute_byte(status);
        const unsigned special = attributes & (DOS_HIDDEN | DOS_SYSTEM | DOS_DIRECTORY);
        if ((special & ~mask_) != 0) continue;
        entry.name = d->d_name;
        entry.attributes = attributes;
        return true;
    }
}

}  // namespace kuv
