// Temporary files, byte copies between streams, putting a new archive in the
// old one's place, and deletion.
//
// The new archive replaces the old one by rename(2) over it, so at every
// moment the archive's name refers to either the complete old archive or the
// complete new one; the new file is synced first and the directory after, so
// a crash cannot leave a renamed but empty file.  Only an archive on another
// file system than the temporary file is copied: to a second temporary file
// beside it, which is then renamed.  A hard-linked archive is replaced like
// any other; its other links keep the old archive, and the run says so.
#include "fs/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_sizes.h"
#include "common/errors.h"
#include "common/unique_file.h"
#include "fs/archive_lock.h"
#include "fs/names.h"
#include "fs/retry_stream.h"

namespace kuv {

namespace {

constexpr const char TEMP_TEMPLATE[] = "kuXXXXXX";

// The process's file-creation mask (reading it means setting it back).
mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Creates "<prefix>kuXXXXXX" exclusively; returns the descriptor (or -1 with
// errno set) and sets `name`.
int make_unique_file(const std::string& prefix, std::string& name) {
    for (;;) {
        std::vector<char> path(prefix.begin(), prefix.end());
        path.insert(path.end(), TEMP_TEMPLATE, TEMP_TEMPLATE + sizeof TEMP_TEMPLATE);
        int fd = mkstemp(path.data());
        if (fd >= 0) {
            name.assign(path.data());
            return fd;
        }
        if (errno != EINTR || interrupt_pending()) return -1;
    }
}

// The directory part of a path with its '/', or "" for a bare name.
std::string directory_prefix(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Syncs the new archive's data to disk before it takes the old one's place.
// Returns E_OK, E_TEMP_FILE (it cannot be opened) or E_WRITE_FAILED.
int sync_new_archive(const std::string& name) {
    int fd;
    do {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    if (fd < 0) {
        std::fprintf(stderr, " replace: can't open %s\n", shown_name(name).c_str());
        return E_TEMP_FILE;
    }
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR && !interrupt_pending());
    int saved = errno;
    close(fd);
    errno = saved;
    return result == 0 || saved == EINVAL ? E_OK : E_WRITE_FAILED;
}

// rename(2), made again when a signal that the run does not act on cut it
// short.
int rename_retrying(const std::string& from, const std::string& to) {
    int r;
    do {
        r = rename(from.c_str(), to.c_str());
    } while (r != 0 && errno == EINTR && !interrupt_pending());
    return r;
}

// Makes a finished rename durable.  Some file systems cannot sync a
// directory; the rename itself has happened, so that is not an error.
void sync_directory_of(const std::string& path) {
    std::string dir = directory_prefix(path);
    if (dir.empty()) dir = ".";
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// The copy loop of fcopy and fcopy_to_end: `limit` bytes, or up to the end
// of `source` when `to_end` is set.
int copy_bytes(std::FILE* source, std::FILE* destination, uint64_t limit, bool to_end,
               uint64_t* copied) {
    uint64_t done = 0;
    if (copied != nullptr) *copied = 0;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[COPY_BUFSIZE]);
    if (!buffer) return E_NO_MEMORY;
    while (to_end || done < limit) {
        check_interrupt();
        std::size_t want = COPY_BUFSIZE;
        if (!to_end && limit - done < want) want = static_cast<std::size_t>(limit - done);
        std::size_t got = std::fread(buffer.get(), 1, want, source);
        if (got == 0) {
            if (std::ferror(source)) {
                check_interrupt();  // a signal that cut the read short
                return E_READ_FAILED;
            }
            break;
        }
        if (std::fwrite(buffer.get(), 1, got, destination) != got) {
            check_interrupt();
            std::fputs(" fcopy: write error\n", stderr);
            return E_TEMP_FILE;
        }
        done += got;
        if (copied != nullptr) *copied = done;
    }
    return E_OK;
}

// Opens the new archive for a copy; " replace: can't open" when it cannot.
UniqueFile open_source(const std::string& source) {
    UniqueFile in(open_stream(source.c_str(), "rb"));
    if (!in) std::fprintf(stderr, " replace: can't open %s\n", shown_name(source).c_str());
    return in;
}

// Copies the whole of `in` into `out` from its start, cuts `out` to the
// length copied (it may have held more), then flushes, syncs and closes it.
// Returns E_OK, E_WRITE_FAILED (short write, flush, cut, sync or close),
// E_READ_FAILED or E_NO_MEMORY.
int copy_file_into(std::FILE* in, std::FILE* out) {
    UniqueFile out_owner(out);
    uint64_t copied = 0;
    int result = fcopy_to_end(in, out, &copied);
    if (result == E_TEMP_FILE) return E_WRITE_FAILED;
    if (result != E_OK) return result;
    if (std::fflush(out) != 0) return E_WRITE_FAILED;
    int fd = stream_descriptor(out);
    int r;
    do {
        r = ftruncate(fd, static_cast<off_t>(copied));
        if (r == 0) r = fsync(fd);
    } while (r != 0 && errno == EINTR && !interrupt_pending());
    if (r != 0) return E_WRITE_FAILED;
    if (std::fclose(out_owner.release()) != 0) return E_WRITE_FAILED;
    return E_OK;
}

// Across file systems: copies the new archive into a second temporary file in
// the destination's directory, then renames that over the destination.  The
// second file is known to the fatal clean-up while it exists; an interrupt
// during the copy removes it and returns E_INTERRUPTED.
int replace_across_devices(const std::string& destination, const std::string& source,
                           FileId& placed, std::optional<std::string>& second_temp_name) {
    UniqueFile in = open_source(source);
    if (!in) return E_TEMP_FILE;
    std::string second;
    int fd = make_unique_file(directory_prefix(destination), second);
    if (fd < 0) return E_CREATE_FAILED;
    second_temp_name = second;
    add_signal_temporary(second);
    struct stat source_status;
    if (fstat(stream_descriptor(in.get()), &source_status) == 0) {
        // The new archive already carries the old one's owner and mode.
        (void)fchown(fd, source_status.st_uid, source_status.st_gid);
        (void)fchmod(fd, source_status.st_mode & 07777);
    }
    struct stat second_status;
    if (fstat(fd, &second_status) == 0) {
        placed = FileId{static_cast<uint64_t>(second_status.st_dev),
                        static_cast<uint64_t>(second_status.st_ino)};
    }
    std::FILE* out = retrying_stream(fd, "wb");
    int result = E_CREATE_FAILED;
    if (out == nullptr) {
        close(fd);
    } else {
        result = copy_file_into(in.get(), out);
        if (result == E_OK && interrupt_pending()) result = E_INTERRUPTED;
        if (result == E_OK && rename_retrying(second, destination) != 0) result = E_CREATE_FAILED;
    }
    if (result != E_OK) {
        int saved = errno;
        if (unlink(second.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "\tkuv warning: could not delete temporary file %s: %s\n",
                         shown_name(second).c_str(), std::strerror(errno));
        }
        drop_signal_temporary(second);
        second_temp_name.reset();
        errno = saved;
        return result;
    }
    drop_signal_temporary(second);
    second_temp_name.reset();
    sync_directory_of(destination);
    in.reset();
    if (unlink(source.c_str()) != 0) {
        std::fprintf(stderr, "\tkuv warning: could not delete temporary file %s: %s\n",
                     shown_name(source).c_str(), std::strerror(errno));
    }
    return E_OK;
}

// The file that a destination name stands for: the target of a symbolic
// link, the name itself otherwise (also for a link whose target is missing).
std::string resolve_destination(const std::string& destination) {
    struct stat link_status;
    if (lstat(destination.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) {
        return destination;
    }
    std::unique_ptr<char, decltype(&std::free)> target(realpath(destination.c_str(), nullptr),
                                                       &std::free);
    return target ? std::string(target.get()) : destination;
}

}  // namespace

std::FILE* make_temp_file(std::string& name, const std::optional<std::string>& temp_dir) {
    std::string prefix;
    if (temp_dir) {
        prefix = *temp_dir;
        // An empty directory thus gives "/", the root.  Only '/' separates: a
        // directory named "x:" or "x\\" gets its '/' like any other.
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
    }
    int fd = make_unique_file(prefix, name);
    if (fd < 0) return nullptr;
    add_signal_temporary(name);
    // mkstemp makes the file private; a new archive gets the usual mode.
    (void)fchmod(fd, 0666 & ~current_umask());
    std::FILE* stream = retrying_stream(fd, "wb");
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        unlink(name.c_str());
        drop_signal_temporary(name);
        errno = saved;
    }
    return stream;
}

std::FILE* open_stream(const char* path, const char* mode) {
    std::string_view m(mode);
    int flags = m.find('+') != std::string_view::npos ? O_RDWR : O_RDONLY;
    if (m.front() == 'w') flags = (flags == O_RDWR ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    if (fd < 0) return nullptr;
    std::FILE* f = retrying_stream(fd, mode);
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int fcopy(std::FILE* source, std::FILE* destination, uint64_t count, uint64_t* copied) {
    return copy_bytes(source, destination, count, false, copied);
}

int fcopy_to_end(std::FILE* source, std::FILE* destination, uint64_t* copied) {
    return copy_bytes(source, destination, 0, true, copied);
}

int replace(const std::string& destination, const std::string& source, FileId& placed,
            std::optional<std::string>& second_temp_name, bool durable) {
    std::string target = resolve_destination(destination);

    if (durable) {
        if (int r = sync_new_archive(source)) return r;
    }
    struct stat status;
    const bool linked =
        stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1;
    struct stat source_status;
    if (stat(source.c_str(), &source_status) == 0) {
        placed = FileId{static_cast<uint64_t>(source_status.st_dev),
                        static_cast<uint64_t>(source_status.st_ino)};
    }
    if (rename_retrying(source, target) != 0) {
        if (errno != EXDEV) return E_CREATE_FAILED;
        if (int r = replace_across_devices(target, source, placed, second_temp_name)) return r;
    } else if (durable) {
        sync_directory_of(target);
    }
    // Writing over the one file that every link shares would leave each of
    // them half written if the run died meanwhile: the name gets the new
    // archive, and the other links keep the old one, whole.
    if (linked) warn("other hard links keep the old kuv file: ", target);
    return E_OK;
}

bool is_seekable(std::FILE* stream) {
    if (stream == nullptr) return true;
    int fd = stream_descriptor(stream);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return false;

    off_t start = ftello(stream);
    if (start < 0) return false;
    if (start == 0) {
        // Nothing written yet: a seek to the start must keep the position.
        return fseeko(stream, 0, SEEK_SET) == 0 && ftello(stream) == 0;
    }
    if (fseeko(stream, -1, SEEK_CUR) != 0) return false;
    off_t p = ftello(stream);
    if (fseeko(stream, 1, SEEK_CUR) != 0) return false;
    off_t q = ftello(stream);
    return p >= 0 && q == p + 1;
}

int delete_file(const std::string& name) {
    return unlink(name.c_str());
}

int remove_directory(const std::string& name) {
    return rmdir(name.c_str());
}

void cut_at_last(std::string& text, char c) {
    std::size_t at = text.rfind(c);
    if (at == std::string::npos) {
        text.clear();
    } else {
        text.resize(at);
    }
}

}  // namespace kuv
