// The entry compression driver: examines one file, writes its local header,
// streams its data (stored or deflated) while the reader translates line ends
// and keeps the CRC, then makes the headers true, either by seeking back and
// rewriting the local header or, on an output that cannot seek, by appending
// a data descriptor.
//
// Sizes and offsets are counted in 64 bits.  An entry gets Zip64 fields only
// where a value reaches 0xFFFFFFFF; the rule for sizes not known in advance:
//  - the local header gets a 20-byte Zip64 block when the file's size, as
//    examined, is 0xFFFFFFFF or more (on an output that cannot seek as well:
//    the block then says that the descriptor has 8-byte sizes);
//  - on a seekable output, a header without that block whose sizes turn out
//    too big (a pipe, a growing file, line-end translation, deflate data
//    larger than the file) is rewritten as the header of an entry with a
//    data descriptor, zeros in its sizes, and a 24-byte descriptor follows
//    the data;
//  - on an output that cannot seek, the descriptor has 8-byte sizes when the
//    sizes passed 32 bits.
// The central header and the end of the archive take Zip64 fields from the
// final values (archive/writer.h), so a wrapped number never reaches the
// archive.
#include "driver/compress_entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "archive/writer.h"
#include "common/build_sizes.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"
#include "compress/crc32.h"
#include "driver/entry_workers.h"
#include "driver/run.h"
#include "fs/file_times.h"
#include "fs/names.h"
#include "platform/file_status.h"

namespace kuv {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CTRL_Z = 0x1A;

// The slide callback: a '.' on standard error for -v.  `context` is the
// run's settings.
void print_slide_dot(void* context) {
    if (static_cast<const RunSettings*>(context)->verbose) std::fputc('.', stderr);
}

// True when a value needs a Zip64 field: 0xFFFFFFFF itself is the marker.
bool needs_zip64(uint64_t value) {
    return value >= ZIP64_MARK;
}

// The archive stream as the compressor's output.
class ArchiveOutput final : public DeflateOutput {
  public:
    ArchiveOutput(std::FILE* out, bool seekable) : out_(out), seekable_(seekable) {}

    bool write(const uint8_t* data, std::size_t size) override {
        std::size_t done = std::fwrite(data, 1, size, out_);
        return done == size && std::ferror(out_) == 0;
    }
    bool is_seekable() override { return seekable_; }

  private:
    std::FILE* out_;
    bool seekable_;
};

// The warning for an input that failed while it was read; the run ends with
// the open-failure code.
void report_read_failure(Run& run, const ArchiveEntry& entry, int error_number) {
    std::fflush(run.messages.stream);
    std::fprintf(stderr, "\nkuv warning: %s\n", std::strerror(error_number));
    warn("could not read input file: ", entry.display_name);
    run.state.open_failed = true;
}

// Ends the run for an input that could not be opened for another reason
// than its absence.
[[noreturn]] void open_failure_fatal(const ArchiveEntry& entry, int error_number) {
    std::string detail = "was opening " + shown_name(entry.display_name);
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

EntryReader::EntryReader(int fd, EolMode eol_mode, uint64_t limit)
    : fd_(fd), eol_mode_(eol_mode), limit_(limit) {}

long EntryReader::raw_read(uint8_t* buffer, uint32_t size) {
    if (failed_) return -1;
    if (at_end_) return 0;
    uint64_t left = limit_ - raw_bytes_;
    if (left == 0) {
        at_end_ = true;
        return 0;
    }
    if (size > left) size = static_cast<uint32_t>(left);
    for (;;) {
        check_interrupt();
        ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) {
            if (got == 0) at_end_ = true;
            raw_bytes_ += static_cast<uint64_t>(got);
            return static_cast<long>(got);
        }
        if (errno == EINTR) continue;
        error_number_ = errno;
        failed_ = true;
        return -1;
    }
}

// LF to CR LF: the raw bytes go into the upper half and are spread out from
// the start, so the result never passes `size`.  A CR already in front of an
// LF is not looked at.
long EntryReader::to_crlf(uint8_t* buffer, uint32_t size) {
    uint32_t half = size / 2;
    long got = raw_read(buffer + half, half);
    if (got <= 0) return got;
    uint32_t out = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(got); ++i) {
        // Safe in place: the write position never passes the next byte read.
        uint8_t c = buffer[half + i];
        if (c == LF) buffer[out++] = CR;
        buffer[out++] = c;
    }
    return out;
}

