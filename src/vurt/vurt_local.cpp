// An entry's local header checked against its central header, and the bytes
// entries take, so that no two of them share data.
#include <string>

#include "vurt/vurt_archive_parts.h"

namespace vurt {

namespace {

// The fields of the local header `h` against the entry's central header:
// flags, method, and (without a data descriptor) CRC and sizes, 64-bit ones
// from the local Zip64 extra field, which `place` notes.
bool local_fields_agree(const uint8_t* h, const Entry& entry, DataPlace& place, std::string& why) {
    namespace lf = kuv::local_field;
    // Kept in `place` so that later reading of the entry can see the local flags, including
    // whether a data descriptor follows the data.
    place.local_flags = get16(h + lf::FLAGS);
    bool descriptor = (place.local_flags & kuv::FLAG_DATA_DESCRIPTOR) != 0;
    // A ZIP64 block in the local header holds the 64-bit sizes whose 32-bit
    // fields are marked: the uncompressed size first, then the compressed.
    uint64_t local_compressed = get32(h + lf::COMPRESSED_SIZE);
    uint64_t local_uncompressed = get32(h + lf::UNCOMPRESSED_SIZE);
    std::size_t zip64_size = 0;
    // Searches the local extra field already read into `place`, not the central one; `zip64_size`
    // receives the block's data length.
    const uint8_t* zip64 = find_extra_block(place.local_extra.data(), place.local_extra.size(),
                                            kuv::EXTRA_ZIP64, zip64_size);
    // Set whenever the block is present, even when neither 32-bit size is marked.
    place.zip64 = zip64 != nullptr;
    if (zip64 != nullptr) {
        std::size_t used = 0;
        for (uint64_t* size : {&local_uncompressed, &local_compressed}) {
            if (*size != ZIP64_MARK) continue;
            // `used` grows only after this check, so the subtraction cannot wrap; an 8-byte block
            // with both sizes marked fails on the second one.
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
    // Only the encryption bit is compared; other flag bits may differ between the two headers.
    if ((place.local_flags & FLAG_ENCRYPTED) != (entry.flags & FLAG_ENCRYPTED)) {
        why = "local and central headers disagree on encryption";
        return false;
    }
    // With a data descriptor, the local CRC and sizes are not compared here.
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
    return true;
}

}  // namespace

bool locate_data(Source& source, const Archive& archive, const Entry& entry, DataPlace& place,
                 std::string& why) {
    namespace lf = kuv::local_field;
    uint8_t h[kuv::LOCAL_HEADER_SIZE];
    // Compares before subtracting, so neither difference wraps; `header_offset` and the space left
    // are taken relative to `shift`, while `at` and `central_start` are file offsets.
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
    // Example: a header at 100 with a 5-byte name and 12 bytes of extra field puts the data at 100
    // plus the fixed header size plus 17.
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
    // The names are compared as stored bytes; the message converts the local name using the local
    // flags.
    if (name != entry.stored_name) {
        why = "local header names \"" +
              entry_name(name, get16(h + lf::FLAGS), entry.version_made_by) + "\"";
        return false;
    }
    if (!local_fields_agree(h, entry, place, why)) return false;
    // `data` is at most `central_start` after the check above, so this difference does not wrap.
    if (archive.central_start - data < entry.compressed_size) {
        why = "entry data runs into the central directory";
        return false;
    }
    place.offset = data;
    return true;
}

bool ClaimedSpans::claim(uint64_t begin, uint64_t end) {
    // `spans_` is ordered by begin and its spans never overlap, so only the first span starting at
    // or after `begin` and the span before it can collide. Spans are half-open: after [10,20), a
    // claim of [20,30) succeeds, while [15,25) fails on the earlier span because 20 > 15.
    auto next = spans_.lower_bound(begin);
    if (next != spans_.end() && next->first < end) return false;
    if (next != spans_.begin() && std::prev(next)->second > begin) return false;
    spans_.emplace(begin, end);
    return true;
}

bool claim_entry(ClaimedSpans& spans, const Archive& archive, const Entry& entry,
                 const DataPlace& place, std::string& why) {
    // The span runs from the local header to the end of the compressed data; a data descriptor
    // after it is not included.
    if (spans.claim(archive.shift + entry.header_offset, place.offset + entry.compressed_size)) {
        return true;
    }
    why = "overlaps another entry's header or data";
    return false;
}

}  // namespace vurt
