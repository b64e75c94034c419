// The regular reader's checks behind the central directory (ZIP application
// note, "local file header" and "data descriptor"): each local header must
// agree with its central header, and no two entries may share bytes.
#include "archive/local_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/extra_fields.h"
#include "archive/read_stream.h"
#include "archive/record_layout.h"
#include "common/errors.h"

namespace kuv {

namespace {

// The central header's 22 bytes from version needed through uncompressed
// size, as they stood on disk; the entry took its fields from them.
std::array<uint8_t, 22> central_check_bytes(const ArchiveEntry& e) {
    std::array<uint8_t, 22> b{};
    put16(&b[0], e.version_needed);
    put16(&b[2], e.flags);
    put16(&b[4], e.compression_method);
    put32(&b[6], e.dos_time);
    put32(&b[10], e.crc);
    put32(&b[14], e.compressed_size);
    put32(&b[18], e.uncompressed_size);
    return b;
}

// Bits 13-15 of the flag words are not compared: writers use them freely.
constexpr std::size_t FLAGS_HIGH_BYTE = 3;
constexpr uint8_t FLAGS_HIGH_MASK = 0x1F;

// The CRC and sizes a local header gives, with its Zip64 block and its data
// descriptor resolved.
struct LocalValues {
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    bool zip64 = false;  // a Zip64 block or a 24-byte descriptor gave sizes
};

// Takes the sizes the local header marks from its Zip64 block: uncompressed
// size, then compressed size, each there when marked.
int resolve_local_zip64(const ArchiveEntry& e, LocalValues& v) {
    std::size_t size = 0;
    const uint8_t* block = find_zip64_block(e.local_extra(), e.local_extra_length, size);
    if (block == nullptr) return E_OK;
    std::size_t used = 0;
    for (uint64_t* field : {&v.uncompressed, &v.compressed}) {
        if (*field != ZIP64_MARK) continue;
        if (size - used < 8) {
            warn("Zip64 extra field too short for its marked fields in local header of ",
                 e.stored_name());
            return E_BAD_STRUCTURE;
        }
        *field = get64(block + used);
        used += 8;
        v.zip64 = true;
    }
    return E_OK;
}

// Reads the data descriptor behind the entry's data: 24 bytes with 8-byte
// sizes when the entry has Zip64 fields, else 16.
int read_descriptor(std::FILE* f, const ArchiveEntry& e, LocalValues& v) {
    const bool wide = e.local_zip64 ||
                      (e.zip64_marked & (ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED)) != 0;
    uint64_t s = v.compressed != 0 && v.compressed != ZIP64_MARK ? v.compressed : e.compressed_size;
    uint64_t at = e.header_offset + LOCAL_HEADER_SIZE + e.name_length + e.local_extra_length + s;
    std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> d{};
    if (int r = seek_to(f, at)) return r;
    if (int r = read_exact(f, d.data(), wide ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE)) return r;
    if (get32(&d[descriptor_field::SIGNATURE]) != DESCRIPTOR_SIGNATURE) {
        warn("extended local header not found for ", e.stored_name());
        return E_BAD_STRUCTURE;
    }
    v.crc = get32(&d[descriptor_field::CRC]);
    v.compressed = wide ? get64(&d[8]) : get32(&d[8]);
    v.uncompressed = wide ? get64(&d[16]) : get32(&d[12]);
    v.zip64 = v.zip64 || wide;
    return E_OK;
}

// a + b, or UINT64_MAX where that does not fit.
uint64_t add_saturated(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Compares the local values with the central ones and takes the local ones
// into the entry.  Sizes with Zip64 fields on either side are compared as
// values; the rest byte by byte.
int compare_local_central(ArchiveEntry& e, const std::array<uint8_t, LOCAL_HEADER_SIZE>& h,
                          const LocalValues& v, const RunSettings& settings) {
    std::array<uint8_t, 22> local{};
    std::copy_n(&h[local_field::VERSION_NEEDED], local.size(), local.begin());
    put32(&local[10], v.crc);
    const bool zip64 = v.zip64 || e.zip64_marked != 0;
    bool sizes_differ = false;
    if (zip64) {
        sizes_differ = v.compressed != e.compressed_size || v.uncompressed != e.uncompressed_size;
    } else {
        put32(&local[14], static_cast<uint32_t>(v.compressed));
        put32(&local[18], static_cast<uint32_t>(v.uncompressed));
    }
    std::array<uint8_t, 22> central = central_check_bytes(e);
    if (zip64) {
        std::copy_n(&central[14], 8, &local[14]);
        // Writers that decide on Zip64 fields late give the two headers
        // different versions needed; the central one counts.
        if (get16(&local[0]) != e.version_needed &&
            std::max<uint16_t>(get16(&local[0]), e.version_needed) == VERSION_NEEDED_ZIP64)
            put16(&local[0], e.version_needed);
    }
    local[FLAGS_HIGH_BYTE] &= FLAGS_HIGH_MASK;
    central[FLAGS_HIGH_BYTE] &= FLAGS_HIGH_MASK;
    bool differ = sizes_differ;
    if (sizes_differ) warn("local and central headers differ in sizes for ", e.stored_name());
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] == central[i]) continue;
        if (!differ) warn("local and central headers differ for ", e.stored_name());
        differ = true;
        if (!settings.quiet) {
            char text[64];
            std::snprintf(text, sizeof text, " offset %u--local = %02x, central = %02x",
                          static_cast<unsigned>(i), local[i], central[i]);
            warn(text, "");
        }
    }
    if (differ && !settings.adjust_sfx) return E_BAD_STRUCTURE;