// CR LF to LF.  A CR that ends a raw chunk is held until the next byte is
// known, so a pair split between two reads still becomes one LF and a lone CR
// is kept.  A Ctrl-Z left as the last byte of a chunk is dropped; a chunk that
// this leaves empty does not end the input.
long EntryReader::from_crlf(uint8_t* buffer, uint32_t size) {
    for (;;) {
        uint32_t held = 0;
        if (pending_cr_) {
            buffer[0] = CR;
            held = 1;
        }
        uint32_t want = size - 1 - held;
        if (want == 0) want = 1;
        long got = raw_read(buffer + held, want);
        if (got <= 0) {
            if (held == 0) return got;
            pending_cr_ = false;  // the input ended after a CR: keep it
            return 1;
        }
        pending_cr_ = false;
        uint32_t length = held + static_cast<uint32_t>(got);
        uint32_t out = 0;
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t c = buffer[i];
            if (c == CR) {
                if (i + 1 == length) {
                    pending_cr_ = true;
                    break;
                }
                if (buffer[i + 1] == LF) continue;
            }
            buffer[out++] = c;
        }
        if (out > 0 && buffer[out - 1] == CTRL_Z) --out;
        if (out > 0) return out;
    }
}

long EntryReader::translate(uint8_t* buffer, uint32_t size) {
    return eol_mode_ == EolMode::lf_to_crlf ? to_crlf(buffer, size) : from_crlf(buffer, size);
}

