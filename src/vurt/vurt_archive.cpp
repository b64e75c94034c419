// Reading the structure of a ZIP archive: the end record is searched for
// backwards from the end of the file (it may be followed by a comment of up to
// 65535 bytes), the central directory is read as a whole (its size is bounded
// by the file, so a bogus size cannot drive an allocation), and each local
// header is checked against its central header before its data is touched.
//
// An archive may have bytes in front of it whose presence its offsets do not
// reflect (a stub prepended after the archive was made).  The central
// directory then lies further into the file than the end record says; the
// difference shifts every recorded offset.
#include "vurt/vurt_archive.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "archive/record_layout.h"

namespace vurt {

using kuv::get16;
using kuv::get32;

bool FileSource::read_at(uint64_t offset, void* buffer, std::size_t length) {
    if (offset > size_ || length > size_ - offset) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t got = pread(fd_, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool MemorySource::read_at(uint64_t offset, void* buffer, std::size_t length) {
    if (offset > size_ || length > size_ - offset) return false;
    if (length > 0) std::memcpy(buffer, data_ + offset, length);
    return true;
}

namespace {

// The largest span at the end of the file that can hold the end record: the
// fixed part and the longest possible comment.
constexpr std::size_t END_SEARCH_SPAN = kuv::END_RECORD_SIZE + 0xFFFF;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;

bool has_signature(const uint8_t* p, uint32_t signature) {
    return get32(p) == signature;
}

// The end records in the last 64 KiB of the file, in the order they are
// tried: those whose comment reaches exactly to the end of the file, last
// first; then those whose comment fits (the file has trailing bytes), last
// first; then the last one whose comment runs past the end (`cut` marks it:
// the file was truncated inside its comment).
struct EndCandidate {
    uint64_t at = 0;
    bool cut = false;
    bool ends_file = false;  // its comment ends where the file does
};

bool find_end_records(Source& source, std::vector<EndCandidate>& found, std::vector<uint8_t>& tail,
                      uint64_t& tail_start, bool& read_failed) {
    read_failed = false;
    found.clear();
    uint64_t size = source.size();
    if (size < kuv::END_RECORD_SIZE) return false;
    std::size_t span = static_cast<std::size_t>(std::min<uint64_t>(size, END_SEARCH_SPAN));
    tail.resize(span);
    tail_start = size - span;
    if (!source.read_at(tail_start, tail.data(), span)) {
        read_failed = true;
        return false;
    }
    std::vector<EndCandidate> short_ones;
    std::vector<EndCandidate> cut_ones;
    for (std::size_t i = span - kuv::END_RECORD_SIZE + 1; i-- > 0;) {
        if (!has_signature(&tail[i], kuv::END_SIGNATURE)) continue;
        uint64_t comment_end = tail_start + i + kuv::END_RECORD_SIZE +
                               get16(&tail[i + kuv::end_field::COMMENT_LENGTH]);
        EndCandidate c{tail_start + i, comment_end > size, comment_end == size};
        if (comment_end == size)
            found.push_back(c);
        else
            (comment_end < size ? short_ones : cut_ones).push_back(c);
    }
    found.insert(found.end(), short_ones.begin(), short_ones.end());
    if (!cut_ones.empty()) found.push_back(cut_ones.front());
    return !found.empty();
}

constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;
constexpr uint16_t ZIP64_MARK16 = 0xFFFF;
constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064b50;  // PK 06 06
constexpr std::size_t ZIP64_END_SIZE = 56;            // without extensible data

// The data of the first extra block `id` in `extra`; null when there is none
// or the blocks run past the field.
const uint8_t* find_extra_block(const uint8_t* extra, std::size_t length, uint16_t id,
                                std::size_t& size) {
    std::size_t pos = 0;
    while (length - pos >= 4) {
        std::size_t block = get16(extra + pos + 2);
        if (block > length - pos - 4) return nullptr;
        if (get16(extra + pos) == id) {
            size = block;
            return extra + pos + 4;
        }
        pos += 4 + block;
    }
    return nullptr;
}

uint64_t get64(const uint8_t* p) {
    return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// Reads forward through a span of the source in large pieces, so that a
// directory of many small headers costs few system calls and no more memory
// than one piece, whatever size the archive claims.
class SpanReader {
  public:
    SpanReader(Source& source, uint64_t begin, uint64_t end)
        : source_(source), pos_(begin), end_(end) {}

    // Bytes of the span not yet taken.
    [[nodiscard]] uint64_t left() const { return end_ - pos_ + (buffer_.size() - at_); }

    // The next `length` bytes into `out`; false when the span or the file
    // ends first, or the read fails (`read_failed` tells).
    bool take(std::size_t length, uint8_t* out) {
        if (length > left()) return false;
        while (length > 0) {
            if (at_ == buffer_.size()) {
                std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(PIECE, end_ - pos_));
                buffer_.resize(n);
                at_ = 0;
                if (!source_.read_at(pos_, buffer_.data(), n)) {
                    read_failed = true;
                    buffer_.clear();
                    return false;
                }
                pos_ += n;
            }
            std::size_t n = std::min(length, buffer_.size() - at_);
            std::memcpy(out, &buffer_[at_], n);
            at_ += n;
            out += n;
            length -= n;
        }
        return true;
    }

    bool read_failed = false;

  private:
    static constexpr std::size_t PIECE = 256 * 1024;
    Source& source_;
    uint64_t pos_;  // first byte not yet in the buffer
    uint64_t end_;
    std::vector<uint8_t> buffer_;
    std::size_t at_ = 0;
};

// Replaces the marked 32-bit values of a central header by those of its ZIP64
// extra field: the uncompressed size, the compressed size, the local header
// offset and the disk number, each present only when marked, in that order.
bool resolve_zip64(Entry& e, uint32_t disk, std::size_t number, uint64_t& disk_start,
                   std::string& why) {
    bool marked = e.uncompressed_size == ZIP64_MARK || e.compressed_size == ZIP64_MARK ||
                  e.header_offset == ZIP64_MARK || disk == ZIP64_MARK16;
    disk_start = disk;
    if (!marked) return true;
    std::size_t size = 0;
    const uint8_t* block = find_extra_block(e.extra.data(), e.extra.size(), kuv::EXTRA_ZIP64, size);
    if (block == nullptr) {
        why = "entry " + std::to_string(number) +
              " has fields marked for a ZIP64 extra field, but none is there";
        return false;
    }
    std::size_t used = 0;
    for (uint64_t* field : {&e.uncompressed_size, &e.compressed_size, &e.header_offset}) {
        if (*field != ZIP64_MARK) continue;
        if (size - used < 8) {
            why = "entry " + std::to_string(number) +
                  " has a ZIP64 extra field too short for its marked fields";
            return false;
        }
        *field = get64(block + used);
        used += 8;
    }
    if (disk == ZIP64_MARK16) {
        if (size - used < 4) {
            why = "entry " + std::to_string(number) +
                  " has a ZIP64 extra field too short for its marked fields";
            return false;
        }
        disk_start = get32(block + used);
    }
    return true;
}

OpenStatus parse_central(Source& source, uint64_t central_size, uint64_t expected, Archive& archive,
                         std::string& why) {
    namespace cf = kuv::central_field;
    SpanReader reader(source, archive.central_start, archive.central_start + central_size);
    // Every header takes at least its fixed part, so the count is bounded by
    // the directory's size, and the directory's by the file; still, room is
    // made in advance only for a modest number, so that a sparse file with a
    // bogus count cannot ask for memory its headers do not back.
    archive.entries.reserve(static_cast<std::size_t>(std::min<uint64_t>(expected, 1 << 16)));
    std::vector<uint8_t> variable;
    for (uint64_t n = 0; n < expected; ++n) {
        uint8_t h[kuv::CENTRAL_HEADER_SIZE];
        if (!reader.take(sizeof h, h) || !has_signature(h, kuv::CENTRAL_SIGNATURE)) {
            if (reader.read_failed) {
                why = "cannot read the central directory";
                return OpenStatus::read_error;
            }
            why = "central directory ends after " + std::to_string(n) + " of " +
                  std::to_string(expected) + " entries";
            return OpenStatus::damaged;
        }
        std::size_t name_length = get16(h + cf::NAME_LENGTH);
        std::size_t extra_length = get16(h + cf::EXTRA_LENGTH);
        std::size_t comment_length = get16(h + cf::COMMENT_LENGTH);
        variable.resize(name_length + extra_length + comment_length);
        if (!reader.take(variable.size(), variable.data())) {
            if (reader.read_failed) {
                why = "cannot read the central directory";
                return OpenStatus::read_error;
            }
            why = "central header " + std::to_string(n + 1) + " runs past the directory";
            return OpenStatus::damaged;
        }
        Entry e;
        e.version_made_by = get16(h + cf::VERSION_MADE_BY);
        e.version_needed = get16(h + cf::VERSION_NEEDED);
        e.flags = get16(h + cf::FLAGS);
        e.method = get16(h + cf::METHOD);
        e.dos_time = get32(h + cf::DOS_TIME);
        e.crc = get32(h + cf::CRC);
        e.compressed_size = get32(h + cf::COMPRESSED_SIZE);
        e.uncompressed_size = get32(h + cf::UNCOMPRESSED_SIZE);
        e.internal_attributes = get16(h + cf::INTERNAL_ATTRIBUTES);
        e.external_attributes = get32(h + cf::EXTERNAL_ATTRIBUTES);
        e.header_offset = get32(h + cf::HEADER_OFFSET);
        const char* text = reinterpret_cast<const char*>(variable.data());
        e.stored_name.assign(text, name_length);
        e.name = entry_name(e.stored_name, e.flags, e.version_made_by);
        e.extra.assign(variable.begin() + static_cast<std::ptrdiff_t>(name_length),
                       variable.begin() + static_cast<std::ptrdiff_t>(name_length + extra_length));
        e.comment.assign(text + name_length + extra_length, comment_length);
        uint64_t disk = 0;
        if (!resolve_zip64(e, get16(h + cf::DISK_START), static_cast<std::size_t>(n + 1), disk,
                           why)) {
            return OpenStatus::damaged;
        }
        if (disk != 0) {
            why = "entry " + std::to_string(n + 1) + " starts on another disk";
            return OpenStatus::unsupported;
        }
        archive.entries.push_back(std::move(e));
    }
    return OpenStatus::ok;
}

// What the end of the archive says about its central directory.
struct DirectoryInfo {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    // Where the directory ends at the latest: the ZIP64 end record, or the end
    // record when there is none.
    uint64_t limit = 0;
    // How far the ZIP64 end record lies behind where its locator says.
    uint64_t record_shift = 0;
};

// Takes the values of the ZIP64 end record when a locator stands right before
// the end record at `end_pos`; `end` holds the end record's fixed part.
OpenStatus read_zip64_end(Source& source, uint64_t end_pos, const uint8_t* end, DirectoryInfo& info,
                          std::string& why) {
    namespace ef = kuv::end_field;
    uint8_t locator[ZIP64_LOCATOR_SIZE];
    if (end_pos < ZIP64_LOCATOR_SIZE ||
        !source.read_at(end_pos - ZIP64_LOCATOR_SIZE, locator, sizeof locator) ||
        !has_signature(locator, kuv::ZIP64_LOCATOR_SIGNATURE)) {
        return OpenStatus::ok;  // a classic archive
    }
    if (get32(locator + 4) != 0 || get32(locator + 16) > 1) {
        why = "archives split over several disks are not supported";
        return OpenStatus::unsupported;
    }
    uint64_t locator_pos = end_pos - ZIP64_LOCATOR_SIZE;
    uint64_t recorded = get64(locator + 8);
    uint8_t record[ZIP64_END_SIZE];
    auto record_at = [&](uint64_t at) {
        return at <= locator_pos && locator_pos - at >= ZIP64_END_SIZE &&
               source.read_at(at, record, sizeof record) &&
               has_signature(record, ZIP64_END_SIGNATURE);
    };
    // Where the locator says; else, in an archive whose offsets do not count
    // a prefix, right before the locator (the directory must then show the
    // same shift).
    uint64_t record_pos = 0;
    if (recorded > locator_pos || locator_pos - recorded < ZIP64_END_SIZE) {
        why = "the ZIP64 locator points outside the archive";
        return OpenStatus::damaged;
    }
    if (record_at(recorded)) {
        record_pos = recorded;
    } else if (record_at(locator_pos - ZIP64_END_SIZE) &&
               get64(record + 4) == ZIP64_END_SIZE - 12) {
        record_pos = locator_pos - ZIP64_END_SIZE;
        info.record_shift = record_pos - recorded;
    } else {
        why = "no ZIP64 end record where the locator says";
        return OpenStatus::damaged;
    }
    uint64_t record_size = get64(record + 4);
    if (record_size < ZIP64_END_SIZE - 12 || record_size > locator_pos - record_pos - 12) {
        why = "the ZIP64 end record's size does not fit before its locator";
        return OpenStatus::damaged;
    }
    if (get32(record + 16) != 0 || get32(record + 20) != 0) {
        why = "archives split over several disks are not supported";
        return OpenStatus::unsupported;
    }
    uint64_t on_disk = get64(record + 24);
    uint64_t total = get64(record + 32);
    if (on_disk != total) {
        why = "the ZIP64 end record's two entry counts differ";
        return OpenStatus::damaged;
    }
    uint64_t size = get64(record + 40);
    uint64_t offset = get64(record + 48);
    // A value the end record holds itself, not marked, must be the same.
    uint16_t classic_count = get16(end + ef::ENTRIES_TOTAL);
    if ((classic_count != ZIP64_MARK16 && classic_count != total) ||
        get16(end + ef::ENTRIES_ON_DISK) != classic_count) {
        why = "the end record and the ZIP64 end record disagree on the entry count";
        return OpenStatus::damaged;
    }
    uint32_t classic_size = get32(end + ef::CENTRAL_SIZE);
    uint32_t classic_offset = get32(end + ef::CENTRAL_OFFSET);
    if ((classic_size != ZIP64_MARK && classic_size != size) ||
        (classic_offset != ZIP64_MARK && classic_offset != offset)) {
        why = "the end record and the ZIP64 end record disagree on the central directory";
        return OpenStatus::damaged;
    }
    info.count = total;
    info.size = size;
    info.offset = offset;
    info.limit = record_pos;
    return OpenStatus::ok;
}

// The first position at or after `from` where the 4-byte `signature` starts;
// false when there is none (or the file cannot be read).
bool find_signature(Source& source, uint64_t from, uint32_t signature, uint64_t& found) {
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<uint8_t> buffer(PIECE);
    uint64_t size = source.size();
    while (from < size && size - from >= 4) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(PIECE, size - from));
        if (!source.read_at(from, buffer.data(), n)) return false;
        for (std::size_t i = 0; i + 4 <= n; ++i) {
            if (buffer[i] == 'P' && get32(&buffer[i]) == signature) {
                found = from + i;
                return true;
            }
        }
        if (n < 4) return false;
        from += n - 3;  // a signature may straddle two pieces
    }
    return false;
}

// Whether a data descriptor at `at` (in any of its four forms) holds the CRC
// and sizes given; `length` is then its size.
bool descriptor_matches(Source& source, uint64_t at, uint32_t crc, uint64_t compressed,
                        uint64_t uncompressed, uint64_t& length) {
    for (bool wide : {false, true}) {
        for (bool signature : {true, false}) {
            std::size_t n = (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
            uint8_t d[24];
            if (!source.read_at(at, d, n)) continue;
            if (signature && get32(d) != kuv::DESCRIPTOR_SIGNATURE) continue;
            const uint8_t* v = signature ? d + 4 : d;
            uint64_t c = wide ? get64(v + 4) : get32(v + 4);
            uint64_t u = wide ? get64(v + 12) : get32(v + 8);
            if (get32(v) == crc && c == compressed && u == uncompressed) {
                length = n;
                return true;
            }
        }
    }
    return false;
}

// How the search for the end of an entry with a data descriptor ended.
enum class Walked { found, cut, bad };

// Deflated data of unknown size: inflated to the end of the stream, which
// gives the compressed size, the size and the CRC that the descriptor right
// behind must repeat.
Walked walk_deflated(Source& source, uint64_t data, Entry& e, uint64_t& after) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Walked::bad;
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<uint8_t> in(PIECE);
    std::vector<uint8_t> out(PIECE);
    uint64_t at = data;
    uint64_t produced = 0;
    uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    Walked result = Walked::bad;
    for (;;) {
        if (z.avail_in == 0) {
            if (at >= source.size()) {
                result = Walked::cut;
                break;
            }
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(PIECE, source.size() - at));
            if (!source.read_at(at, in.data(), n)) break;
            at += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int ret = inflate(&z, Z_NO_FLUSH);
        std::size_t got = out.size() - z.avail_out;
        crc = static_cast<uint32_t>(::crc32(crc, out.data(), static_cast<uInt>(got)));
        produced += got;
        if (ret == Z_STREAM_END) {
            uint64_t end = at - z.avail_in;
            uint64_t length = 0;
            if (descriptor_matches(source, end, crc, end - data, produced, length)) {
                e.crc = crc;
                e.compressed_size = end - data;
                e.uncompressed_size = produced;
                after = end + length;
                result = Walked::found;
            } else {
                // No descriptor that agrees: the entry's data cannot be
                // vouched for.  A descriptor cut off counts as cut.
                after = end;
                result = source.size() - end < 16 ? Walked::cut : Walked::bad;
            }
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    return result;
}

// Stored (or unknown) data of unknown size: the first descriptor with a
// signature whose compressed size is the distance walked (and, for stored
// data, whose CRC is that of the bytes walked) ends it.
Walked walk_to_descriptor(Source& source, uint64_t data, Entry& e, uint64_t& after) {
    uint64_t from = data;
    uint64_t crc_at = data;  // the CRC covers the bytes from data to here
    uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        uint64_t candidate = 0;
        if (!find_signature(source, from, kuv::DESCRIPTOR_SIGNATURE, candidate)) {
            return Walked::bad;
        }
        while (crc_at < candidate) {
            std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), candidate - crc_at));
            if (!source.read_at(crc_at, buffer.data(), n)) return Walked::bad;
            crc = static_cast<uint32_t>(::crc32(crc, buffer.data(), static_cast<uInt>(n)));
            crc_at += n;
        }
        uint64_t length = 0;
        uint64_t walked = candidate - data;
        if (e.method == METHOD_STORED) {
            if (descriptor_matches(source, candidate, crc, walked, walked, length)) {
                e.crc = crc;
                e.compressed_size = walked;
                e.uncompressed_size = walked;
                after = candidate + length;
                return Walked::found;
            }
        } else {
            uint8_t d[24];
            if (source.read_at(candidate, d, 16) && get32(d + 8) == walked) {
                e.crc = get32(d + 4);
                e.compressed_size = walked;
                e.uncompressed_size = get32(d + 12);
                after = candidate + 16;
                return Walked::found;
            }
        }
        from = candidate + 1;
    }
}

