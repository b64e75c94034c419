// The MS-DOS view of a Linux file status: the attribute byte derived from the
// mode bits, for a file system that keeps no such byte; and the Unix mode an
// entry records.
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

// The attribute byte of a file whose status is `status`: directory for a
// directory; read-only when the owner cannot write; system for devices, FIFOs
// and sockets; archive for a regular file.  Nothing is hidden on this host
// (DOS_HIDDEN is never set: a dot-file is an ordinary file).
[[nodiscard]] unsigned dos_attribute_byte(const struct stat& status);

// The mode an entry records for a file of mode `mode`: its permission bits
// (07777) with the file type directory for a directory, symbolic link for a
// link kept as a link, and regular file for everything else.
[[nodiscard]] unsigned entry_mode(mode_t mode);

// True for a FIFO, a device or a socket: never read as data, never stored.
[[nodiscard]] bool is_special_file(mode_t mode);

// Whether an open or a listing that failed with `error_number` means the
// file is not there for this run (it does not exist, or may not be read), so
// that it can be passed over with a warning.  Any other failure (no
// descriptor or memory left, an I/O error) would make the archive silently
// lose the file, and ends the run instead.
[[nodiscard]] bool failure_means_absent(int error_number);

}  // namespace kuv