uint32_t EntryReader::read_input(uint8_t* buffer, uint32_t size) {
    if (size == 0) return 0;
    uint32_t count = 0;
    if (spill_position_ < spill_length_) {
        count = std::min(size, spill_length_ - spill_position_);
        std::memcpy(buffer, spill_ + spill_position_, count);
        spill_position_ += count;
    } else {
        long got;
        if (eol_mode_ == EolMode::none) {
            got = raw_read(buffer, size);
        } else if (size >= 2) {
            got = translate(buffer, size);
        } else {
            // One byte asked for: translate a two-byte chunk and keep the
            // rest for the next call (an LF may become two bytes).
            got = translate(spill_, sizeof spill_);
            if (got > 0) {
                spill_length_ = static_cast<uint32_t>(got);
                spill_position_ = 1;
                buffer[0] = spill_[0];
                got = 1;
            }
        }
        if (got < 0) return DEFLATE_READ_FAILED;
        if (got == 0) return 0;
        count = static_cast<uint32_t>(got);
    }
    crc_ = crc32_update(crc_, buffer, count);
    bytes_read_ += count;
    return count;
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

int savings_percent(uint64_t total, uint64_t compressed) {
    if (total >= 0x1000000) {
        // Units of 256, rounded: keeps 200 * total far inside 64 bits.
        total = (total >> 8) + ((total & 0xFF) >= 128 ? 1 : 0);
        compressed = (compressed >> 8) + ((compressed & 0xFF) >= 128 ? 1 : 0);
    }
    if (total <= compressed) return 0;
    return static_cast<int>(((200 * (total - compressed)) / total + 1) / 2);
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
int method_for(const Run& run, const ArchiveEntry& entry) {
    if (run.settings.store_suffixes &&
        has_store_suffix(entry.disk_name, *run.settings.store_suffixes)) {
        return METHOD_STORE;
    }
    return run.settings.method;
}

// The usual path for a file: opened first and examined through its
// descriptor, so the name is looked up once and the status is that of the
// file read.  Returns E_OK, E_KIND_MISMATCH (a directory; nothing kept
// open), or -1 when the file could not be opened (`open_error` gets errno)
// or examined that way: examine_by_name then decides, as for any other name.
int open_and_examine(const Run& run, const ArchiveEntry& entry, EntrySource& source,
                     int& open_error) {
    int fd = open_input(entry.disk_name);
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
    source.method = method_for(run, entry);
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
int examine_by_name(Run& run, const ArchiveEntry& entry, EntrySource& source,
                    const int* open_error) {
    const bool named_directory = !entry.stored_name.empty() && entry.stored_name.back() == '/';
    source.time = query_file(entry.disk_name, &source.attributes, &source.size, &source.times,
                             run.selection.label_if(entry.is_volume_label));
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
    source.method = method_for(run, entry);

    source.from_stdin = entry.disk_name == "-";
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
            fd = open_input(entry.disk_name);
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
int open_link(Run& run, const ArchiveEntry& entry, EntrySource& source, const struct stat& status) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(entry.disk_name.c_str(), target.data(), target.size());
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
    source.method = method_for(run, entry);
    source.from_stdin = false;
    return E_OK;
}

int open_source(Run& run, const ArchiveEntry& entry, EntrySource& source) {
    const bool named_directory = !entry.stored_name.empty() && entry.stored_name.back() == '/';
    if (!named_directory && !entry.is_volume_label && entry.disk_name != "-") {
        struct stat status;
        if (run.settings.keeps_links() && ::lstat(entry.disk_name.c_str(), &status) == 0 &&
            S_ISLNK(status.st_mode)) {
            return open_link(run, entry, source, status);
        }
        int open_error = 0;
        if (int r = open_and_examine(run, entry, source, open_error); r != -1) return r;
        if (open_error != 0) return examine_by_name(run, entry, source, &open_error);
    }
    return examine_by_name(run, entry, source, nullptr);
}

// Adds a Zip64 block for both sizes (20 bytes, values written with the
// header) behind the local extra field; the central extra field stays as it
// was.
void reserve_local_zip64(ArchiveEntry& entry) {
    std::vector<uint8_t> block(20);
    put16(&block[0], EXTRA_ZIP64);
    put16(&block[2], 16);
    entry.central_extra.resize(entry.central_extra_length);
    entry.local_extra = entry.central_extra;
    entry.local_extra.insert(entry.local_extra.end(), block.begin(), block.end());
    entry.local_extra_length = static_cast<uint16_t>(entry.local_extra.size());
    entry.extra_shared = false;
}

// The version needed for the entry's headers: 4.5 with Zip64 fields in use.
uint16_t version_needed_for(const ArchiveEntry& entry, uint16_t method) {
    if (entry.local_zip64 || needs_zip64(entry.header_offset) ||
        needs_zip64(entry.compressed_size) || needs_zip64(entry.uncompressed_size)) {
        return VERSION_NEEDED_ZIP64;
    }
    return method == METHOD_STORE ? VERSION_NEEDED_STORE : VERSION_NEEDED_DEFLATE;
}

// Fills the fields of the new entry's local header from its source.
void fill_new_header(Run& run, ArchiveEntry& entry, EntrySource& source) {
    entry.name_length = static_cast<uint16_t>(entry.stored_name.size());
    entry.local_extra.clear();
    entry.central_extra.clear();
    entry.local_extra_length = 0;
    entry.central_extra_length = 0;
    entry.extra_shared = false;
    entry.zip64_marked = 0;
    entry.local_zip64 = false;
    if (!source.from_stdin && !run.settings.no_extra_fields) {
        (void)add_time_extra_field(entry, source.times, run.state.tz_known,
                                   dos_time_clamped(source.times.modification));
    }
    entry.dos_time = source.time;
    int& method = source.method;
    if (source.size.known() && source.size.bytes == 0) method = METHOD_STORE;
    if (method != METHOD_STORE) method = METHOD_DEFLATE;

    // A stored entry from a pipe or device has no size to put in front of its
    // data, and an output that cannot seek cannot put it there afterwards.
    if (!run.output.seekable() && method == METHOD_STORE && !source.size.known()) {
        fatal_error(E_BAD_ARGS, "kuv -0 not supported for I/O on pipes or devices");
    }

    // The host byte and the attributes must agree: a Unix entry carries the
    // mode, an MS-DOS one (-k, the volume label) the attribute byte alone.
    // An entry read from an MS-DOS archive and made again from its file is a
    // new entry of this host, whatever its dos_only said.
    const bool dos_attributes = run.settings.dos_names || entry.is_volume_label;
    if (run.settings.dos_names) {
        entry.version_made_by = VERSION_MADE_BY_DOS_NAMES;
    } else {
        entry.version_made_by = entry.is_volume_label ? VERSION_MADE_BY : VERSION_MADE_BY_UNIX;
    }
    entry.version_needed = method == METHOD_STORE ? VERSION_NEEDED_STORE : VERSION_NEEDED_DEFLATE;
    const uint16_t name_flag = name_needs_utf8_flag(entry.stored_name) ? FLAG_UTF8 : 0;
    entry.flags = static_cast<uint16_t>(FLAG_DATA_DESCRIPTOR | name_flag);
    entry.local_flags = entry.flags;
    entry.compression_method = static_cast<uint16_t>(method);
    entry.crc = 0;
    // Line-end translation changes the length, so the file size says nothing
    // about the data; an output that cannot seek leaves the sizes to the data
    // descriptor and gives 0 in the local header, not a wrong number.
    const uint64_t size = source.size.bytes;
    const bool size_known =
        source.size.known() && (run.output.seekable() || run.settings.eol_mode == EolMode::none);
    entry.compressed_size = method == METHOD_STORE && size_known ? size : 0;
    entry.uncompressed_size = size_known ? size : 0;
    entry.disk_start = 0;
    entry.internal_attributes = 0;
    entry.external_attributes = dos_attributes ? (source.attributes & 0xFF) : source.attributes;
    entry.dos_only = dos_attributes ? 1 : 0;

    // A file of 4 GiB or more gets the local Zip64 block for its sizes; the
    // central header keeps the extra field without it.
    if (source.size.known() && needs_zip64(size)) {
        reserve_local_zip64(entry);
        source.zip64_reserved = true;
        // Sizes announced in front of the data on an output that cannot seek
        // go in the block now, and the descriptor has 8-byte sizes.
        if (!run.output.seekable()) entry.local_zip64 = true;
    }
}

// Writes the local header at output_offset and advances it.  Sets
// `data_start` to the stream position of the data on a seekable output (-1
// otherwise).  Returns E_OK or the writer's error.
int write_new_header(Run& run, ArchiveEntry& entry, std::FILE* out, EntrySource& source,
                     off_t& data_start) {
    const uint64_t header_offset = run.output.offset();
    const uint64_t header_size =
        LOCAL_HEADER_SIZE + entry.name_length + uint64_t{entry.local_extra_length};
    entry.header_offset = header_offset;
    entry.version_needed = version_needed_for(entry, entry.compression_method);
    if (int r = write_local_header(entry, out); r != E_OK) return r;
    run.output.move_to(header_offset + header_size);
    if (std::ferror(out) != 0) {
        source.input.close();
        fatal_error(E_WRITE_FAILED, "unexpected error on kuv file");
    }
    data_start = -1;
    if (run.output.seekable()) {
        data_start = ftello(out);
        if (data_start < 0) {
            source.input.close();
            fatal_error(E_WRITE_FAILED, "unexpected error on kuv file");
        }
    }
    return E_OK;
}

// The stored path: copies the reader's bytes to the archive stream.  Adds the
// bytes written to `compressed`.  Returns E_OK, E_NO_MEMORY or E_TEMP_FILE.
// The size of the stored path's buffer.  The standard build copies in large
// blocks, so a big file costs few reads and writes.  With -v (a '.' per
// buffer) and with line-end translation (which treats the end of each chunk
// specially) the buffer keeps the copy buffer's size, as in the small build.
std::size_t stored_copy_size(const RunSettings& settings) {
    constexpr std::size_t LARGE_COPY_BUFSIZE = 256 * 1024;
    if (!SMALL_BUILD && !settings.verbose && settings.eol_mode == EolMode::none) {
        return LARGE_COPY_BUFSIZE;
    }
    return COPY_BUFSIZE;
}

int copy_stored_data(Run& run, std::FILE* out, EntryReader& reader, uint64_t& compressed) {
    const std::size_t size = stored_copy_size(run.settings);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return E_NO_MEMORY;
    for (;;) {
        check_interrupt();
        uint32_t got = reader.read_input(buffer.get(), static_cast<uint32_t>(size));
        if (got == 0 || got == DEFLATE_READ_FAILED) break;
        if (std::fwrite(buffer.get(), 1, got, out) != got) return E_TEMP_FILE;
        compressed += got;
        if (run.settings.verbose) std::fputc('.', stderr);
    }
    return E_OK;
}

// Stored data small enough to be read whole before anything of its entry is
// written: the local header then goes out once, with its CRC and sizes, and
// the output never seeks back.  For a file on a seekable output whose size,
// as examined, is below the copy buffer; not with -v or line-end translation,
// which keep the rhythm of the copy loop.  Returns the buffer's size, or 0
// when the entry takes the copy loop.
std::size_t held_capacity(const Run& run, const EntrySource& source) {
    if (!run.output.seekable() || source.method != METHOD_STORE || source.directory ||
        source.from_stdin || !source.size.known() || run.settings.verbose ||
        run.settings.eol_mode != EolMode::none) {
        return 0;
    }
    const std::size_t size = stored_copy_size(run.settings);
    return source.size.bytes < size ? size : 0;
}

// Reads the input into `buffer` until it ends, fails, or fills the buffer
// (the file grew since it was examined).  Returns the bytes read; `ended`
// tells whether the input ended within them.
std::size_t read_held(EntryReader& reader, uint8_t* buffer, std::size_t capacity, bool& ended) {
    std::size_t length = 0;
    ended = false;
    while (length < capacity) {
        check_interrupt();
        uint32_t got = reader.read_input(buffer + length, static_cast<uint32_t>(capacity - length));
        if (got == DEFLATE_READ_FAILED) break;
        if (got == 0) {
            ended = true;
            break;
        }
        length += got;
    }
    return length;
}

// Writes the local header of an entry whose data is all in hand (at most
// 32-bit sizes, no reserved Zip64 block) as complete_headers would have
// rewritten it after the data: the final method, CRC and sizes, no data
// descriptor.  Advances output_offset to the data.  Returns E_OK or a
// writer's error.
int write_final_header(Run& run, ArchiveEntry& entry, std::FILE* out, EntrySource& source,
                       const EntryReader& reader, uint64_t compressed, uint16_t method) {
    const uint64_t header_offset = run.output.offset();
    entry.header_offset = header_offset;
    entry.crc = reader.crc();
    entry.compressed_size = compressed;
    entry.uncompressed_size = reader.bytes_read();
    entry.compression_method = method;
    entry.local_zip64 = false;
    entry.flags = static_cast<uint16_t>(entry.flags & ~FLAG_DATA_DESCRIPTOR);
    entry.local_flags = entry.flags;
    entry.version_needed = version_needed_for(entry, method);
    if (int r = write_local_header(entry, out); r != E_OK) return r;
    if (std::ferror(out) != 0) {
        source.input.close();
        fatal_error(E_WRITE_FAILED, "unexpected error on kuv file");
    }
    run.output.move_to(header_offset + LOCAL_HEADER_SIZE + entry.name_length +
                       uint64_t{entry.local_extra_length});
    return E_OK;
}

// Data made by a worker is written behind a header made true at once when
// the worker has finished it and it is small: at most this many bytes wait
// for their header.
constexpr std::size_t PREPARED_HOLD_LIMIT = 512 * 1024;

// True when data made by a worker may be held until it is all made (see
// PREPARED_HOLD_LIMIT): a seekable output, no -v or line-end translation
// (their dots and warnings keep their places), and no reserved Zip64 block.
bool may_hold_prepared(const Run& run, const EntrySource& source) {
    return run.output.seekable() && !run.settings.verbose &&
           run.settings.eol_mode == EolMode::none && !source.zip64_reserved && !source.from_stdin;
}

// The stored path for data a worker made: writes its pieces as
// copy_stored_data writes its buffers.  Returns E_OK, E_NO_MEMORY or
// E_TEMP_FILE.
int replay_stored_data(Run& run, std::FILE* out, PreparedEntry& prepared, uint64_t& compressed) {
    const uint8_t* data;
    uint32_t length, dots;
    while (prepared.next_piece(data, length, dots)) {
        if (length != 0) {
            if (std::fwrite(data, 1, length, out) != length) return E_TEMP_FILE;
            compressed += length;
        }
        for (; dots > 0; --dots) {
            if (run.settings.verbose) std::fputc('.', stderr);
        }
    }
    return prepared.made().code;
}

// The worker's stored path: the reads of copy_stored_data, each buffer
// recorded as one piece and its dot.  Returns E_OK or E_NO_MEMORY.
int record_stored_data(const RunSettings& settings, DataRecorder& recorder, EntryReader& reader) {
    const std::size_t size = stored_copy_size(settings);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return E_NO_MEMORY;
    for (;;) {
        check_interrupt();
        uint32_t got = reader.read_input(buffer.get(), static_cast<uint32_t>(size));
        if (got == 0 || got == DEFLATE_READ_FAILED) break;
        (void)recorder.write(buffer.get(), got);
        recorder.add_dot();
    }
    return E_OK;
}

// The worker's slide callback: a dot recorded in the entry's data.
void record_slide_dot(void* recorder) {
    static_cast<DataRecorder*>(recorder)->add_dot();
}

// The reader of an entry's input; a regular file read as it is tells the
// engine its size.
EntryReader entry_reader(const Run& run, const EntrySource& source, uint64_t limit) {
    EntryReader reader(source.input.fd(), run.settings.eol_mode, limit);
    if (source.size.known() && !source.from_stdin && !source.directory &&
        run.settings.eol_mode == EolMode::none) {
        reader.set_known_size(std::min(source.size.bytes, limit));
    }
    return reader;
}

// On an output that cannot seek the local header already names the size of a
// regular file: no more than that is read, so a file that grows while it is
// read still matches its header.
uint64_t read_limit(const Run& run, const EntrySource& source) {
    if (!run.output.seekable() && source.size.known() && run.settings.eol_mode == EolMode::none) {
        return source.size.bytes;
    }
    return UINT64_MAX;
}

// Makes the headers true once the data is written: the local header is
// rewritten in place on a seekable output, a data descriptor follows the data
// otherwise.  Sizes past 32 bits go into the local Zip64 block when the
// header has one; on a seekable output without it the header becomes one of
// an entry with a descriptor (zeros for its CRC and sizes), and a 24-byte
// descriptor follows the data.  Advances output_offset past the entry.
// Returns E_OK, a writer's error or E_WRITE_FAILED.
int complete_headers(Run& run, ArchiveEntry& entry, std::FILE* out, const EntrySource& source,
                     const EntryReader& reader, uint64_t compressed, uint16_t final_method,
                     off_t data_start) {
    const uint64_t header_offset = entry.header_offset;
    const uint64_t entry_end = run.output.offset() + compressed;
    run.output.move_to(entry_end);
    entry.crc = reader.crc();
    entry.compressed_size = compressed;
    entry.uncompressed_size = reader.bytes_read();
    const bool sizes_wide = needs_zip64(compressed) || needs_zip64(reader.bytes_read());

    bool rewrite =
        run.output.seekable() && fseeko(out, static_cast<off_t>(header_offset), SEEK_SET) == 0;
    if (run.output.seekable() && !rewrite) {
        // A file that could seek when it was opened: the seek back failed
        // for an I/O error (or in flushing the data before it).
        fatal_error(E_WRITE_FAILED, "unexpected error on kuv file");
    }
    if (!rewrite) {
        if (entry.compression_method != final_method) internal_error("can't rewrite method");
        if (final_method == METHOD_STORE && !source.size.known()) {
            fatal_error(E_BAD_ARGS, "kuv -0 not supported for I/O on pipes or devices");
        }
        entry.version_needed = version_needed_for(entry, final_method);
        if (int r = write_data_descriptor(entry, out); r != E_OK) return r;
        run.output.move_to(entry_end + data_descriptor_size(entry));
        // The central header repeats the local flags: no level bits.
        entry.flags = entry.local_flags;
        return E_OK;
    }
    int64_t actual = static_cast<int64_t>(entry_end) - static_cast<int64_t>(data_start);
    if (data_start < 0 || actual != static_cast<int64_t>(compressed)) {
        std::fprintf(run.messages.stream, " s=%ld, actual=%ld ", static_cast<long>(compressed),
                     static_cast<long>(actual));
        internal_error("incorrect compressed size");
    }
    entry.compression_method = final_method;
    // A reserved block that the sizes do not need keeps them beside the
    // header's own fields, which hold them too.
    entry.local_zip64 = sizes_wide && source.zip64_reserved;
    const bool late_descriptor = sizes_wide && !source.zip64_reserved;
    entry.version_needed = version_needed_for(entry, final_method);
    if (late_descriptor) {
        entry.flags = static_cast<uint16_t>(entry.flags | FLAG_DATA_DESCRIPTOR);
        entry.local_flags = entry.flags;
        ArchiveEntry header = entry;  // the local header of a streamed entry
        header.crc = 0;
        header.compressed_size = 0;
        header.uncompressed_size = 0;
        if (int r = write_local_header(header, out); r != E_OK) return r;
        if (fseeko(out, static_cast<off_t>(entry_end), SEEK_SET) != 0) return E_WRITE_FAILED;
        if (int r = write_data_descriptor(entry, out); r != E_OK) return r;
        run.output.move_to(entry_end + data_descriptor_size(entry));
        return E_OK;
    }
    entry.flags = static_cast<uint16_t>(entry.flags & ~FLAG_DATA_DESCRIPTOR);
    entry.local_flags = entry.flags;
    if (int r = write_local_header(entry, out); r != E_OK) return r;
    // Moving back to the end writes the rewritten header out first.
    if (fseeko(out, static_cast<off_t>(entry_end), SEEK_SET) != 0) return E_WRITE_FAILED;
    return E_OK;
}

// The statistics that end the entry's progress line.
void print_entry_statistics(Run& run, const EntryReader& reader, uint64_t compressed,
                            uint16_t final_method) {
    if (run.settings.quiet) return;
    std::FILE* messages = run.messages.stream;
    if (run.settings.verbose) {
        std::fprintf(messages, "\t(in=%" PRIu64 ") (out=%" PRIu64 ")", reader.bytes_read(),
                     compressed);
    }
    if (final_method == METHOD_DEFLATE) {
        std::fprintf(messages, " (deflated %d%%)\n",
                     savings_percent(reader.bytes_read(), compressed));
    } else {
        std::fprintf(messages, " (stored 0%%)\n");
    }
    std::fflush(messages);
}

// With -v, says when the entry's MS-DOS fields could not hold its file's time
// (its extra field keeps the exact time).
void report_clamped_time(const Run& run, const ArchiveEntry& entry) {
    if (!run.settings.verbose || run.settings.quiet) return;
    FileTimes times;
    if ((scan_extra_times(entry.central_extra.data(), entry.central_extra_length, true, &times) &
         1) == 0 ||
        !dos_time_clamped(times.modification)) {
        return;
    }
    const unsigned date = entry.dos_time >> 16;
    std::fprintf(run.messages.stream,
                 "kuv diagnostic: %s: time outside the MS-DOS range, its MS-DOS date is "
                 "%04u-%02u-%02u\n",
                 shown_name(entry.display_name).c_str(), ((date >> 9) & 0x7F) + 1980,
                 (date >> 5) & 0x0F, date & 0x1F);
}

}  // namespace

EntryCompressor::EntryCompressor(Run& run) : run_(run) {
    // A large entry is parsed on as many threads as entries would be.
    deflater_.set_threads(compression_threads(), &run.parse_threads);
}

void EntryCompressor::release() {
    deflater_.release();
    held_buffer_.reset();
    held_capacity_ = 0;
}

uint64_t EntryCompressor::deflate_data(ArchiveEntry& entry, std::FILE* out, uint16_t& method,
                                       EntryReader& reader) {
    deflater_.set_slide_callback(&print_slide_dot, &run_.settings);
    ArchiveOutput output(out, run_.output.seekable());
    DeflateResult result = deflater_.deflate_entry(
        run_.settings.level, entry.flags, entry.internal_attributes, method, reader, output);
    if (result.code != E_OK) {
        fatal_error(result.code, result.detail != nullptr ? result.detail : "");
    }
    return result.compressed_size;
}

uint64_t EntryCompressor::replay_deflated(ArchiveEntry& entry, std::FILE* out, uint16_t& method,
                                          PreparedEntry& prepared) {
    ArchiveOutput output(out, run_.output.seekable());
    const uint8_t* data;
    uint32_t length, dots;
    while (prepared.next_piece(data, length, dots)) {
        // The engine stops at the block whose output failed.
        if (length != 0 && !output.write(data, length)) {
            fatal_error(E_WRITE_FAILED, "write error on kuv file");
        }
        for (; dots > 0; --dots) print_slide_dot(&run_.settings);
    }
    const PreparedData& made = prepared.made();
    if (made.code != E_OK) fatal_error(made.code, made.detail != nullptr ? made.detail : "");
    method = made.method;
    entry.flags = static_cast<uint16_t>(entry.flags | made.flag_bits);
    entry.internal_attributes = made.internal_attributes;
    return made.compressed;
}

void EntryCompressor::make_data(const ArchiveEntry& original, DataRecorder& recorder,
                                PreparedData& made) {
    EntrySource source;
    int r = open_source(run_, original, source);
    recorder.opened(r, errno, source);
    if (r != E_OK) return;
    ArchiveEntry entry = original;
    fill_new_header(run_, entry, source);
    EntryReader reader = entry_reader(run_, source, read_limit(run_, source));
    made.method = static_cast<uint16_t>(source.method);
    if (source.method == METHOD_DEFLATE) {
        uint16_t flags = 0;
        uint16_t internal_attributes = 0xFFFF;
        deflater_.set_slide_callback(&record_slide_dot, &recorder);
        DeflateResult result = deflater_.deflate_entry(
            run_.settings.level, flags, internal_attributes, made.method, reader, recorder);
        made.code = result.code;
        made.detail = result.detail;
        made.compressed = result.compressed_size;
        made.flag_bits = flags;
        made.internal_attributes = internal_attributes;
    } else if (!source.directory) {
        made.code = record_stored_data(run_.settings, recorder, reader);
    }
    made.reader = reader;
}

int EntryCompressor::compress_entry(ArchiveEntry& entry, std::FILE* out, PreparedEntry* prepared) {
    const std::string& name = entry.display_name;
    EntrySource source;
    int r = prepared != nullptr ? prepared->take_source(source) : open_source(run_, entry, source);
    if (r != E_OK) return r;
    // The entry as it came, to give back when its input fails part way.
    const ArchiveEntry as_before = entry;
    fill_new_header(run_, entry, source);
    EntryReader own_reader = entry_reader(run_, source, read_limit(run_, source));

    // A small stored file is read whole first, and written with its header
    // made true at once; one that failed leaves nothing to take back.
    uint8_t* held = nullptr;
    std::size_t held_length = 0;
    bool held_whole = false;
    if (const std::size_t capacity = prepared == nullptr ? held_capacity(run_, source) : 0;
        capacity != 0) {
        // Kept from entry to entry: one allocation for the run.
        if (!held_buffer_ || held_capacity_ != capacity) {
            held_buffer_.reset(new (std::nothrow) uint8_t[capacity]);
            held_capacity_ = held_buffer_ ? capacity : 0;
            if (!held_buffer_) return E_NO_MEMORY;
        }
        held = held_buffer_.get();
        held_length = read_held(own_reader, held, capacity, held_whole);
        if (own_reader.failed()) {
            report_read_failure(run_, entry, own_reader.error_number());
            source.input.close();
            entry = as_before;
            entry.read_failed = true;
            return E_INPUT_FAILED;
        }
        if (held_whole) {
            source.input.close();
            if (int r = write_final_header(run_, entry, out, source, own_reader, held_length,
                                           METHOD_STORE);
                r != E_OK) {
                return r;
            }
            if (std::fwrite(held, 1, held_length, out) != held_length) return E_TEMP_FILE;
            run_.output.advance(held_length);
            return end_entry(entry, own_reader, held_length, METHOD_STORE);
        }
    }
    if (prepared != nullptr && may_hold_prepared(run_, source) &&
        prepared->whole(PREPARED_HOLD_LIMIT) && prepared->made().code == E_OK &&
        !needs_zip64(prepared->made().reader.bytes_read())) {
        return write_prepared_whole(entry, as_before, out, source, *prepared);
    }

    off_t data_start = -1;
    if (int r = write_new_header(run_, entry, out, source, data_start); r != E_OK) return r;

    uint16_t final_method = static_cast<uint16_t>(source.method);
    uint64_t compressed = 0;
    if (held) {
        // The file grew past the buffer: what was read goes first, and the
        // copy loop reads the rest.
        if (std::fwrite(held, 1, held_length, out) != held_length) return E_TEMP_FILE;
        compressed = held_length;
    }
    if (source.method == METHOD_DEFLATE) {
        entry.internal_attributes = 0xFFFF;  // the first block decides text or binary
        compressed = prepared != nullptr ? replay_deflated(entry, out, final_method, *prepared)
                                         : deflate_data(entry, out, final_method, own_reader);
        if (entry.internal_attributes == 0 && run_.settings.eol_mode != EolMode::none) {
            warn("-l used on binary file", "");
        }
    } else if (!source.directory) {
        int r = prepared != nullptr ? replay_stored_data(run_, out, *prepared, compressed)
                                    : copy_stored_data(run_, out, own_reader, compressed);
        if (r != E_OK) return r;
    }
    const EntryReader& reader = prepared != nullptr ? prepared->made().reader : own_reader;
    // Only a reader that had an input can have failed.
    if (reader.failed()) {
        // Never a part of a file stored as if it were all of it: the entry's
        // bytes are taken back and the entry is given back as it came.
        report_read_failure(run_, entry, reader.error_number());
        source.input.close();
        if (!run_.output.seekable()) {
            errno = reader.error_number();
            fatal_error(E_READ_FAILED, "was reading " + shown_name(name));
        }
        const uint64_t header_offset = entry.header_offset;
        if (fseeko(out, static_cast<off_t>(header_offset), SEEK_SET) != 0) {
            fatal_error(E_WRITE_FAILED, "unexpected error on kuv file");
        }
        run_.output.move_to(header_offset);
        entry = as_before;
        entry.read_failed = true;
        return E_INPUT_FAILED;
    }
    source.input.close();

    // A stored entry on an output that cannot seek keeps the size its local
    // header announced; data of another length would make the archive lie.
    if (!run_.output.seekable() && final_method == METHOD_STORE && !source.directory &&
        run_.settings.eol_mode == EolMode::none && compressed != entry.compressed_size) {
        errno = reader.failed() ? reader.error_number() : EIO;
        fatal_error(E_READ_FAILED, "file changed size while read: " + shown_name(name));
    }
    if (int r = complete_headers(run_, entry, out, source, reader, compressed, final_method,
                                 data_start);
        r != E_OK) {
        return r;
    }

    return end_entry(entry, reader, compressed, final_method);
}

int EntryCompressor::write_prepared_whole(ArchiveEntry& entry, const ArchiveEntry& as_before,
                                          std::FILE* out, EntrySource& source,
                                          PreparedEntry& prepared) {
    const PreparedData& made = prepared.made();
    const EntryReader& reader = made.reader;
    if (reader.failed()) {
        // Nothing of the entry was written: nothing to take back.
        report_read_failure(run_, entry, reader.error_number());
        entry = as_before;
        entry.read_failed = true;
        return E_INPUT_FAILED;
    }
    uint16_t method = static_cast<uint16_t>(source.method);
    uint64_t compressed = 0;
    if (method == METHOD_DEFLATE) {
        // What replay_deflated takes from the worker, taken before the header.
        method = made.method;
        entry.flags = static_cast<uint16_t>(entry.flags | made.flag_bits);
        entry.internal_attributes = made.internal_attributes;
        compressed = made.compressed;
    } else if (!source.directory) {
        compressed = reader.bytes_read();  // stored as read
    }
    if (int r = write_final_header(run_, entry, out, source, reader, compressed, method);
        r != E_OK) {
        return r;
    }
    uint64_t written = 0;
    if (source.method == METHOD_DEFLATE) {
        uint16_t replayed_method = METHOD_DEFLATE;
        written = replay_deflated(entry, out, replayed_method, prepared);
    } else if (!source.directory) {
        if (int r = replay_stored_data(run_, out, prepared, written); r != E_OK) return r;
    }
    if (written != compressed) internal_error("incorrect compressed size");
    run_.output.advance(written);
    return end_entry(entry, reader, compressed, method);
}

int EntryCompressor::end_entry(ArchiveEntry& entry, const EntryReader& reader, uint64_t compressed,
                               uint16_t final_method) {
    // The local extra field is written; only the central one is kept.
    if (entry.local_extra_length != 0) {
        if (!entry.extra_shared) entry.local_extra.clear();
        entry.local_extra_length = 0;
    }
    print_entry_statistics(run_, reader, compressed, final_method);
    report_clamped_time(run_, entry);
    return E_OK;
}

}  // namespace kuv
