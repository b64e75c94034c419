// Streams whose system calls are made again when the system returns EINTR
// with no interrupt pending.  A network or user-space file system can return
// it without any signal; the C library's own streams then end with an error
// and drop what they had buffered, so the archive streams go through these.
#pragma once

#include <cstdio>

namespace kuv {

// A stream over `fd` ("rb", "r+b", "wb", "w+b" as for fopen).  Reads, writes
// and seeks are repeated on EINTR while no interrupt is pending; a short
// write is carried on until all is written or a real error comes.  Closing
// the stream closes `fd` when `owns_descriptor` is set.  Returns nullptr with
// errno set when no stream can be made (the descriptor is then left open).
[[nodiscard]] std::FILE* retrying_stream(int fd, const char* mode, bool owns_descriptor = true);

// The descriptor behind `stream`: the one given to retrying_stream, or
// fileno() for any other stream; -1 when there is none.
[[nodiscard]] int stream_descriptor(std::FILE* stream);

}  // namespace kuv