constexpr const char* CUT_OFF = "cut off by the end of the file";

// Walks the local headers of an archive without an end record.
OpenStatus walk_local_headers(Source& source, Archive& archive, std::string& why) {
    namespace lf = kuv::local_field;
    uint64_t size = source.size();
    uint64_t pos = 0;
    if (!find_signature(source, 0, kuv::LOCAL_SIGNATURE, pos)) {
        why = "no end record: not a ZIP archive";
        return OpenStatus::not_an_archive;
    }
    ClaimedSpans taken;
    for (;;) {
        uint64_t next_search = pos + 1;
        uint8_t h[kuv::LOCAL_HEADER_SIZE];
        if (!source.read_at(pos, h, sizeof h)) {
            archive.unusable.emplace_back("(a local header)", CUT_OFF);
            break;
        }
        std::size_t name_length = get16(h + lf::NAME_LENGTH);
        std::size_t extra_length = get16(h + lf::EXTRA_LENGTH);
        uint64_t data = pos + kuv::LOCAL_HEADER_SIZE + name_length + extra_length;
        Entry e;
        e.name.assign(name_length, '\0');
        e.extra.assign(extra_length, 0);
        if (data > size ||
            !source.read_at(pos + kuv::LOCAL_HEADER_SIZE, e.name.data(), name_length) ||
            !source.read_at(pos + kuv::LOCAL_HEADER_SIZE + name_length, e.extra.data(),
                            extra_length)) {
            archive.unusable.emplace_back("(a local header)", CUT_OFF);
            break;
        }
        e.version_needed = get16(h + lf::VERSION_NEEDED);
        e.flags = get16(h + lf::FLAGS);
        e.stored_name = e.name;
        e.name = entry_name(e.stored_name, e.flags);
        e.method = get16(h + lf::METHOD);
        e.dos_time = get32(h + lf::DOS_TIME);
        e.crc = get32(h + lf::CRC);
        e.compressed_size = get32(h + lf::COMPRESSED_SIZE);
        e.uncompressed_size = get32(h + lf::UNCOMPRESSED_SIZE);
        e.header_offset = pos;
        bool sizes_known = true;
        if (e.compressed_size == ZIP64_MARK || e.uncompressed_size == ZIP64_MARK) {
            std::size_t zip64_size = 0;
            const uint8_t* zip64 =
                find_extra_block(e.extra.data(), e.extra.size(), kuv::EXTRA_ZIP64, zip64_size);
            std::size_t used = 0;
            for (uint64_t* field : {&e.uncompressed_size, &e.compressed_size}) {
                if (*field != ZIP64_MARK) continue;
                if (zip64 == nullptr || zip64_size - used < 8) {
                    sizes_known = false;
                    break;
                }
                *field = get64(zip64 + used);
                used += 8;
            }
        }
        Walked walked = Walked::bad;
        uint64_t after = data;
        if ((e.flags & kuv::FLAG_DATA_DESCRIPTOR) == 0) {
            if (sizes_known) {
                if (size - data < e.compressed_size) {
                    walked = Walked::cut;
                } else {
                    walked = Walked::found;
                    after = data + e.compressed_size;
                }
            }
        } else if ((e.flags & FLAG_ENCRYPTED) == 0 && e.method == METHOD_DEFLATED) {
            walked = walk_deflated(source, data, e, after);
        } else {
            walked = walk_to_descriptor(source, data, e, after);
        }
        if (walked == Walked::cut) {
            archive.unusable.emplace_back(e.name, CUT_OFF);
            break;
        }
        if (walked == Walked::found && taken.claim(pos, after)) {
            archive.entries.push_back(std::move(e));
            next_search = after;
        } else {
            archive.unusable.emplace_back(
                e.name, sizes_known ? "no data descriptor agrees with its data (damaged or cut off)"
                                    : "its ZIP64 extra field is too short for its sizes");
        }
        if (!find_signature(source, next_search, kuv::LOCAL_SIGNATURE, pos)) break;
    }
    archive.central_start = size;
    archive.walked = true;
    why = "no end record: the archive is cut or damaged";
    return OpenStatus::cut;
}

}  // namespace

