// The MS-DOS attribute byte of a Linux file.
#include "platform/file_status.h"

namespace kuv {

namespace {

// The last component of a name, one trailing '/' ignored.
std::string_view last_name_component(std::string_view name) {
    if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

unsigned dos_attribute_byte(const struct stat& status, std::string_view name) {
    unsigned byte = 0;
    mode_t mode = status.st_mode;
    if (S_ISDIR(mode)) byte |= DOS_DIRECTORY;
    if (S_ISREG(mode)) byte |= DOS_ARCHIVE;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) byte |= DOS_SYSTEM;
    if ((mode & S_IWUSR) == 0) byte |= DOS_READ_ONLY;
    std::string_view last = last_name_component(name);
    if (!last.empty() && last.front() == '.' && last != "." && last != "..") byte |= DOS_HIDDEN;
    return byte;
}

}  // namespace kuv
