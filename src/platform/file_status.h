// The MS-DOS view of a Linux file status: the attribute byte derived from the
// mode bits and the name, for a file system that keeps no such byte.
#pragma once

#include <string_view>

#include <sys/stat.h>

namespace kuv {

// MS-DOS attribute bits.
inline constexpr unsigned DOS_READ_ONLY = 0x01;
inline constexpr unsigned DOS_HIDDEN = 0x02;
inline constexpr unsigned DOS_SYSTEM = 0x04;
inline constexpr unsigned DOS_VOLUME_LABEL = 0x08;
inline constexpr unsigned DOS_DIRECTORY = 0x10;
inline constexpr unsigned DOS_ARCHIVE = 0x20;

// The attribute byte of a file whose status is `status` and whose name is
// `name`: directory for a directory; read-only when the owner cannot write;
// hidden when the last name component (a trailing '/' ignored) starts with '.'
// and is neither "." nor ".."; system for devices, FIFOs and sockets; archive
// for a regular file.
[[nodiscard]] unsigned dos_attribute_byte(const struct stat& status, std::string_view name);

}  // namespace kuv