namespace {

// Reads the archive whose end record stands at `end_pos` (inside `tail`).
OpenStatus open_at(Source& source, uint64_t end_pos, const std::vector<uint8_t>& tail,
                   uint64_t tail_start, Archive& archive, std::string& why) {
    namespace ef = kuv::end_field;
    const uint8_t* end = &tail[end_pos - tail_start];
    archive.comment.assign(reinterpret_cast<const char*>(end + kuv::END_RECORD_SIZE),
                           get16(end + ef::COMMENT_LENGTH));

    DirectoryInfo info;
    info.count = get16(end + ef::ENTRIES_TOTAL);
    info.size = get32(end + ef::CENTRAL_SIZE);
    info.offset = get32(end + ef::CENTRAL_OFFSET);
    info.limit = end_pos;
    OpenStatus zip64 = read_zip64_end(source, end_pos, end, info, why);
    if (zip64 != OpenStatus::ok) return zip64;
    bool classic = info.limit == end_pos;
    // With a ZIP64 end record the disk numbers may be marked instead.
    for (std::size_t field : {ef::THIS_DISK, ef::CENTRAL_DISK}) {
        uint16_t disk = get16(end + field);
        if (disk != 0 && (classic || disk != ZIP64_MARK16)) {
            why = "archives split over several disks are not supported";
            return OpenStatus::unsupported;
        }
    }
    if (classic) {
        if (get16(end + ef::ENTRIES_ON_DISK) != info.count) {
            why = "the end record's two entry counts differ";
            return OpenStatus::damaged;
        }
    }
    if (info.size > info.limit) {
        why = "the central directory is larger than the space before the end record";
        return OpenStatus::damaged;
    }
    if (info.count > info.size / kuv::CENTRAL_HEADER_SIZE) {
        why = "the central directory is too small for " + std::to_string(info.count) + " entries";
        return OpenStatus::damaged;
    }

    // Where the directory really is: right before the end record (or the
    // ZIP64 end record), which tells the shift of a prepended preamble; else
    // exactly where the end record says (something stands between the
    // directory and the end record).
    uint8_t signature[4];
    uint64_t behind = info.limit - info.size;
    auto directory_at = [&](uint64_t at) {
        if (info.count == 0) return true;
        return source.read_at(at, signature, sizeof signature) &&
               has_signature(signature, kuv::CENTRAL_SIGNATURE);
    };
    if (behind >= info.offset && directory_at(behind)) {
        archive.shift = behind - info.offset;
        archive.central_start = behind;
    } else if (info.offset <= info.limit && info.size <= info.limit - info.offset &&
               directory_at(info.offset)) {
        archive.shift = 0;
        archive.central_start = info.offset;
    } else {
        why = "the central directory is not where the end record says";
        return OpenStatus::damaged;
    }
    if (info.record_shift != 0 && info.record_shift != archive.shift) {
        why = "no ZIP64 end record where the locator says";
        return OpenStatus::damaged;
    }
    return parse_central(source, info.size, info.count, archive, why);
}

}  // namespace

