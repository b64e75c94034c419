// Temporary files, byte copies between streams, putting a new archive in the
// old one's place, and deletion.
//
// The new archive replaces the old one by rename(2) over it, so at every
// moment the archive's name refers to either the complete old archive or the
// complete new one; the new file is synced first and the directory after, so
// a crash cannot leave a renamed but empty file.  Only two cases copy: an
// archive on another file system than the temporary file (copied to a second
// temporary file beside it, which is then renamed), and a hard-linked archive,
// which is overwritten in place so that every link sees the new content.
#include "fs/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_sizes.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/unique_file.h"
#include "fs/names.h"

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
    std::vector<char> path(prefix.begin(), prefix.end());
    path.insert(path.end(), TEMP_TEMPLATE, TEMP_TEMPLATE + sizeof TEMP_TEMPLATE);
    int fd = mkstemp(path.data());
    if (fd >= 0) name.assign(path.data());
    return fd;
}

// The directory part of a path with its '/', or "" for a bare name.
std::string directory_prefix(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Syncs the new archive's data to disk before it takes the old one's place.
// Returns E_OK, E_TEMP_FILE (it cannot be opened) or E_WRITE_FAILED.
int sync_new_archive(const std::string& name) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, " replace: can't open %s\n", name.c_str());
        return E_TEMP_FILE;
    }
    int result = fsync(fd);
    close(fd);
    return result == 0 ? E_OK : E_WRITE_FAILED;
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
    UniqueFile in(std::fopen(source.c_str(), "rb"));
    if (!in) std::fprintf(stderr, " replace: can't open %s\n", source.c_str());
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
    if (std::fflush(out) != 0 || ftruncate(fileno(out), static_cast<off_t>(copied)) != 0 ||
        fsync(fileno(out)) != 0) {
        return E_WRITE_FAILED;
    }
    if (std::fclose(out_owner.release()) != 0) return E_WRITE_FAILED;
    return E_OK;
}

// Across file systems: copies the new archive into a second temporary file in
// the destination's directory, then renames that over the destination.
int replace_across_devices(const std::string& destination, const std::string& source) {
    UniqueFile in = open_source(source);
    if (!in) return E_TEMP_FILE;
    std::string second;
    int fd = make_unique_file(directory_prefix(destination), second);
    if (fd < 0) return E_CREATE_FAILED;
    struct stat source_status;
    if (fstat(fileno(in.get()), &source_status) == 0) {
        // The new archive already carries the old one's owner and mode.
        (void)fchown(fd, source_status.st_uid, source_status.st_gid);
        (void)fchmod(fd, source_status.st_mode & 07777);
    }
    std::FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        close(fd);
        unlink(second.c_str());
        return E_CREATE_FAILED;
    }
    int result = copy_file_into(in.get(), out);
    if (result == E_OK && rename(second.c_str(), destination.c_str()) != 0) {
        result = E_CREATE_FAILED;
    }
    if (result != E_OK) {
        unlink(second.c_str());
        return result;
    }
    sync_directory_of(destination);
    in.reset();
    unlink(source.c_str());
    return E_OK;
}

// A hard-linked destination: overwrite its content in place.  Interrupts are
// held off, since a half-written archive would be seen through every link.
// The room for the new content is taken before the first byte of the old one
// is overwritten, so that a full disk (or a file size limit) leaves the old
// archive whole.  A copy that fails after that leaves no half archive under
// the name: it is deleted (the new archive is still whole under its
// temporary name).
int replace_in_place(const std::string& destination, const std::string& source) {
    InterruptHold hold;
    UniqueFile in = open_source(source);
    if (!in) return E_TEMP_FILE;
    int fd = open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return E_CREATE_FAILED;
    // No room: nothing of the old archive is overwritten yet.  A file system
    // that cannot reserve room is copied to as it is.
    struct stat source_status;
    if (fstat(fileno(in.get()), &source_status) == 0 && source_status.st_size > 0 &&
        fallocate(fd, 0, 0, source_status.st_size) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        int saved = errno;  // the reason, for the error line
        close(fd);
        errno = saved;
        return E_WRITE_FAILED;
    }
    std::FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        close(fd);
        return E_CREATE_FAILED;
    }
    int result = copy_file_into(in.get(), out);
    if (result != E_OK) {
        unlink(destination.c_str());
        return result;
    }
    in.reset();
    unlink(source.c_str());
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

std::FILE* make_temp_file(std::string& name) {
    std::string prefix;
    if (settings.temp_dir) {
        prefix = *settings.temp_dir;
        // An empty directory thus gives "/", the root.
        if (prefix.empty() ||
            (prefix.back() != '/' && prefix.back() != ':' && prefix.back() != '\\')) {
            prefix += '/';
        }
    }
    int fd = make_unique_file(prefix, name);
    if (fd < 0) return nullptr;
    // mkstemp makes the file private; a new archive gets the usual mode.
    (void)fchmod(fd, 0666 & ~current_umask());
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        unlink(name.c_str());
        errno = saved;
    }
    return stream;
}

int fcopy(std::FILE* source, std::FILE* destination, uint32_t count, uint64_t* copied) {
    return copy_bytes(source, destination, count, false, copied);
}

int fcopy_to_end(std::FILE* source, std::FILE* destination, uint64_t* copied) {
    return copy_bytes(source, destination, 0, true, copied);
}

int replace(const std::string& destination, const std::string& source) {
    std::string target = resolve_destination(destination);

    if (int r = sync_new_archive(source)) return r;
    struct stat status;
    if (stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1) {
        return replace_in_place(target, source);
    }
    if (rename(source.c_str(), target.c_str()) != 0) {
        if (errno == EXDEV) return replace_across_devices(target, source);
        return E_CREATE_FAILED;
    }
    sync_directory_of(target);
    return E_OK;
}

bool is_seekable(std::FILE* stream) {
    if (stream == nullptr) return true;
    int fd = fileno(stream);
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