    e.version_needed = get16(&local[0]);
    e.compression_method = get16(&local[4]);
    e.dos_time = get32(&local[6]);
    e.crc = v.crc;
    if (!sizes_differ) {
        e.compressed_size = v.compressed;
        e.uncompressed_size = v.uncompressed;
    }
    e.selection = EntrySelection::copy;
    e.delete_on_move = 0;
    e.set_disk_name(e.stored_name());
    e.disk_name_from_archive = true;
    return E_OK;
}

}  // namespace

int check_local_header(std::FILE* f, uint64_t file_size, ArchiveEntry& e,
                       const RunSettings& settings, uint64_t& span_end) {
    if (int r = seek_to(f, e.header_offset)) return r;
    std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
    if (int r = read_exact(f, h.data(), 4)) return r;
    if (get32(&h[local_field::SIGNATURE]) != LOCAL_SIGNATURE) {
        warn("local header not found for ", e.stored_name());
        return E_BAD_STRUCTURE;
    }
    if (int r = read_exact(f, &h[4], LOCAL_HEADER_SIZE - 4)) return r;
    e.local_flags = get16(&h[local_field::FLAGS]);
    e.local_extra_length = get16(&h[local_field::EXTRA_LENGTH]);
    if (get16(&h[local_field::NAME_LENGTH]) != e.name_length) {
        warn("name lengths in local and central differ for ", e.stored_name());
        return E_BAD_STRUCTURE;
    }
    std::string local_name;
    if (int r = read_field(f, file_size, local_name, e.name_length)) return r;
    if (local_name != e.stored_name()) {
        warn("names in local and central differ for ", e.stored_name());
        return E_BAD_STRUCTURE;
    }
    if (e.local_extra_length != 0) {
        std::vector<uint8_t> extra;
        if (int r = read_field(f, file_size, extra, e.local_extra_length)) return r;
        e.set_local_extra(extra);
        if (e.local_extra() == e.central_extra()) e.extra_shared = true;
    }
    std::size_t block_size = 0;
    e.local_zip64 = find_zip64_block(e.local_extra(), e.local_extra_length, block_size) != nullptr;

    LocalValues v;
    v.crc = get32(&h[local_field::CRC]);
    v.compressed = get32(&h[local_field::COMPRESSED_SIZE]);
    v.uncompressed = get32(&h[local_field::UNCOMPRESSED_SIZE]);
    if (int r = resolve_local_zip64(e, v)) return r;
    if (e.local_flags & FLAG_DATA_DESCRIPTOR) {
        if (int r = read_descriptor(f, e, v)) return r;
    }
    if (int r = compare_local_central(e, h, v, settings)) return r;
    uint64_t data_start =
        e.header_offset + LOCAL_HEADER_SIZE + e.name_length + e.local_extra_length;
    span_end = add_saturated(data_start, e.compressed_size);
    if (e.local_flags & FLAG_DATA_DESCRIPTOR) {
        bool wide = e.local_zip64 ||
                    (e.zip64_marked & (ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED)) != 0;
        span_end = add_saturated(span_end, wide ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE);
    }
    return E_OK;
}

int check_distinct_offsets(const ArchiveState& archive_state) {
    std::vector<const ArchiveEntry*> by_offset;
    by_offset.reserve(archive_state.entry_list.size());
    for (const ArchiveEntry& e : archive_state.entry_list) by_offset.push_back(&e);
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const ArchiveEntry* a, const ArchiveEntry* b) {
                         return a->header_offset < b->header_offset;
                     });
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->header_offset == by_offset[i - 1]->header_offset) {
            warn("local header used by more than one entry: ", by_offset[i]->stored_name());
            return E_BAD_STRUCTURE;
        }
    }
    return E_OK;
}

namespace {

// The name of the entry whose local header is at `offset`.
std::string_view name_at(const ArchiveState& archive_state, uint64_t offset) {
    for (const ArchiveEntry& e : archive_state.entry_list)
        if (e.header_offset == offset) return e.stored_name();
    return {};
}

}  // namespace

int check_no_overlaps(const ArchiveState& archive_state,
                      std::vector<std::pair<uint64_t, uint64_t>> spans) {
    // Sorted in place, no index beside them: at a million entries an index
    // would weigh on the peak of the run.  The starts are distinct, so the
    // order is that of the starts alone; the names are looked up only for
    // the message.
    std::sort(spans.begin(), spans.end());
    std::size_t reaching = 0;  // the entry seen so far that ends last
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[reaching].second) {
            warn("entries overlap: " + shown_name(name_at(archive_state, spans[reaching].first)) +
                     " and ",
                 name_at(archive_state, spans[i].first));
            return E_BAD_STRUCTURE;
        }
        if (spans[i].second > spans[reaching].second) reaching = i;
    }
    return E_OK;
}

}  // namespace kuv