OpenStatus open_archive(Source& source, Archive& archive, std::string& why) {
    archive = Archive{};
    std::vector<EndCandidate> candidates;
    std::vector<uint8_t> tail;
    uint64_t tail_start = 0;
    bool read_failed = false;
    if (!find_end_records(source, candidates, tail, tail_start, read_failed)) {
        if (read_failed) {
            why = "cannot read the end of the file";
            return OpenStatus::read_error;
        }
        return walk_local_headers(source, archive, why);
    }
    // The first end record whose directory checks out is the archive's; when
    // none does, what is wrong with the first one tried is the answer.  A few
    // are tried: a file full of end records must not make the work grow with
    // their number times the directory's size.
    std::optional<std::pair<OpenStatus, std::string>> first_failure;
    constexpr std::size_t MOST_TRIED = 8;
    if (candidates.size() > MOST_TRIED) candidates.resize(MOST_TRIED);
    for (const EndCandidate& c : candidates) {
        std::string reason;
        OpenStatus status = OpenStatus::damaged;
        if (c.cut) {
            reason = "the archive comment runs past the end of the file";
        } else {
            status = open_at(source, c.at, tail, tail_start, archive, reason);
        }
        if (status == OpenStatus::ok) {
            // Another record that also ends the file, or one behind this
            // one (in its comment or in bytes behind it), whose directory
            // checks out too: the file holds a second archive.  A few are
            // tried, which bounds the work a file full of them can make.
            int tries = 8;
            for (const EndCandidate& other : candidates) {
                if (other.at == c.at || other.cut || !(other.ends_file || other.at > c.at) ||
                    tries-- == 0)
                    continue;
                Archive second;
                std::string unused;
                if (open_at(source, other.at, tail, tail_start, second, unused) == OpenStatus::ok)
                    archive.oddities.push_back("another end record at offset " +
                                               std::to_string(other.at));
            }
            // Bytes behind the end record: zeros are padding (a writer that
            // fills its last block), anything else belongs to no archive.
            uint64_t comment_end = c.at + kuv::END_RECORD_SIZE + archive.comment.size();
            if (comment_end < source.size()) {
                auto behind = tail.begin() + static_cast<std::ptrdiff_t>(comment_end - tail_start);
                if (std::any_of(behind, tail.end(), [](uint8_t b) { return b != 0; }))
                    archive.oddities.push_back(std::to_string(source.size() - comment_end) +
                                               " bytes behind the end record");
            }
            return status;
        }
        if (!first_failure) first_failure.emplace(status, reason);
        archive = Archive{};
    }
    why = first_failure->second;
    return first_failure->first;
}

