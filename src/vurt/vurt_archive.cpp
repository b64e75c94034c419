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
#include "vurt/vurt_archive_parts.h"

namespace vurt {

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

// The extra field's blocks: a 2-byte id and a 2-byte size before each.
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

bool MemorySource::read_at(uint64_t offset, void* buffer, std::size_t length) {
    if (offset > size_ || length > size_ - offset) return false;
    if (length > 0) std::memcpy(buffer, data_ + offset, length);
    return true;
}

namespace {

// The largest span at the end of the file that can hold the end record: the
// fixed part and the longest possible comment.
constexpr std::size_t END_SEARCH_SPAN = kuv::END_RECORD_SIZE + 0xFFFF;
using kuv::ZIP64_LOCATOR_SIZE;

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

using kuv::ZIP64_END_SIGNATURE;
using kuv::ZIP64_END_SIZE;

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

}  // namespace vurt
