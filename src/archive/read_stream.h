// The reads of the regular archive reader: whole fields at checked offsets
// of a regular file, each failure told apart as a read error or an archive
// that ends too early.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "common/errors.h"
#include "fs/retry_stream.h"

namespace kuv {

// The code of a failed read or seek: a read error, or an archive that ends
// before the record does.
inline int read_failure(std::FILE* f) {
    return std::ferror(f) ? E_READ_FAILED : E_UNEXPECTED_END;
}

inline int seek_to(std::FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return read_failure(f);
    // A regular file can be positioned anywhere: a seek that fails is an
    // I/O error, not an archive that ends early.
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return E_READ_FAILED;
    return E_OK;
}

inline int read_exact(std::FILE* f, void* data, std::size_t size) {
    if (size == 0) return E_OK;
    return std::fread(data, 1, size, f) == size ? E_OK : read_failure(f);
}

// Reads `size` bytes into `text`, refusing a size beyond the end of the file
// before anything is allocated for it.
template <class Buffer>
int read_field(std::FILE* f, uint64_t file_size, Buffer& text, std::size_t size) {
    off_t here = ftello(f);
    if (here < 0) return E_READ_FAILED;  // the position of a regular file is always known
    if (static_cast<uint64_t>(here) + size > file_size) return E_UNEXPECTED_END;
    text.resize(size);
    return read_exact(f, text.data(), size);
}

inline int file_size_of(std::FILE* f, uint64_t& size) {
    struct stat st;
    if (fstat(stream_descriptor(f), &st) != 0) return E_READ_FAILED;
    size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return E_OK;
}

}  // namespace kuv