bool locate_data(Source& source, const Archive& archive, const Entry& entry, DataPlace& place,
                 std::string& why) {
    namespace lf = kuv::local_field;
    uint8_t h[kuv::LOCAL_HEADER_SIZE];
    if (entry.header_offset > archive.central_start - archive.shift ||
        archive.central_start - archive.shift - entry.header_offset < sizeof h) {
        why = "local header offset points past the entry data";
        return false;
    }
    uint64_t at = archive.shift + entry.header_offset;
    if (!source.read_at(at, h, sizeof h)) {
        why = "cannot read the local header";
        return false;
    }
    if (!has_signature(h, kuv::LOCAL_SIGNATURE)) {
        why = "no local header where the central directory says";
        return false;
    }
    std::size_t name_length = get16(h + lf::NAME_LENGTH);
    std::size_t extra_length = get16(h + lf::EXTRA_LENGTH);
    uint64_t data = at + kuv::LOCAL_HEADER_SIZE + name_length + extra_length;
    if (data > archive.central_start) {
        why = "local header runs into the central directory";
        return false;
    }
    std::string name(name_length, '\0');
    place.local_extra.assign(extra_length, 0);
    if (!source.read_at(at + kuv::LOCAL_HEADER_SIZE, name.data(), name_length) ||
        !source.read_at(at + kuv::LOCAL_HEADER_SIZE + name_length, place.local_extra.data(),
                        extra_length)) {
        why = "cannot read the local header";
        return false;
    }
    if (name != entry.stored_name) {
        why = "local header names \"" +
              entry_name(name, get16(h + lf::FLAGS), entry.version_made_by) + "\"";
        return false;
    }
    place.local_flags = get16(h + lf::FLAGS);
    bool descriptor = (place.local_flags & kuv::FLAG_DATA_DESCRIPTOR) != 0;
    // A ZIP64 block in the local header holds the 64-bit sizes whose 32-bit
    // fields are marked: the uncompressed size first, then the compressed.
    uint64_t local_compressed = get32(h + lf::COMPRESSED_SIZE);
    uint64_t local_uncompressed = get32(h + lf::UNCOMPRESSED_SIZE);
    std::size_t zip64_size = 0;
    const uint8_t* zip64 = find_extra_block(place.local_extra.data(), place.local_extra.size(),
                                            kuv::EXTRA_ZIP64, zip64_size);
    place.zip64 = zip64 != nullptr;
    if (zip64 != nullptr) {
        std::size_t used = 0;
        for (uint64_t* size : {&local_uncompressed, &local_compressed}) {
            if (*size != ZIP64_MARK) continue;
            if (zip64_size - used < 8) {
                why = "local ZIP64 extra field too short for its marked sizes";
                return false;
            }
            *size = get64(zip64 + used);
            used += 8;
        }
    } else if (!descriptor &&
               (local_compressed == ZIP64_MARK || local_uncompressed == ZIP64_MARK) &&
               (entry.compressed_size != ZIP64_MARK || entry.uncompressed_size != ZIP64_MARK)) {
        why = "local header marks ZIP64 sizes but has no ZIP64 extra field";
        return false;
    }
    if (get16(h + lf::METHOD) != entry.method) {
        why = "local and central headers disagree on the method";
        return false;
    }
    if ((place.local_flags & FLAG_ENCRYPTED) != (entry.flags & FLAG_ENCRYPTED)) {
        why = "local and central headers disagree on encryption";
        return false;
    }
    if (!descriptor) {
        if (get32(h + lf::CRC) != entry.crc) {
            why = "local and central headers disagree on the CRC";
            return false;
        }
        if (local_compressed != entry.compressed_size ||
            local_uncompressed != entry.uncompressed_size) {
            why = "local and central headers disagree on the sizes";
            return false;
        }
    }
    if (archive.central_start - data < entry.compressed_size) {
        why = "entry data runs into the central directory";
        return false;
    }
    place.offset = data;
    return true;
}

