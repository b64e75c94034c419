// The recovery scan's use of a surviving central directory: the entries an
// intact end record points at, or the headers the walk ended at, and what
// they know of the entries the walk found.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "archive/recovery_scan.h"

namespace kuv::recovery {

namespace {

constexpr std::size_t END_SEARCH_SPAN = END_RECORD_SIZE + 65535;

// Takes the values of the fields a central header marks from its Zip64
// block: uncompressed size, compressed size, offset, each there when marked.
// A block too short leaves the rest marked (such an entry matches nothing).
void resolve_known_zip64(KnownEntry& k) {
    std::size_t size = 0;
    const uint8_t* block = find_zip64_block(k.extra, k.extra.size(), size);
    if (block == nullptr) return;
    std::size_t used = 0;
    for (uint64_t* field : {&k.values.uncompressed, &k.values.compressed, &k.offset}) {
        if (*field != ZIP64_MARK) continue;
        if (size - used < 8) return;
        *field = get64(block + used);
        used += 8;
    }
}

// Reads central headers one after the other from `at` while they are whole.
void read_central_headers(ScanInput& in, uint64_t at, std::vector<KnownEntry>& out) {
    std::array<uint8_t, CENTRAL_HEADER_SIZE> h{};
    in.seek(at);
    while (in.read_exact(h.data(), h.size()) && get32(h.data()) == CENTRAL_SIGNATURE) {
        KnownEntry k;
        k.offset = get32(&h[central_field::HEADER_OFFSET]);
        k.values =
            CheckValues{get32(&h[central_field::CRC]), get32(&h[central_field::COMPRESSED_SIZE]),
                        get32(&h[central_field::UNCOMPRESSED_SIZE])};
        k.version_made_by = get16(&h[central_field::VERSION_MADE_BY]);
        k.flags = get16(&h[central_field::FLAGS]);
        k.method = get16(&h[central_field::METHOD]);
        k.internal_attributes = get16(&h[central_field::INTERNAL_ATTRIBUTES]);
        k.external_attributes = get32(&h[central_field::EXTERNAL_ATTRIBUTES]);
        k.name.resize(get16(&h[central_field::NAME_LENGTH]));
        k.extra.resize(get16(&h[central_field::EXTRA_LENGTH]));
        k.comment.resize(get16(&h[central_field::COMMENT_LENGTH]));
        if (!in.read_exact(reinterpret_cast<uint8_t*>(k.name.data()), k.name.size()) ||
            !in.read_exact(k.extra.data(), k.extra.size()) ||
            !in.read_exact(reinterpret_cast<uint8_t*>(k.comment.data()), k.comment.size()))
            return;  // cut inside this header
        resolve_known_zip64(k);
        out.push_back(std::move(k));
    }
}

}  // namespace

// Finds an end record that ends the file exactly (its comment reaching the
// last byte) and reads the central directory it points at.
void read_intact_end(ScanInput& in, CentralDirectory& central) {
    uint64_t size = in.file_size();
    if (size < END_RECORD_SIZE) return;
    uint64_t from = size - std::min<uint64_t>(size, END_SEARCH_SPAN);
    std::vector<uint8_t> tail(static_cast<std::size_t>(size - from));
    in.seek(from);
    if (!in.read_exact(tail.data(), tail.size())) return;
    for (std::size_t i = tail.size() - END_RECORD_SIZE + 1; i-- > 0;) {
        const uint8_t* e = &tail[i];
        uint16_t comment_length = get16(e + end_field::COMMENT_LENGTH);
        if (get32(e) != END_SIGNATURE || i + END_RECORD_SIZE + comment_length != tail.size())
            continue;
        uint64_t end_offset = from + i;
        uint64_t central_size = get32(e + end_field::CENTRAL_SIZE);
        uint64_t recorded_start = get32(e + end_field::CENTRAL_OFFSET);
        // A Zip64 end record right in front of its locator holds the values
        // (the end record may hold markers); the directory ends where it
        // begins.
        std::array<uint8_t, ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE> z{};
        if (end_offset >= z.size()) {
            in.seek(end_offset - z.size());
            if (in.read_exact(z.data(), z.size()) &&
                get32(&z[ZIP64_END_SIZE]) == ZIP64_LOCATOR_SIGNATURE &&
                get32(z.data()) == ZIP64_END_SIGNATURE) {
                central_size = get64(&z[40]);
                recorded_start = get64(&z[48]);
                end_offset -= z.size();
            }
        }
        if (central_size > end_offset) return;
        uint64_t start = end_offset - central_size;
        // A recorded start no file can have gives no shift to go by.
        int64_t shift = 0;
        if (__builtin_sub_overflow(static_cast<int64_t>(start),
                                   static_cast<int64_t>(recorded_start), &shift)) {
            return;
        }
        central.end_intact = true;
        central.comment.assign(reinterpret_cast<const char*>(e) + END_RECORD_SIZE, comment_length);
        central.shift = shift;
        read_central_headers(in, start, central.entries);
        return;
    }
}

void index_central(CentralDirectory& central) {
    central.by_offset.clear();
    for (std::size_t i = 0; i < central.entries.size(); ++i) {
        uint64_t real = 0;
        if (central.real_offset(central.entries[i].offset, real))
            central.by_offset.emplace(real, i);
    }
}

// Without an intact end record, the headers the walk ended at: their offsets
// are taken as short by what the first of them is short by.
void read_central_at_walk_end(Scan& s) {
    if (s.central.end_intact || s.sig != CENTRAL_SIGNATURE) return;
    read_central_headers(s.in, s.p, s.central.entries);
    if (s.central.entries.empty()) return;
    const KnownEntry& first = s.central.entries.front();
    for (const ArchiveEntry& e : s.list) {
        if (e.stored_name() == first.name) {
            int64_t shift = 0;
            if (!__builtin_sub_overflow(static_cast<int64_t>(e.header_offset),
                                        static_cast<int64_t>(first.offset), &shift)) {
                s.central.shift = shift;
            }
            break;
        }
    }
    index_central(s.central);
}

// The central header for the local header at `offset`, when it names `name`.
const KnownEntry* known_entry(const CentralDirectory& central, uint64_t offset,
                              std::string_view name) {
    auto it = central.by_offset.find(offset);
    if (it == central.by_offset.end()) return nullptr;
    const KnownEntry& k = central.entries[it->second];
    return k.name == name ? &k : nullptr;
}

// Drops the Zip64 block of an extra field (the repaired entry records its
// sizes itself).
void strip_zip64_block(std::vector<uint8_t>& extra) {
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        std::size_t block = 4 + std::size_t{get16(&extra[pos + 2])};
        if (pos + block > extra.size()) break;
        if (get16(&extra[pos]) == EXTRA_ZIP64) {
            extra.erase(extra.begin() + static_cast<long>(pos),
                        extra.begin() + static_cast<long>(pos + block));
            continue;
        }
        pos += block;
    }
}

// Takes what the central directory knows of every entry whose central
// header agrees with it: same place, name, CRC and sizes.
void take_central_knowledge(Scan& s) {
    for (ArchiveEntry& e : s.list) {
        const KnownEntry* k = known_entry(s.central, e.header_offset, e.stored_name());
        if (!k || k->values != CheckValues{e.crc, e.compressed_size, e.uncompressed_size}) continue;
        e.version_made_by = k->version_made_by;
        e.dos_only = (k->version_made_by >> 8) == 0 ? 1 : 0;
        e.internal_attributes = k->internal_attributes;
        e.external_attributes = k->external_attributes;
        e.set_comment(k->comment);
        e.comment_length = static_cast<uint16_t>(k->comment.size());
        std::vector<uint8_t> extra = k->extra;
        strip_zip64_block(extra);
        if (extra != e.local_extra()) {
            e.set_central_extra(extra);
            e.central_extra_length = static_cast<uint16_t>(e.central_extra().size());
            e.extra_shared = false;
        }
        // What the central header holds is kept as it is, -k or not: only
        // the entries the scan makes up from local headers alone take the
        // MS-DOS form of -k.
    }
}

}  // namespace kuv::recovery
