// The console as a source of typed lines, for when standard input carries
// entry data or names.
#pragma once

#include <cstdio>

namespace kuv {

// Opens the controlling terminal (/dev/tty) for reading text lines.  Returns
// nullptr when the process has no terminal or it cannot be opened; the caller
// owns the stream.
[[nodiscard]] std::FILE* open_console_input();

}  // namespace kuv
