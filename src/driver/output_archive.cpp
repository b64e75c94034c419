#include "driver/output_archive.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_sizes.h"
#include "common/errors.h"
#include "fs/names.h"
#include "fs/retry_stream.h"
#include "fs/temp_files.h"
#include "platform/host.h"

namespace kuv {

namespace {

// The output stream's full buffer.  Static storage: standard output may still
// point at it while the process exits.
char output_buffer[OUTPUT_BUFSIZE];

// a + b; written out because g++ 12 at -O3 warns wrongly about operator+
// (-Wrestrict) on some of these concatenations.
std::string join(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    return text;
}

bool archive_exists(const ArchiveState& archive) {
    return !archive.entry_list.empty() || archive.preamble_length != 0;
}

// Writes all of `data` at `offset`, going on after short writes.
bool write_all_at(int fd, const std::vector<uint8_t>& data, uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n =
            pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Deletes a temporary file of the run; a file that cannot be deleted is
// named, whatever -q says, so that nothing stays behind unannounced.
void delete_temporary(const std::string& name) {
    drop_signal_temporary(name);
    if (delete_file(name) == 0 || errno == ENOENT) return;
    std::fprintf(stderr, "\tkuv warning: could not delete temporary file %s: %s\n",
                 shown_name(name).c_str(), std::strerror(errno));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    check_interrupt();
    return fd;
}

// A regular file at its start, opened without O_APPEND.  Where the position
// of a regular file cannot be read, the run stops: written as a stream, the
// archive would leave the bytes of a longer old file behind its end.
bool stdout_is_seekable() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int fl = fcntl(STDOUT_FILENO, F_GETFL);
    if (fl < 0 || (fl & O_APPEND)) return false;
    off_t at;
    do {
        at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    } while (at < 0 && errno == EINTR && !interrupt_pending());
    if (at < 0) fatal_error(E_WRITE_FAILED, "-");
    return at == 0;
}

}  // namespace

// ------------------------------------------------------------------ opening

// The temporary file goes beside the archive (beside its target when the
// archive name is a symbolic link) unless -b named a directory.
void OutputArchive::aim(const std::string& archive_name, const RunSettings& settings) {
    archive_file_ = archive_name == "-" ? archive_name : follow_links(archive_name);
    temp_dir_ = settings.temp_dir;
    if (settings.temp_dir_given) return;
    if (archive_file_ == "-") return;
    const std::size_t cut = archive_file_.rfind('/');
    if (cut != std::string::npos) temp_dir_ = archive_file_.substr(0, cut);
}

// Tests that the archive can be written without changing it: an existing
// file is opened for update and left as it is.  For a new one, a file
// without a name is made in its directory, which vanishes with the
// descriptor (a run killed meanwhile leaves nothing under the archive's
// name); where the file system cannot, a uniquely named file is made and
// deleted again.
void OutputArchive::write_test(const std::string& archive_name, const RunSettings& settings) {
    if (archive_name == "-") return;
    const std::string& name = archive_file_;
    struct stat st;
    bool on_disk = stat(name.c_str(), &st) == 0;
    if (!on_disk && settings.temp_dir_given) return;
    if (on_disk) {
        int fd = open_retrying(name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) fatal_error(E_CREATE_FAILED, archive_name);
        ::close(fd);
        had_old_file_ = true;
        old_status_ = st;
        return;
    }
    std::size_t slash = name.rfind('/');
    std::string directory = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    int fd = open_retrying(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fatal_error(E_CREATE_FAILED, archive_name);
    }
    std::string probe = slash == std::string::npos ? std::string() : directory;
    probe += "kuXXXXXX";
    fd = mkstemp(probe.data());
    if (fd < 0) fatal_error(E_CREATE_FAILED, archive_name);
    ::close(fd);
    delete_temporary(probe);
}

void OutputArchive::open(const std::string& archive_name, const ArchiveState& archive,
                         const RunSettings& settings, bool append, bool had_archive) {
    write_test(archive_name, settings);
    // The finished archive must be on disk before the run goes on when it
    // takes the place of a file that was there (an old archive, or any file
    // of that name), when it is the old archive appended to, and when the run
    // deletes the files it holds (-m).
    must_sync_ = append || had_old_file_ || had_archive || settings.move_files;
    offset_ = 0;
    seekable_ = true;
    if (archive_name == "-") {
        open_standard_output();
    } else if (append) {
        open_for_append(archive_name, archive.central_offset);
    } else {
        open_temporary(archive_name, archive_exists(archive));
    }
    std::setvbuf(file_, output_buffer, _IOFBF, sizeof output_buffer);
}

void OutputArchive::open_standard_output() {
    if (is_terminal(STDOUT_FILENO)) {
        fatal_error(E_INTERNAL, "tried to write binary kuvfile data to console!");
    }
    seekable_ = stdout_is_seekable();
    std::fflush(stdout);
    file_ = retrying_stream(STDOUT_FILENO, "wb", false);
    if (file_ == nullptr) fatal_error(E_NO_MEMORY);
    name_.emplace(std::string_view("-"));
    is_archive_ = false;
}

void OutputArchive::open_for_append(const std::string& name, uint64_t central) {
    std::FILE* f = open_stream(name.c_str(), "r+b");
    if (f == nullptr) fatal_error(errno == ENOENT ? E_NO_ARCHIVE : E_WRITE_FAILED, name);
    // Keep what lies behind the old entries, to put it back on failure.
    struct stat st;
    if (fstat(stream_descriptor(f), &st) != 0) fatal_error(E_READ_FAILED, name);
    old_length_ = static_cast<uint64_t>(st.st_size);
    if (central > old_length_) fatal_error(E_BAD_STRUCTURE, name);
    saved_tail_.resize(old_length_ - central);
    if (std::fseek(f, static_cast<long>(central), SEEK_SET) != 0 ||
        std::fread(saved_tail_.data(), 1, saved_tail_.size(), f) != saved_tail_.size()) {
        int code = std::ferror(f) ? E_READ_FAILED : E_UNEXPECTED_END;
        std::fclose(f);
        fatal_error(code, name);
    }
    if (std::fseek(f, static_cast<long>(central), SEEK_SET) != 0) {
        int code = std::ferror(f) ? E_READ_FAILED : E_UNEXPECTED_END;
        std::fclose(f);
        fatal_error(code, name);
    }
    file_ = f;
    name_ = name;
    is_archive_ = true;
    central_offset_ = central;
    offset_ = central;
    // From here on the archive itself changes: a second signal must not cut
    // its restoring short.
    set_second_signal_waits(true);
}

void OutputArchive::open_temporary(const std::string& name, bool old_archive_exists) {
    if (old_archive_exists) {
        input_archive_ = open_stream(name.c_str(), "rb");
        if (input_archive_ == nullptr) {
            // Gone since it was read, or it cannot be opened again (no
            // descriptor left, an I/O error): said with the system's text.
            if (errno == ENOENT) {
                fatal_error(E_NO_ARCHIVE, join(join(name, ": "), std::strerror(errno)));
            }
            fatal_error(E_READ_FAILED, name);
        }
    }
    std::string temp_name;
    std::FILE* f = make_temp_file(temp_name, temp_dir_);
    if (f == nullptr) {
        std::string where = temp_dir_ ? *temp_dir_ : std::string(".");
        fatal_error(E_TEMP_FILE, where.empty() ? std::string("/") : where);
    }
    file_ = f;
    name_ = temp_name;
    is_archive_ = false;
}

void OutputArchive::copy_preamble(const std::string& archive_name, uint64_t length) {
    if (std::fseek(input_archive_, 0, SEEK_SET) != 0) fatal_error(E_READ_FAILED, archive_name);
    uint64_t copied = 0;
    int r = fcopy(input_archive_, file_, length, &copied);
    if (r != E_OK) fatal_error(r, r == E_TEMP_FILE ? *name_ : archive_name);
    if (copied != length) fatal_error(E_UNEXPECTED_END, archive_name);
    offset_ = length;
}

// ------------------------------------------------------------------ closing

int OutputArchive::failure_code(int r) const {
    return r == E_TEMP_FILE && is_archive_ ? E_WRITE_FAILED : r;
}

void OutputArchive::cut_at_end() {
    const std::string& name = *name_;
    int code = is_archive_ || name == "-" ? E_WRITE_FAILED : E_TEMP_FILE;
    if (std::fflush(file_) != 0) fatal_error(code, name);
    int t;
    do {
        t = ftruncate(stream_descriptor(file_), static_cast<off_t>(offset_));
    } while (t != 0 && errno == EINTR && !interrupt_pending());
    if (t != 0) fatal_error(code, name);
}

std::optional<FileId> OutputArchive::close(bool append) {
    std::FILE* out = file_;
    const std::string& name = *name_;
    std::optional<FileId> synced;
    int close_code = append ? E_WRITE_FAILED : E_TEMP_FILE;
    if (std::fflush(out) != 0 || std::ferror(out)) fatal_error(close_code, name);
    // A brand-new archive that deletes nothing is not synced: a crash before
    // it reaches the disk loses no data the user had.
    if (name != "-" && must_sync_) {
        int r;
        do {
            r = fsync(stream_descriptor(out));
        } while (r != 0 && errno == EINTR && !interrupt_pending());
        if (r != 0 && errno != EINVAL) fatal_error(close_code, name);
        struct stat st;
        if (append && fstat(stream_descriptor(out), &st) == 0) {
            synced = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        }
    }
    file_ = nullptr;
    // Everything was written (and synced where it must be) above: a close cut
    // short by a signal has still released the descriptor, and lost nothing.
    if (std::fclose(out) != 0 && errno != EINTR) fatal_error(close_code, name);
    if (input_archive_ != nullptr) {
        std::fclose(input_archive_);
        input_archive_ = nullptr;
    }
    if (is_archive_) set_second_signal_waits(false);  // the archive is whole again
    return synced;
}

// The new archive takes the old one's permission bits, owner and group.
void OutputArchive::carry_over_status(const std::string& file) const {
    if (!had_old_file_) return;
    (void)chmod(file.c_str(), old_status_.st_mode & 07777);
    if (chown(file.c_str(), old_status_.st_uid, old_status_.st_gid) != 0) {
        // Not permitted: the owner stays ours; keep the group if we may.
        (void)chown(file.c_str(), static_cast<uid_t>(-1), old_status_.st_gid);
        (void)chmod(file.c_str(), old_status_.st_mode & 07777);
    }
}

std::optional<FileId> OutputArchive::put_in_place(const std::string& archive_name, bool append) {
    std::optional<FileId> id;
    if (archive_name != "-" && !append) {
        std::string temp_name = *name_;
        carry_over_status(temp_name);
        FileId placed;
        int r = replace(archive_file_, temp_name, placed, second_temp_name_, must_sync_);
        if (r == E_INTERRUPTED) fatal_error(E_INTERRUPTED, "aborting");
        if (r != E_OK) {
            // Part of the error, not a warning: shown whatever -q says.
            int saved = errno;
            std::fprintf(stderr, "\tkuv warning: new kuv file left as: %s\n",
                         shown_name(temp_name).c_str());
            errno = saved;
            // The user's now: no signal may take it.
            drop_signal_temporary(temp_name);
            name_.reset();
            fatal_error(r, "was replacing the original kuv file");
        }
        id = placed;
        drop_signal_temporary(temp_name);
    }
    name_.reset();
    is_archive_ = false;
    return id;
}

// ---------------------------------------------------------- after a failure

// True when the archive holds its old end again: its old length, and the
// bytes from the old central directory on as they were.
bool OutputArchive::old_end_is_back(int fd) const {
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != old_length_) return false;
    const std::vector<uint8_t>& tail = saved_tail_;
    std::vector<uint8_t> now(tail.size());
    std::size_t done = 0;
    while (done < now.size()) {
        ssize_t n = pread(fd, now.data() + done, now.size() - done,
                          static_cast<off_t>(central_offset_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return now == tail;
}

// Puts back an archive that was being appended to: the old central directory
// and end record are written again where they were, the file is cut back to
// its old length, and what the file then holds is read back.  Every step is
// tried even when one before it failed (past a file size limit the writes
// fail, but neither did the new entries reach there).  When the old end is
// not back, says so plainly, and how the entries are recovered.
void OutputArchive::restore_appended_archive() {
    const std::string& name = *name_;
    std::fprintf(stderr, "attempting to restore %s to its previous state\n",
                 shown_name(name).c_str());
    std::FILE* f = file_;
    file_ = nullptr;
    int fd;
    if (f != nullptr) {
        // What is still buffered belongs to the entries being taken back.
        __fpurge(f);
        fd = stream_descriptor(f);
    } else {
        do {
            fd = ::open(archive_file_.c_str(), O_RDWR | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    bool restored = false;
    int error_number = errno;
    if (fd >= 0) {
        if (!write_all_at(fd, saved_tail_, central_offset_)) error_number = errno;
        int r;
        do {
            r = ftruncate(fd, static_cast<off_t>(old_length_));
        } while (r != 0 && errno == EINTR);
        if (r != 0) error_number = errno;
        if (fsync(fd) != 0 && errno != EINVAL) error_number = errno;
        restored = old_end_is_back(fd);
    }
    if (f != nullptr) {
        std::fclose(f);
    } else if (fd >= 0) {
        ::close(fd);
    }
    if (!restored) {
        std::string shown = shown_name(name);
        std::fprintf(stderr,
                     "kuv error: could not restore %s (%s): its central directory is lost;"
                     " kuv -FF %s recovers its entries\n",
                     shown.c_str(), std::strerror(error_number), shown.c_str());
    }
}

void OutputArchive::discard() {
    if (name_) {
        if (is_archive_) {
            restore_appended_archive();
            set_second_signal_waits(false);
        } else {
            std::FILE* f = file_;
            file_ = nullptr;
            if (*name_ == "-") {
                // Standard output: there is no file of ours to delete.
                if (f != nullptr) std::fflush(f);
            } else {
                if (f != nullptr) {
                    __fpurge(f);  // its bytes are going anyway
                    std::fclose(f);
                }
                delete_temporary(*name_);
            }
        }
        name_.reset();
    }
    if (second_temp_name_) {
        delete_temporary(*second_temp_name_);
        second_temp_name_.reset();
    }
    if (input_archive_ != nullptr) {
        std::fclose(input_archive_);
        input_archive_ = nullptr;
    }
    temp_dir_.reset();
}

}  // namespace kuv
