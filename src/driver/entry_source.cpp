#include "driver/entry_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "archive/entry_header.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "common/errors.h"
#include "common/wildcard.h"
#include "fs/names.h"
#include "platform/file_status.h"

namespace kuv {

namespace {

// Ends the run for an input that could not be opened for another reason
// than its absence.
[[noreturn]] void open_failure_fatal(const ArchiveEntry& entry, int error_number) {
    std::string detail = "was opening " + shown_name(entry.display_name());
    errno = error_number;
    if (error_number == ENOMEM) {
        fatal_error(E_NO_MEMORY, detail + ": " + std::strerror(error_number));
    }
    fatal_error(E_READ_FAILED, detail);
}

}  // namespace

void InputHandle::reset(int fd, bool owned) {
    close();
    fd_ = fd;
    owned_ = owned;
}

void InputHandle::close() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
}

bool has_store_suffix(std::string_view name, std::string_view list) {
    bool matches = true;
    std::size_t name_left = name.size();
    for (std::size_t i = list.size(); i-- > 0;) {
        char c = list[i];
        if (c == ':' || c == ';') {
            if (matches) return true;
            matches = true;
            name_left = name.size();
            continue;
        }
        if (!matches) continue;
        if (name_left == 0 || upper_table[static_cast<unsigned char>(name[name_left - 1])] !=
                                  upper_table[static_cast<unsigned char>(c)]) {
            matches = false;
        } else {
            --name_left;
        }
    }
    return matches;
}

namespace {

// Opens a file without waiting: a FIFO that no process writes to would
// otherwise hold the run forever.  Reads wait again as usual (the flag is
// cleared), so a FIFO gives what its writers send, and nothing when it has
// none.  Returns the descriptor, or -1 with errno set.
int open_input(const std::string& name) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR && !interrupt_pending());
    return fd;
}

// Reads on `fd` wait again.  Regular files and block devices are left alone:
// the flag does nothing there.
bool clear_no_wait(int fd, const struct stat* status) {
    if (status != nullptr && (S_ISREG(status->st_mode) || S_ISBLK(status->st_mode))) return true;
    const int fd_flags = ::fcntl(fd, F_GETFL);
    return fd_flags != -1 && ::fcntl(fd, F_SETFL, fd_flags & ~O_NONBLOCK) != -1;
}

// The method the entry's data asks for, before its size is known.
int method_for(const EntryContext& context, const ArchiveEntry& entry) {
    if (context.settings.store_suffixes &&
        has_store_suffix(entry.disk_name(), *context.settings.store_suffixes)) {
        return METHOD_STORE;
    }
    return context.settings.method;
}

// The usual path for a file: opened first and examined through its
// descriptor, so the name is looked up once and the status is that of the
// file read.  Returns E_OK, E_KIND_MISMATCH (a directory; nothing kept
// open), or -1 when the file could not be opened (`open_error` gets errno)
// or examined that way: examine_by_name then decides, as for any other name.
int open_and_examine(const EntryContext& context, const ArchiveEntry& entry, EntrySource& source,
                     int& open_error) {
    int fd = open_input(entry.disk_name_text());
    if (fd < 0) {
        open_error = errno;
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return -1;
    }
    if (S_ISDIR(status.st_mode)) {
        ::close(fd);
        return E_KIND_MISMATCH;
    }
    if (is_special_file(status.st_mode)) {
        // It became a FIFO or a device since the scan: never read as a file.
        ::close(fd);
        errno = ENOTSUP;
        return E_FILE_NOT_FOUND;
    }
    source.input.reset(fd, true);
    source.time = query_status(status, &source.attributes, &source.size, &source.times);
    source.directory = false;
    source.method = method_for(context, entry);
    source.from_stdin = false;
    if (!clear_no_wait(fd, &status)) open_failure_fatal(entry, errno);
    return E_OK;
}

// Examines and opens the input.  Until the input is open no field of the
// entry changes, so a caller that falls back to copying the old entry copies
// it exactly as it was read.  Returns E_OK, E_FILE_NOT_FOUND or
// E_KIND_MISMATCH.  With `open_error`, the file was opened already and that
// failed: it is not opened again, and the failure is judged as that of the
// open.
int examine_by_name(const EntryContext& context, const ArchiveEntry& entry, EntrySource& source,
                    const int* open_error) {
    const bool named_directory = !entry.stored_name().empty() && entry.stored_name().back() == '/';
    source.time = query_file(entry.disk_name_text(), &source.attributes, &source.size,
                             &source.times, context.label_if(entry.is_volume_label));
    if (source.time == 0 || source.size.kind == FileSize::Kind::not_examined) {
        return E_FILE_NOT_FOUND;
    }
    source.directory = named_directory;
    if (source.size.kind == FileSize::Kind::volume_label) {
        source.directory = true;  // the volume label: an entry without data
        source.size = FileSize::regular_file(0);
    } else if (((source.attributes & DOS_DIRECTORY) != 0) != named_directory) {
        return E_KIND_MISMATCH;
    }
    source.method = method_for(context, entry);

    source.from_stdin = entry.disk_name() == "-";
    if (source.from_stdin) {
        source.input.reset(0, false);
    } else if (source.directory) {
        source.method = METHOD_STORE;
        source.size = FileSize::regular_file(0);
    } else {
        int fd = -1;
        if (open_error != nullptr) {
            errno = *open_error;
        } else {
            fd = open_input(entry.disk_name_text());
        }
        if (fd < 0) {
            check_interrupt();
            if (failure_means_absent(errno)) return E_FILE_NOT_FOUND;
            open_failure_fatal(entry, errno);
        }
        source.input.reset(fd, true);
        if (!clear_no_wait(fd, nullptr)) open_failure_fatal(entry, errno);
        struct stat status;
        // The name may have become a directory since it was examined.
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) return E_KIND_MISMATCH;
    }
    return E_OK;
}

