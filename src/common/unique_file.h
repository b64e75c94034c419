// The owning wrapper of a std::FILE*: a stream that closes itself.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>

namespace kuv {

// Closes the stream and keeps errno as it was, so that the reason of a failure
// that came before the close is still there for the error line.
struct FileCloser {
    void operator()(std::FILE* f) const {
        int saved = errno;
        std::fclose(f);
        errno = saved;
    }
};

using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace kuv
