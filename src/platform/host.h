// Process-level services of the host layer.
#pragma once

#include <sys/types.h>

namespace kuv {

// Opens /dev/null on any of the descriptors 0-2 that is closed, so that no
// file the run opens (the archive above all) can become standard input,
// output or error.
void open_standard_descriptors();

// True when the descriptor is a terminal.
[[nodiscard]] bool is_terminal(int fd);

// The process's file-creation mask, read without changing it where the system
// tells it (/proc/self/status), else by setting it and back.
[[nodiscard]] mode_t file_creation_mask();

// Whether the local time zone is known: `tz` (the value of TZ, nullptr when
// unset) is set and not empty, or it is unset and the system names a local
// zone (`zone_file`, normally /etc/localtime, can be read).  TZ set but empty
// names no zone.
[[nodiscard]] bool time_zone_known(const char* tz, const char* zone_file = "/etc/localtime");

}  // namespace kuv