bool ClaimedSpans::claim(uint64_t begin, uint64_t end) {
    auto next = spans_.lower_bound(begin);
    if (next != spans_.end() && next->first < end) return false;
    if (next != spans_.begin() && std::prev(next)->second > begin) return false;
    spans_.emplace(begin, end);
    return true;
}

bool claim_entry(ClaimedSpans& spans, const Archive& archive, const Entry& entry,
                 const DataPlace& place, std::string& why) {
    if (spans.claim(archive.shift + entry.header_offset, place.offset + entry.compressed_size)) {
        return true;
    }
    why = "overlaps another entry's header or data";
    return false;
}

namespace {

// The modification time of an NTFS field's data (4 reserved bytes, then
// tagged attributes; tag 1 holds 64-bit counts of 100 ns since 1601-01-01
// UTC, the modification time first).
bool ntfs_mtime(const uint8_t* data, std::size_t size, int64_t& seconds) {
    constexpr uint16_t NTFS_TAG_TIMES = 0x0001;
    constexpr int64_t TICKS_PER_SECOND = 10'000'000;
    constexpr int64_t SECONDS_1601_TO_1970 = 11'644'473'600;
    std::size_t pos = 4;
    while (size >= pos + 4) {
        const uint16_t tag = get16(data + pos);
        const std::size_t length = get16(data + pos + 2);
        if (length > size - pos - 4) return false;
        if (tag == NTFS_TAG_TIMES && length >= 8) {
            const uint64_t ticks = get64(data + pos + 4);
            seconds = static_cast<int64_t>(ticks / TICKS_PER_SECOND) - SECONDS_1601_TO_1970;
            return true;
        }
        pos += 4 + length;
    }
    return false;
}

}  // namespace

