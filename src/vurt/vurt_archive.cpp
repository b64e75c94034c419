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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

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

// Position of the end record in the file, or false.  A record whose comment
// reaches exactly to the end of the file is preferred; failing that, the last
// record whose comment fits (the file has trailing bytes); failing that, the
// last record whose comment runs past the end (`cut` is set: the file was
// truncated inside its comment).
bool find_end_record(Source& source, uint64_t& end_pos, std::vector<uint8_t>& tail,
                     uint64_t& tail_start, bool& read_failed, bool& cut) {
    read_failed = false;
    cut = false;
    uint64_t size = source.size();
    if (size < kuv::END_RECORD_SIZE) return false;
    std::size_t span = static_cast<std::size_t>(std::min<uint64_t>(size, END_SEARCH_SPAN));
    tail.resize(span);
    tail_start = size - span;
    if (!source.read_at(tail_start, tail.data(), span)) {
        read_failed = true;
        return false;
    }
    bool fallback_found = false;
    uint64_t fallback = 0;
    bool cut_found = false;
    uint64_t cut_at = 0;
    for (std::size_t i = span - kuv::END_RECORD_SIZE + 1; i-- > 0;) {
        if (!has_signature(&tail[i], kuv::END_SIGNATURE)) continue;
        uint64_t comment_end = tail_start + i + kuv::END_RECORD_SIZE +
                               get16(&tail[i + kuv::end_field::COMMENT_LENGTH]);
        if (comment_end == size) {
            end_pos = tail_start + i;
            return true;
        }
        if (comment_end < size && !fallback_found) {
            fallback_found = true;
            fallback = tail_start + i;
        }
        if (comment_end > size && !cut_found) {
            cut_found = true;
            cut_at = tail_start + i;
        }
    }
    if (fallback_found) {
        end_pos = fallback;
        return true;
    }
    if (cut_found) {
        end_pos = cut_at;
        cut = true;
        return true;
    }
    return false;
}

constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;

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

OpenStatus parse_central(const std::vector<uint8_t>& dir, std::size_t expected, Archive& archive,
                         std::string& why) {
    namespace cf = kuv::central_field;
    std::size_t pos = 0;
    archive.entries.reserve(expected);
    for (std::size_t n = 0; n < expected; ++n) {
        if (dir.size() - pos < kuv::CENTRAL_HEADER_SIZE ||
            !has_signature(&dir[pos], kuv::CENTRAL_SIGNATURE)) {
            why = "central directory ends after " + std::to_string(n) + " of " +
                  std::to_string(expected) + " entries";
            return OpenStatus::damaged;
        }
        const uint8_t* h = &dir[pos];
        std::size_t name_length = get16(h + cf::NAME_LENGTH);
        std::size_t extra_length = get16(h + cf::EXTRA_LENGTH);
        std::size_t comment_length = get16(h + cf::COMMENT_LENGTH);
        std::size_t total = kuv::CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
        if (dir.size() - pos < total) {
            why = "central header " + std::to_string(n + 1) + " runs past the directory";
            return OpenStatus::damaged;
        }
        if (get16(h + cf::DISK_START) != 0) {
            why = "entry " + std::to_string(n + 1) + " starts on another disk";
            return OpenStatus::unsupported;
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
        const char* text = reinterpret_cast<const char*>(h + kuv::CENTRAL_HEADER_SIZE);
        e.name.assign(text, name_length);
        e.extra.assign(h + kuv::CENTRAL_HEADER_SIZE + name_length,
                       h + kuv::CENTRAL_HEADER_SIZE + name_length + extra_length);
        e.comment.assign(text + name_length + extra_length, comment_length);
        std::size_t zip64_size = 0;
        if ((e.compressed_size == ZIP64_MARK || e.uncompressed_size == ZIP64_MARK ||
             e.header_offset == ZIP64_MARK) &&
            find_extra_block(e.extra.data(), e.extra.size(), kuv::EXTRA_ZIP64, zip64_size) !=
                nullptr) {
            why = "entry " + std::to_string(n + 1) + " has ZIP64 sizes, not supported";
            return OpenStatus::unsupported;
        }
        archive.entries.push_back(std::move(e));
        pos += total;
    }
    return OpenStatus::ok;
}

}  // namespace

