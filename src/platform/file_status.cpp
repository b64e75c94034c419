// The MS-DOS attribute byte of a Linux file.
#include "platform/file_status.h"

#include <cerrno>

namespace kuv {

// The bits are set independently, so they combine: a directory of mode 0555 gives DOS_DIRECTORY |
// DOS_READ_ONLY = 0x11. A symbolic link's own status gets neither directory, archive nor system,
// at most read-only.
unsigned dos_attribute_byte(const struct stat& status) {
    unsigned byte = 0;
    mode_t mode = status.st_mode;
    if (S_ISDIR(mode)) byte |= DOS_DIRECTORY;
    if (S_ISREG(mode)) byte |= DOS_ARCHIVE;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) byte |= DOS_SYSTEM;
    if ((mode & S_IWUSR) == 0) byte |= DOS_READ_ONLY;
    return byte;
}

// Devices, FIFOs and sockets also become regular files here; 07777 keeps the setuid, setgid and
// sticky bits, so mode 041755 yields S_IFDIR | 01755.
unsigned entry_mode(mode_t mode) {
    const unsigned type = S_ISDIR(mode) ? S_IFDIR : (S_ISLNK(mode) ? S_IFLNK : S_IFREG);
    return type | (static_cast<unsigned>(mode) & 07777);
}

bool is_special_file(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

bool failure_means_absent(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENAMETOOLONG:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

}  // namespace kuv