// A symbolic link kept as a link (-y), examined as itself (`status`): its
// data is the name of its target, read now and served from memory, so the
// rest of the entry's way is that of a small file.  Returns E_OK or
// E_FILE_NOT_FOUND (the link went away).
int open_link(const EntryContext& context, const ArchiveEntry& entry, EntrySource& source,
              const struct stat& status) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(entry.disk_name_text().c_str(), target.data(), target.size());
    if (length < 0) {
        if (failure_means_absent(errno)) return E_FILE_NOT_FOUND;
        open_failure_fatal(entry, errno);
    }
    target.resize(static_cast<std::size_t>(length));
    const int fd = ::memfd_create("kuv-link", MFD_CLOEXEC);
    if (fd < 0) open_failure_fatal(entry, errno);
    source.input.reset(fd, true);
    if (::write(fd, target.data(), target.size()) != length || ::lseek(fd, 0, SEEK_SET) != 0) {
        open_failure_fatal(entry, errno);
    }
    source.time = query_status(status, &source.attributes, &source.size, &source.times);
    source.size = FileSize::regular_file(target.size());
    source.directory = false;
    source.method = method_for(context, entry);
    source.from_stdin = false;
    return E_OK;
}

}  // namespace

int open_source(const EntryContext& context, const ArchiveEntry& entry, EntrySource& source) {
    const bool named_directory = !entry.stored_name().empty() && entry.stored_name().back() == '/';
    if (!named_directory && !entry.is_volume_label && entry.disk_name() != "-") {
        struct stat status;
        if (context.settings.keeps_links() &&
            ::lstat(entry.disk_name_text().c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return open_link(context, entry, source, status);
        }
        int open_error = 0;
        if (int r = open_and_examine(context, entry, source, open_error); r != -1) return r;
        if (open_error != 0) return examine_by_name(context, entry, source, &open_error);
    }
    return examine_by_name(context, entry, source, nullptr);
}

void fill_new_header(const EntryContext& context, ArchiveEntry& entry, EntryFacts& facts) {
    const RunSettings& settings = context.settings;
    entry.name_length = static_cast<uint16_t>(entry.stored_name().size());
    entry.set_extra_fields({}, {});
    entry.local_extra_length = 0;
    entry.central_extra_length = 0;
    entry.extra_shared = false;
    entry.zip64_marked = 0;
    entry.local_zip64 = false;
    if (!facts.from_stdin && !settings.no_extra_fields) {
        (void)add_time_extra_field(entry, facts.times, context.tz_known,
                                   dos_time_clamped(facts.times.modification));
    }
    entry.dos_time = facts.time;
    int& method = facts.method;
    if (facts.size.known() && facts.size.bytes == 0) method = METHOD_STORE;
    if (method != METHOD_STORE) method = METHOD_DEFLATE;

    // A stored entry from a pipe or device has no size to put in front of its
    // data, and an output that cannot seek cannot put it there afterwards.
    if (!context.output_seekable && method == METHOD_STORE && !facts.size.known()) {
        fatal_error(E_BAD_ARGS, "kuv -0 not supported for I/O on pipes or devices");
    }

    // The host byte and the attributes must agree: a Unix entry carries the
    // mode, an MS-DOS one (-k, the volume label) the attribute byte alone.
    // An entry read from an MS-DOS archive and made again from its file is a
    // new entry of this host, whatever its dos_only said.
    const bool dos_attributes = settings.dos_names || entry.is_volume_label;
    if (settings.dos_names) {
        entry.version_made_by = VERSION_MADE_BY_DOS_NAMES;
    } else {
        entry.version_made_by = entry.is_volume_label ? VERSION_MADE_BY : VERSION_MADE_BY_UNIX;
    }
    entry.version_needed = method == METHOD_STORE ? VERSION_NEEDED_STORE : VERSION_NEEDED_DEFLATE;
    const uint16_t name_flag = name_needs_utf8_flag(entry.stored_name()) ? FLAG_UTF8 : 0;
    entry.flags = static_cast<uint16_t>(FLAG_DATA_DESCRIPTOR | name_flag);
    entry.local_flags = entry.flags;
    entry.compression_method = static_cast<uint16_t>(method);
    entry.crc = 0;
    // Line-end translation changes the length, so the file size says nothing
    // about the data; an output that cannot seek leaves the sizes to the data
    // descriptor and gives 0 in the local header, not a wrong number.
    const uint64_t size = facts.size.bytes;
    const bool size_known =
        facts.size.known() && (context.output_seekable || settings.eol_mode == EolMode::none);
    entry.compressed_size = method == METHOD_STORE && size_known ? size : 0;
    entry.uncompressed_size = size_known ? size : 0;
    entry.disk_start = 0;
    entry.internal_attributes = 0;
    entry.external_attributes = dos_attributes ? (facts.attributes & 0xFF) : facts.attributes;
    entry.dos_only = dos_attributes ? 1 : 0;

    // A file of 4 GiB or more gets the local Zip64 block for its sizes; the
    // central header keeps the extra field without it.
    facts.zip64_reserved =
        facts.size.known() && reserve_local_zip64(entry, size, context.output_seekable);
}

}  // namespace kuv