OpenStatus open_archive(Source& source, Archive& archive, std::string& why) {
    namespace ef = kuv::end_field;
    archive = Archive{};
    std::vector<uint8_t> tail;
    uint64_t tail_start = 0;
    uint64_t end_pos = 0;
    bool read_failed = false;
    bool cut = false;
    if (!find_end_record(source, end_pos, tail, tail_start, read_failed, cut)) {
        if (read_failed) {
            why = "cannot read the end of the file";
            return OpenStatus::read_error;
        }
        why = "no end record: not a ZIP archive";
        return OpenStatus::not_an_archive;
    }
    if (cut) {
        why = "the archive comment runs past the end of the file";
        return OpenStatus::damaged;
    }
    const uint8_t* end = &tail[end_pos - tail_start];
    archive.comment.assign(reinterpret_cast<const char*>(end + kuv::END_RECORD_SIZE),
                           get16(end + ef::COMMENT_LENGTH));

    if (end_pos >= ZIP64_LOCATOR_SIZE && end_pos - ZIP64_LOCATOR_SIZE >= tail_start &&
        has_signature(&tail[end_pos - ZIP64_LOCATOR_SIZE - tail_start],
                      kuv::ZIP64_LOCATOR_SIGNATURE)) {
        why = "ZIP64 archives are not supported";
        return OpenStatus::unsupported;
    }
    if (get16(end + ef::THIS_DISK) != 0 || get16(end + ef::CENTRAL_DISK) != 0) {
        why = "archives split over several disks are not supported";
        return OpenStatus::unsupported;
    }
    std::size_t count = get16(end + ef::ENTRIES_TOTAL);
    if (get16(end + ef::ENTRIES_ON_DISK) != count) {
        why = "the end record's two entry counts differ";
        return OpenStatus::damaged;
    }
    uint64_t central_size = get32(end + ef::CENTRAL_SIZE);
    uint64_t central_offset = get32(end + ef::CENTRAL_OFFSET);
    if (central_size > end_pos) {
        why = "the central directory is larger than the space before the end record";
        return OpenStatus::damaged;
    }

    // Where the directory really is: right before the end record, which tells
    // the shift of a prepended preamble; else exactly where the end record
    // says (something stands between the directory and the end record).
    uint8_t signature[4];
    uint64_t behind = end_pos - central_size;
    auto directory_at = [&](uint64_t at) {
        if (count == 0) return true;
        return source.read_at(at, signature, sizeof signature) &&
               has_signature(signature, kuv::CENTRAL_SIGNATURE);
    };
    if (behind >= central_offset && directory_at(behind)) {
        archive.shift = behind - central_offset;
        archive.central_start = behind;
    } else if (central_offset + central_size <= end_pos && directory_at(central_offset)) {
        archive.shift = 0;
        archive.central_start = central_offset;
    } else {
        why = "the central directory is not where the end record says";
        return OpenStatus::damaged;
    }

    std::vector<uint8_t> dir(static_cast<std::size_t>(central_size));
    if (!source.read_at(archive.central_start, dir.data(), dir.size())) {
        why = "cannot read the central directory";
        return OpenStatus::read_error;
    }
    return parse_central(dir, count, archive, why);
}

bool locate_data(Source& source, const Archive& archive, const Entry& entry, DataPlace& place,
                 std::string& why) {
    namespace lf = kuv::local_field;
    uint64_t at = archive.shift + entry.header_offset;
    uint8_t h[kuv::LOCAL_HEADER_SIZE];
    if (at > archive.central_start || archive.central_start - at < sizeof h) {
        why = "local header offset points past the entry data";
        return false;
    }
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
    if (name != entry.name) {
        why = "local header names \"" + name + "\"";
        return false;
    }
    place.local_flags = get16(h + lf::FLAGS);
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
                why = "local ZIP64 block too short";
                return false;
            }
            *size = get64(zip64 + used);
            used += 8;
        }
    }
    if (get16(h + lf::METHOD) != entry.method) {
        why = "local and central headers disagree on the method";
        return false;
    }
    if ((place.local_flags & FLAG_ENCRYPTED) != (entry.flags & FLAG_ENCRYPTED)) {
        why = "local and central headers disagree on encryption";
        return false;
    }
    if ((place.local_flags & kuv::FLAG_DATA_DESCRIPTOR) == 0) {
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

bool timestamp_from_extra(const std::vector<uint8_t>& extra, int64_t& seconds) {
    std::size_t pos = 0;
    while (extra.size() - pos >= 4) {
        uint16_t id = get16(&extra[pos]);
        std::size_t size = get16(&extra[pos + 2]);
        if (size > extra.size() - pos - 4) return false;
        const uint8_t* data = &extra[pos + 4];
        if (id == kuv::EXTRA_TIMESTAMP && size >= 5 && (data[0] & 1) != 0) {
            seconds = static_cast<int32_t>(get32(data + 1));
            return true;
        }
        pos += 4 + size;
    }
    return false;
}

}  // namespace vurt