bool timestamp_from_extra(const std::vector<uint8_t>& extra, int64_t& seconds) {
    constexpr uint16_t EXTRA_NTFS = 0x000A;
    // The 64-bit NTFS time wins over the 32-bit extended timestamp.
    bool found = false;
    std::size_t pos = 0;
    while (extra.size() - pos >= 4) {
        uint16_t id = get16(&extra[pos]);
        std::size_t size = get16(&extra[pos + 2]);
        if (size > extra.size() - pos - 4) break;
        const uint8_t* data = &extra[pos + 4];
        if (id == EXTRA_NTFS && ntfs_mtime(data, size, seconds)) return true;
        if (!found && id == kuv::EXTRA_TIMESTAMP && size >= 5 && (data[0] & 1) != 0) {
            seconds = static_cast<int32_t>(get32(data + 1));
            found = true;
        }
        pos += 4 + size;
    }
    return found;
}

bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        if ((byte & 0xE0) == 0xC0) {
            more = 1, code = byte & 0x1F, least = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            more = 2, code = byte & 0x0F, least = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            more = 3, code = byte & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string cp437_to_utf8(const std::string& text) {
    static constexpr uint16_t HIGH[128] = {
        0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,
        0xef,   0xee,   0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,
        0xfb,   0xf9,   0xff,   0xd6,   0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,
        0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,   0xba,   0xbf,   0x2310, 0xac,   0xbd,
        0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
        0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
        0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
        0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
        0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,
        0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,  0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,
        0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320, 0x2321, 0xf7,   0x2248, 0xb0,
        0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0,
    };
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        uint32_t code = byte < 0x80 ? byte : HIGH[byte - 0x80];
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string entry_name(const std::string& stored, uint16_t flags, uint16_t version_made_by) {
    // A Unix host keeps names as bytes, whatever character set they are in.
    constexpr unsigned HOST_UNIX = 3;
    if ((flags & FLAG_UTF8) != 0 || is_utf8(stored)) return stored;
    if ((version_made_by >> 8) == HOST_UNIX) return stored;
    return cp437_to_utf8(stored);
}

}  // namespace vurt
