#include "fs/retry_stream.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "common/errors.h"

namespace kuv {
namespace {

struct Descriptor {
    int fd;
    bool owned;
    std::FILE* stream;
};

// Which stream stands over which descriptor: the C library keeps no way to
// ask a stream made by fopencookie for it, and fsync, ftruncate and fstat
// need it.  Only a handful of archive streams are open at once.  The rows are
// the streams' cookies, which the table thus keeps reachable while the
// streams are open.
class StreamTable {
  public:
    void add(Descriptor* cookie) {
        std::lock_guard lock(mutex_);
        rows_.push_back(cookie);
    }
    void remove(std::FILE* stream) {
        std::lock_guard lock(mutex_);
        std::erase_if(rows_, [stream](const Descriptor* row) { return row->stream == stream; });
    }
    int find(std::FILE* stream) {
        std::lock_guard lock(mutex_);
        for (const Descriptor* row : rows_) {
            if (row->stream == stream) return row->fd;
        }
        return -1;
    }

  private:
    std::mutex mutex_;
    std::vector<Descriptor*> rows_;
};

// Never destroyed: a fatal error exits with streams still open (a leak
// checker run at exit must find their cookies still referenced).
StreamTable& stream_table() {
    static StreamTable* table = new StreamTable;
    return *table;
}

bool again(int error_number) {
    return error_number == EINTR && !interrupt_pending();
}

ssize_t read_retrying(void* cookie, char* buffer, std::size_t size) {
    int fd = static_cast<Descriptor*>(cookie)->fd;
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || !again(errno)) return n;
    }
}

ssize_t write_retrying(void* cookie, const char* buffer, std::size_t size) {
    int fd = static_cast<Descriptor*>(cookie)->fd;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, buffer + done, size - done);
        if (n < 0) {
            if (again(errno)) continue;
            // Less than asked marks the stream failed, and errno says why.
            // Never a negative count: the C library would take it for a
            // huge one and go on as if the bytes had been written.
            return static_cast<ssize_t>(done);
        }
        if (n == 0) {
            errno = EIO;
            return static_cast<ssize_t>(done);
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int seek_retrying(void* cookie, off64_t* offset, int whence) {
    int fd = static_cast<Descriptor*>(cookie)->fd;
    for (;;) {
        off64_t at = lseek64(fd, *offset, whence);
        if (at >= 0) {
            *offset = at;
            return 0;
        }
        if (!again(errno)) return -1;
    }
}

int close_descriptor(void* cookie) {
    auto* d = static_cast<Descriptor*>(cookie);
    stream_table().remove(d->stream);
    int result = 0;
    // On Linux the descriptor is released even when close reports EINTR, so
    // it is never closed twice; every archive stream is synced before it.
    if (d->owned && ::close(d->fd) != 0 && errno != EINTR) result = -1;
    delete d;
    return result;
}

}  // namespace

std::FILE* retrying_stream(int fd, const char* mode, bool owns_descriptor) {
    auto* cookie = new (std::nothrow) Descriptor{fd, owns_descriptor, nullptr};
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t functions{read_retrying, write_retrying, seek_retrying, close_descriptor};
    std::FILE* stream = fopencookie(cookie, mode, functions);
    if (stream == nullptr) {
        delete cookie;
        return nullptr;
    }
    cookie->stream = stream;
    stream_table().add(cookie);
    return stream;
}

int stream_descriptor(std::FILE* stream) {
    if (stream == nullptr) return -1;
    int fd = stream_table().find(stream);
    return fd >= 0 ? fd : fileno(stream);
}

}  // namespace kuv
