// Process-level services of the host layer.
#pragma once

namespace kuv {

// Opens /dev/null on any of the descriptors 0-2 that is closed, so that no
// file the run opens (the archive above all) can become standard input,
// output or error.
void open_standard_descriptors();

// True when the descriptor is a terminal.
[[nodiscard]] bool is_terminal(int fd);

}  // namespace kuv
