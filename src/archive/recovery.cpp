// The recovery scan of -F and -FF.  The central directory is not trusted to
// find the entries: the file is walked from the front, one local header
// after the other.  -F steps over each entry's data by the compressed size
// its local header records; -FF finds where the data end from the data
// themselves (see archive/data_check.h) and walks past whatever it cannot
// use.  The walk is complete when it reaches a central header; anywhere
// else the archive counts as truncated at that point.
//
// Every entry kept has passed its check (CRC and both sizes), or is of a
// method that cannot be checked here.  An entry cut short by the end of the
// file keeps, with -FF, the bytes that survive, rewritten stored; an entry
// that fails its check is left out.  Either way the run is told that data
// were lost.  What a surviving central header knows of an entry it agrees
// with (version made by, attributes, comment) is kept, and so is the archive
// comment of an intact end record.
//
// The position is kept in 64 bits by counting the bytes walked over; a
// position past the end of the file is simply where the next read fails,
// so a bogus size can only end the walk, never wrap it.
#include "archive/recovery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/data_check.h"
#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "fs/file_times.h"

namespace kuv {

namespace {

constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DEFLATE_OPTIONS = 0x0006;
constexpr std::size_t END_SEARCH_SPAN = END_RECORD_SIZE + 65535;

// The settings the scan reads, taken once.
struct RecoveryOptions {
    int fix_mode = 0;
    bool quiet = false;
    bool dos_names = false;
    std::string archive;
    std::FILE* stream = stdout;  // progress messages
};

// What a surviving central header says of one entry.
struct KnownEntry {
    uint64_t offset = 0;  // as recorded
    std::string name;
    CheckValues values;
    uint16_t version_made_by = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    std::vector<uint8_t> extra;
    std::string comment;
};

struct CentralDirectory {
    std::vector<KnownEntry> entries;
    std::unordered_map<uint64_t, std::size_t> by_offset;  // real offset -> index
    int64_t shift = 0;                                    // real offset - recorded offset
    bool end_intact = false;
    std::string comment;
};

struct Scan {
    Scan(std::FILE* f, std::list<ArchiveEntry>& l) : in(f), list(l) {}
    ScanInput in;
    std::list<ArchiveEntry>& list;
    RecoveryOptions options;
    uint32_t attributes = 0;
    CentralDirectory central;
    uint64_t p = 0;    // the offset of the signature in `sig`
    uint32_t sig = 0;  // the signature where the walk stands
    bool lost = false;
    std::unordered_set<uint64_t> visited;  // local headers the -FF walk read
    // -FF: the bytes of every entry kept, header to end of data (start ->
    // end), so that no byte is kept twice as parts of different entries.
    std::map<uint64_t, uint64_t> kept;
};

// True when [start, end) shares a byte with an entry kept by -FF.
bool overlaps_kept(const Scan& s, uint64_t start, uint64_t end) {
    auto after = s.kept.upper_bound(start);
    if (after != s.kept.end() && after->first < end) return true;
    return after != s.kept.begin() && std::prev(after)->second > start;
}

uint32_t read_signature_at(ScanInput& in, uint64_t at) {
    std::array<uint8_t, 4> b{};
    in.seek(at);
    return in.read_exact(b.data(), b.size()) ? get32(b.data()) : 0;
}

// ------------------------------------------------------------ central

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
        central.end_intact = true;
        central.comment.assign(reinterpret_cast<const char*>(e) + END_RECORD_SIZE, comment_length);
        uint64_t start = end_offset - central_size;
        central.shift = static_cast<int64_t>(start) - static_cast<int64_t>(recorded_start);
        read_central_headers(in, start, central.entries);
        return;
    }
}

void index_central(CentralDirectory& central) {
    central.by_offset.clear();
    for (std::size_t i = 0; i < central.entries.size(); ++i) {
        int64_t real = static_cast<int64_t>(central.entries[i].offset) + central.shift;
        if (real >= 0) central.by_offset.emplace(static_cast<uint64_t>(real), i);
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
        if (e.stored_name == first.name) {
            s.central.shift =
                static_cast<int64_t>(e.header_offset) - static_cast<int64_t>(first.offset);
            break;
        }
    }
    index_central(s.central);
}

// The central header for the local header at `offset`, when it names `name`.
const KnownEntry* known_entry(const CentralDirectory& central, uint64_t offset,
                              const std::string& name) {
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
        const KnownEntry* k = known_entry(s.central, e.header_offset, e.stored_name);
        if (!k || k->values != CheckValues{e.crc, e.compressed_size, e.uncompressed_size}) continue;
        e.version_made_by = k->version_made_by;
        e.dos_only = (k->version_made_by >> 8) == 0 ? 1 : 0;
        e.internal_attributes = k->internal_attributes;
        e.external_attributes = k->external_attributes;
        e.comment = k->comment;
        e.comment_length = static_cast<uint16_t>(k->comment.size());
        std::vector<uint8_t> extra = k->extra;
        strip_zip64_block(extra);
        if (extra != e.local_extra) {
            e.central_extra = std::move(extra);
            e.central_extra_length = static_cast<uint16_t>(e.central_extra.size());
            e.extra_shared = false;
        }
        // What the central header holds is kept as it is, -k or not: only
        // the entries the scan makes up from local headers alone take the
        // MS-DOS form of -k.
    }
}

// ------------------------------------------------------------ local headers

enum class HeaderRead { whole, cut, zero_name };

// Takes the sizes a local header marks from its Zip64 block (uncompressed
// size, then compressed size), and notes the block: a descriptor behind the
// data then has 8-byte sizes.  A block too short leaves the marker, which
// no data match.
void resolve_local_zip64(ArchiveEntry& e) {
    std::size_t size = 0;
    const uint8_t* block = find_zip64_block(e.local_extra, e.local_extra_length, size);
    e.local_zip64 = block != nullptr;
    if (block == nullptr) return;
    std::size_t used = 0;
    for (uint64_t* field : {&e.uncompressed_size, &e.compressed_size}) {
        if (*field != ZIP64_MARK) continue;
        if (size - used < 8) return;
        *field = get64(block + used);
        used += 8;
    }
}

// True when the local header (its fixed part `h`) gives the sizes itself:
// neither marks them for a Zip64 block nor leaves them to a descriptor behind
// one.  -FF then checks the data against the central header and the data
// themselves instead.
bool header_sizes_known(const std::array<uint8_t, LOCAL_HEADER_SIZE>& h, const ArchiveEntry& e) {
    if ((e.local_flags & FLAG_DATA_DESCRIPTOR) && e.local_zip64) return false;
    return get32(&h[local_field::COMPRESSED_SIZE]) != ZIP64_MARK &&
           get32(&h[local_field::UNCOMPRESSED_SIZE]) != ZIP64_MARK;
}

// True when every size the local header marks was found in its Zip64 block.
bool marked_sizes_resolved(const ArchiveEntry& e) {
    return e.compressed_size != ZIP64_MARK && e.uncompressed_size != ZIP64_MARK;
}

// Reads the local header whose signature stands at s.p into `e`.  `e` gets
// the header's fields and the values a new entry of the scan carries.
HeaderRead read_local_header(Scan& s, ArchiveEntry& e, std::array<uint8_t, LOCAL_HEADER_SIZE>& h) {
    put32(h.data(), s.sig);
    s.in.seek(s.p + 4);
    if (!s.in.read_exact(&h[4], LOCAL_HEADER_SIZE - 4)) return HeaderRead::cut;
    e.version_needed = get16(&h[local_field::VERSION_NEEDED]);
    e.local_flags = e.flags = get16(&h[local_field::FLAGS]);
    e.compression_method = get16(&h[local_field::METHOD]);
    e.dos_time = get32(&h[local_field::DOS_TIME]);
    e.crc = get32(&h[local_field::CRC]);
    e.compressed_size = get32(&h[local_field::COMPRESSED_SIZE]);
    e.uncompressed_size = get32(&h[local_field::UNCOMPRESSED_SIZE]);
    e.name_length = get16(&h[local_field::NAME_LENGTH]);
    e.local_extra_length = e.central_extra_length = get16(&h[local_field::EXTRA_LENGTH]);
    e.version_made_by = s.options.dos_names ? VERSION_MADE_BY_DOS_NAMES : VERSION_MADE_BY;
    e.dos_only = s.options.dos_names ? 1 : 0;
    e.comment_length = e.disk_start = e.internal_attributes = 0;
    e.external_attributes = s.attributes;
    e.header_offset = s.p;
    if (e.name_length == 0) return HeaderRead::zero_name;
    // Name and extra field are at most 64 KiB each; a read that runs out
    // of file fails before anything larger could be asked for.
    e.stored_name.resize(e.name_length);
    if (!s.in.read_exact(reinterpret_cast<uint8_t*>(e.stored_name.data()), e.name_length))
        return HeaderRead::cut;
    if (e.local_extra_length != 0) {
        e.local_extra.resize(e.local_extra_length);
        if (!s.in.read_exact(e.local_extra.data(), e.local_extra_length)) return HeaderRead::cut;
        e.central_extra = e.local_extra;
        e.extra_shared = true;
    }
    e.display_name = e.stored_name;
    e.disk_name = e.display_name;
    e.disk_name_from_archive = true;
    resolve_local_zip64(e);
    return HeaderRead::whole;
}

uint64_t data_start_of(const ArchiveEntry& e) {
    return e.header_offset + LOCAL_HEADER_SIZE + e.name_length + e.local_extra_length;
}

void announce(const Scan& s, const ArchiveEntry& e) {
    if (!s.options.quiet)
        std::fprintf(s.options.stream, "kuv: reading %s\n", shown_name(e.display_name).c_str());
}

void report_size(const Scan& s, const ArchiveEntry& e, uint64_t recorded, uint64_t actual) {
    std::fprintf(s.options.stream, " compressed size %ld, actual size %ld for %s\n",
                 static_cast<long>(recorded), static_cast<long>(actual),
                 shown_name(e.display_name).c_str());
}

// ------------------------------------------------------------ -F

// -F: the data of an entry with a descriptor end where the descriptor says.
int find_descriptor_trusting(Scan& s, ArchiveEntry& z, uint64_t data_start) {
    // Behind a local Zip64 block the descriptor has 8-byte sizes.
    const std::size_t length = z.local_zip64 ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE;
    auto compressed_of = [&](const uint8_t* d) -> uint64_t {
        return z.local_zip64 ? get64(d + 8) : get32(d + 8);
    };
    std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> d{};
    uint64_t s_size = z.compressed_size;
    uint64_t end = data_start + s_size;
    if (s_size == 0) {
        // The data's length is unknown: the descriptor found by search
        // must record exactly the distance walked to it.
        uint64_t q = data_start;
        bool found = false;
        s.in.seek(q);
        while (!found) {
            uint32_t sig = search_signature(s.in, q, {DESCRIPTOR_SIGNATURE});
            if (sig == 0) break;
            std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> w{};
            s.in.seek(q);
            if (!s.in.read_exact(w.data(), length)) break;
            found = q == data_start + compressed_of(w.data());
            if (found) d = w;
            s.in.seek(++q);
        }
        if (!found) {
            if (s.in.failed()) return s.in.failure();
            warn("bad extended local header for ", z.display_name);
            return E_BAD_STRUCTURE;
        }
        s_size = compressed_of(d.data());
        end = data_start + s_size;
    } else {
        s.in.seek(end);
        if (!s.in.read_exact(d.data(), length) ||
            get32(&d[descriptor_field::SIGNATURE]) != DESCRIPTOR_SIGNATURE) {
            if (s.in.failed()) return s.in.failure();
            warn("extended local header not found for ", z.display_name);
            return E_BAD_STRUCTURE;
        }
    }
    // A writer that learnt only at the end that the sizes need 64 bits gives
    // a 24-byte descriptor behind a header without a Zip64 block: taken when
    // a header follows it and none follows the 16-byte reading.
    bool wide = z.local_zip64;
    if (!wide) {
        auto header_at = [&](uint64_t at) {
            uint32_t sig = read_signature_at(s.in, at);
            return sig == LOCAL_SIGNATURE || sig == CENTRAL_SIGNATURE || sig == END_SIGNATURE;
        };
        if (!header_at(end + DESCRIPTOR_SIZE)) {
            s.in.seek(end);
            wide = s.in.read_exact(d.data(), ZIP64_DESCRIPTOR_SIZE) &&
                   get64(&d[zip64_descriptor_field::COMPRESSED_SIZE]) == s_size &&
                   header_at(end + ZIP64_DESCRIPTOR_SIZE);
        }
        if (s.in.failed()) return s.in.failure();
    }
    z.crc = get32(&d[descriptor_field::CRC]);
    z.compressed_size = s_size;
    z.uncompressed_size = wide ? get64(&d[zip64_descriptor_field::UNCOMPRESSED_SIZE])
                               : get32(&d[descriptor_field::UNCOMPRESSED_SIZE]);
    s.p = end + (wide ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE);
    return E_OK;
}

// -F: the walk that trusts every recorded size.
int walk_trusting_sizes(Scan& s) {
    while (s.sig == LOCAL_SIGNATURE) {
        check_interrupt();
        ArchiveEntry e;
        std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
        HeaderRead r = read_local_header(s, e, h);
        if (r == HeaderRead::cut && s.in.position() < s.p + LOCAL_HEADER_SIZE) {
            if (s.in.failed()) return s.in.failure();
            break;  // the archive ends inside the fixed part of this header
        }
        if (r == HeaderRead::zero_name) {
            warn("zero-length name for entry #", std::to_string(s.list.size() + 1));
            return E_BAD_STRUCTURE;
        }
        if (r == HeaderRead::cut) return s.in.failure();
        if (!(e.local_flags & FLAG_DATA_DESCRIPTOR) && !marked_sizes_resolved(e)) {
            warn("Zip64 extra field too short for its marked fields in local header of ",
                 e.display_name);
            return E_BAD_STRUCTURE;
        }
        announce(s, e);
        uint64_t data_start = data_start_of(e);
        ArchiveEntry& z = s.list.emplace_back(std::move(e));
        if (z.local_flags & FLAG_DATA_DESCRIPTOR) {
            if (int rc = find_descriptor_trusting(s, z, data_start)) return rc;
        } else {
            s.p = data_start + z.compressed_size;
        }
        s.sig = read_signature_at(s.in, s.p);
        if (s.in.failed()) return s.in.failure();
    }
    return E_OK;
}

// -F: every entry whose data lie in the file must pass its check; one that
// does not is left out.  Entries cut short stay as the walk found them.
void check_trusted_entries(Scan& s) {
    for (auto it = s.list.begin(); it != s.list.end();) {
        check_interrupt();
        DataLayout layout;
        layout.data_start = data_start_of(*it);
        layout.method = it->compression_method;
        layout.encrypted = (it->local_flags & FLAG_ENCRYPTED) != 0;
        layout.header = CheckValues{it->crc, it->compressed_size, it->uncompressed_size};
        DataFinding f = check_recorded_data(s.in, layout);
        if (f.verdict == DataVerdict::failed) {
            warn(std::string("entry left out, ") + f.reason + ": ", it->display_name);
            s.lost = true;
            it = s.list.erase(it);
            continue;
        }
        if (f.verdict == DataVerdict::unchecked)
            warn("entry not checked (its method or encryption): ", it->display_name);
        ++it;
    }
}

// ------------------------------------------------------------ -FF

DataLayout layout_of(const Scan& s, ArchiveEntry& e,
                     const std::array<uint8_t, LOCAL_HEADER_SIZE>& h) {
    DataLayout layout;
    layout.data_start = data_start_of(e);
    layout.descriptor = (e.local_flags & FLAG_DATA_DESCRIPTOR) != 0;
    layout.header = CheckValues{e.crc, e.compressed_size, e.uncompressed_size};
    layout.header_sizes_known = header_sizes_known(h, e);
    const KnownEntry* k = known_entry(s.central, s.p, e.stored_name);
    if (k) {
        layout.central = k->values;
        // A method this program cannot check, where the central header
        // names one it can, or encryption that the central header does not
        // know of: the local header is the damaged one of the two.
        if (!is_known_method(e.compression_method) && is_known_method(k->method)) {
            e.compression_method = k->method;
        }
        if (!(k->flags & FLAG_ENCRYPTED))
            e.local_flags = e.flags = static_cast<uint16_t>(e.local_flags & ~FLAG_ENCRYPTED);
    }
    layout.method = e.compression_method;
    layout.encrypted = (e.local_flags & FLAG_ENCRYPTED) != 0;
    return layout;
}

// Makes `e` the entry its checked data give, written afresh by the copy:
// the data's own CRC and sizes in the local header, and a descriptor only
// where a 16-byte one records them (the copy writes it afresh).  The old
// Zip64 block goes; the copy gives the header one where the sizes need it.
void rebuild_entry(ArchiveEntry& e, const DataLayout& layout, const CheckValues& v,
                   std::size_t descriptor) {
    e.crc = v.crc;
    e.compressed_size = v.compressed;
    e.uncompressed_size = v.uncompressed;
    if (descriptor != DESCRIPTOR_SIZE)
        e.local_flags = e.flags = static_cast<uint16_t>(e.local_flags & ~FLAG_DATA_DESCRIPTOR);
    e.repair_data_offset = layout.data_start;
    if (e.local_zip64) {
        strip_zip64_block(e.local_extra);
        e.local_extra_length = static_cast<uint16_t>(e.local_extra.size());
        e.central_extra = e.local_extra;
        e.central_extra_length = e.local_extra_length;
        e.extra_shared = true;
        e.local_zip64 = false;
    }
}

// An entry cut short keeps what survives, stored.
bool salvage_entry(Scan& s, ArchiveEntry& e, const DataLayout& layout, const CheckValues& v) {
    s.lost = true;
    if (v.uncompressed == 0) {
        warn("entry cut short, nothing of it survives: ", e.display_name);
        return false;
    }
    rebuild_entry(e, layout, CheckValues{v.crc, v.uncompressed, v.uncompressed}, 0);
    e.repair_inflate = e.compression_method != METHOD_STORE;
    e.compression_method = METHOD_STORE;
    e.local_flags = e.flags = static_cast<uint16_t>(e.local_flags & ~FLAG_DEFLATE_OPTIONS);
    if (e.version_needed == VERSION_NEEDED_DEFLATE) e.version_needed = VERSION_NEEDED_STORE;
    warn("entry cut short, kept its first " + std::to_string(v.uncompressed) + " bytes: ",
         e.display_name);
    return true;
}

// Keeps, salvages or leaves out the entry as its data's finding says.
// True when it is kept.
bool settle_entry(Scan& s, ArchiveEntry& e, const DataLayout& layout, const DataFinding& f) {
    bool measured = !layout.descriptor && layout.header_sizes_known &&
                    f.verdict != DataVerdict::failed &&
                    f.found.compressed != layout.header.compressed;
    if (measured) report_size(s, e, layout.header.compressed, f.found.compressed);
    switch (f.verdict) {
        case DataVerdict::unchecked:
            warn("entry not checked (its method or encryption): ", e.display_name);
            [[fallthrough]];
        case DataVerdict::verified:
            rebuild_entry(e, layout, f.found, f.descriptor);
            return true;
        case DataVerdict::cut:
            return salvage_entry(s, e, layout, f.found);
        case DataVerdict::failed:
            break;
    }
    warn(std::string("entry left out, ") + f.reason + ": ", e.display_name);
    s.lost = true;
    return false;
}

// Moves the walk to the header at `from`, or past a stretch of damaged
// bytes to the next one (said unless `quietly`).  The walk stops at an end
// record or at the end of the file.
void go_to_next_header(Scan& s, uint64_t from, bool quietly) {
    s.p = from;
    s.sig = read_signature_at(s.in, from);
    if (s.sig == LOCAL_SIGNATURE || s.sig == CENTRAL_SIGNATURE || s.sig == END_SIGNATURE) return;
    s.in.seek(from);
    s.sig = search_signature(s.in, s.p, {LOCAL_SIGNATURE, CENTRAL_SIGNATURE, END_SIGNATURE});
    if (!quietly && s.p > from) {
        warn("passed over " + std::to_string(s.p - from) + " damaged bytes at offset " +
                 std::to_string(from) + " in ",
             s.options.archive);
        s.lost = true;
    }
}

// A name a writer could have written: no control characters (a NUL only
// with -FFF, which cuts names there).  A damaged name length takes in the
// extra field or data bytes, which this catches.
bool plausible_name(const std::string& name, int fix_mode) {
    return std::none_of(name.begin(), name.end(), [fix_mode](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 && !(b == 0 && fix_mode >= 3);
    });
}

// A local header whose name length was damaged: where the central header
// for this place names the entry and its name stands behind the fixed part,
// takes that name and reads the extra field behind it again.
bool mend_name_from_central(Scan& s, ArchiveEntry& e) {
    auto it = s.central.by_offset.find(s.p);
    if (it == s.central.by_offset.end()) return false;
    const std::string& name = s.central.entries[it->second].name;
    std::string local(name.size(), '\0');
    s.in.seek(s.p + LOCAL_HEADER_SIZE);
    if (name.empty() || !s.in.read_exact(reinterpret_cast<uint8_t*>(local.data()), local.size()) ||
        local != name)
        return false;
    e.local_extra.resize(e.local_extra_length);
    if (!s.in.read_exact(e.local_extra.data(), e.local_extra.size())) return false;
    e.stored_name = e.display_name = e.disk_name = name;
    e.disk_name_from_archive = true;
    e.name_length = static_cast<uint16_t>(name.size());
    e.central_extra = e.local_extra;
    e.extra_shared = true;
    return true;
}

// -FF: reads the local header at s.p.  True when `e` can be used; false
// when the walk has moved on past the header (s.sig 0 when nothing follows).
bool take_local_header(Scan& s, ArchiveEntry& e, std::array<uint8_t, LOCAL_HEADER_SIZE>& h) {
    HeaderRead r = read_local_header(s, e, h);
    uint64_t at = s.p;
    if (r == HeaderRead::cut && !mend_name_from_central(s, e)) {
        // Cut by the end of the file, or a length that runs past it.
        s.lost = true;
        go_to_next_header(s, at + 4, true);
        if (s.sig == LOCAL_SIGNATURE || s.sig == CENTRAL_SIGNATURE)
            warn("passed over " + std::to_string(s.p - at) + " damaged bytes at offset " +
                     std::to_string(at) + " in ",
                 s.options.archive);
        return false;
    }
    if (r == HeaderRead::zero_name) {
        warn("zero-length name for entry #", std::to_string(s.list.size() + 1));
        s.lost = true;
        go_to_next_header(s, at + 4, true);
        return false;
    }
    if (!plausible_name(e.stored_name, s.options.fix_mode) && !mend_name_from_central(s, e)) {
        go_to_next_header(s, at + 4, false);  // a garbled header
        return false;
    }
    return true;
}

// -FF: the walk that checks the data of every entry and goes on past
// anything it cannot use.
int walk_checking_data(Scan& s) {
    while (s.sig == LOCAL_SIGNATURE) {
        check_interrupt();
        ArchiveEntry e;
        std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
        s.visited.insert(s.p);
        bool usable = take_local_header(s, e, h);
        if (s.in.failed()) return s.in.failure();
        if (!usable) continue;
        announce(s, e);
        DataLayout layout = layout_of(s, e, h);
        DataFinding f = examine_entry_data(s.in, layout);
        if (s.in.failed()) return s.in.failure();
        uint64_t header = s.p;
        if (settle_entry(s, e, layout, f)) {
            s.kept.emplace(header, std::max(f.resume, header + 1));
            s.list.push_back(std::move(e));
        }
        bool damaged = f.verdict == DataVerdict::failed;
        go_to_next_header(s, f.resume != 0 ? f.resume : header + 4, damaged);
    }
    return E_OK;
}

// -FF with an intact central directory: an entry whose local header the
// walk passed over (its signature damaged) is read at the place its central
// header records, and kept when its name is there and its data pass the
// check.  Places inside the preamble are left to it, and so are places
// inside an entry already kept: the central directory may name a header
// that lies inside another entry's data (entries built to overlap), and
// their bytes are kept once.
//
// The data of such an entry end before the next place the central directory
// records (or the next entry kept, or the directory itself): the check reads
// no further, so that every byte is examined for one entry at most however
// many headers the directory names (an entry whose data would run on is
// not whole, and is left out).
void recover_passed_over(Scan& s, uint64_t preamble) {
    if (!s.central.end_intact) return;
    uint64_t p = s.p;
    uint32_t sig = s.sig;
    std::vector<uint64_t> starts;
    for (const KnownEntry& k : s.central.entries) {
        int64_t real = static_cast<int64_t>(k.offset) + s.central.shift;
        if (real >= 0) starts.push_back(static_cast<uint64_t>(real));
    }
    for (const auto& [start, end] : s.kept) starts.push_back(start);
    if (sig == CENTRAL_SIGNATURE) starts.push_back(p);
    std::sort(starts.begin(), starts.end());
    for (const KnownEntry& k : s.central.entries) {
        int64_t real = static_cast<int64_t>(k.offset) + s.central.shift;
        if (real < static_cast<int64_t>(preamble) || s.visited.count(static_cast<uint64_t>(real)) ||
            overlaps_kept(s, static_cast<uint64_t>(real), static_cast<uint64_t>(real) + 1))
            continue;
        s.p = static_cast<uint64_t>(real);
        s.sig = LOCAL_SIGNATURE;
        s.visited.insert(s.p);
        ArchiveEntry e;
        std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
        if (read_local_header(s, e, h) != HeaderRead::whole || e.stored_name != k.name) continue;
        announce(s, e);
        DataLayout layout = layout_of(s, e, h);
        auto next = std::upper_bound(starts.begin(), starts.end(), s.p);
        s.in.end_at(next != starts.end() ? *next : UINT64_MAX);
        DataFinding f = examine_entry_data(s.in, layout);
        s.in.end_at(UINT64_MAX);
        bool whole = f.verdict == DataVerdict::verified || f.verdict == DataVerdict::unchecked;
        uint64_t end = std::max(f.resume, s.p + 1);
        if (!whole || overlaps_kept(s, s.p, end) || !settle_entry(s, e, layout, f)) continue;
        s.kept.emplace(s.p, end);
        auto at = std::find_if(s.list.begin(), s.list.end(), [&](const ArchiveEntry& x) {
            return x.header_offset > e.header_offset;
        });
        s.list.insert(at, std::move(e));
    }
    s.p = p;
    s.sig = sig;
}

// ------------------------------------------------------------ the end

void report_end_of_walk(const Scan& s) {
    if (s.sig != CENTRAL_SIGNATURE && !s.options.quiet) {
        std::fprintf(s.options.stream, "kuv warning: %s %s truncated.\n",
                     shown_name(s.options.archive).c_str(),
                     s.options.fix_mode >= 2 ? "has been" : "would be");
        if (s.options.fix_mode == 1) {
            std::fprintf(s.options.stream,
                         "Retry with option -qF to truncate, with -FF to attempt full recovery\n");
            fatal_error(E_BAD_STRUCTURE);
        }
    }
}

RecoveryOptions options_of(const ArchiveState& archive_state, const RunSettings& settings,
                           const Messages& messages) {
    RecoveryOptions o;
    o.fix_mode = settings.fix_mode;
    o.quiet = settings.quiet != 0;
    o.dos_names = settings.dos_names != 0;
    if (archive_state.name) o.archive = *archive_state.name;
    o.stream = messages.stream;
    return o;
}

}  // namespace

int recover_entries(std::FILE* f, ArchiveState& archive_state, const RunSettings& settings,
                    const Messages& messages) {
    Scan s(f, archive_state.entry_list);
    s.options = options_of(archive_state, settings, messages);
    if (!s.options.archive.empty())
        (void)query_file(s.options.archive, &s.attributes, nullptr, nullptr);
    if (s.options.dos_names) s.attributes &= 0xFF;
    if (s.options.fix_mode >= 2) {
        read_intact_end(s.in, s.central);
        index_central(s.central);
    }

    s.in.seek(0);
    s.sig = search_signature(s.in, s.p, {LOCAL_SIGNATURE, END_SIGNATURE});
    if (s.in.failed()) return s.in.failure();
    archive_state.preamble_length = s.p;

    int r = s.options.fix_mode >= 2 ? walk_checking_data(s) : walk_trusting_sizes(s);
    if (r != E_OK) return r;
    if (s.options.fix_mode == 1) check_trusted_entries(s);
    if (s.options.fix_mode >= 2) recover_passed_over(s, archive_state.preamble_length);
    if (s.in.failed()) return s.in.failure();
    report_end_of_walk(s);

    if (s.options.fix_mode == 1) {
        read_intact_end(s.in, s.central);
        index_central(s.central);
    }
    read_central_at_walk_end(s);
    take_central_knowledge(s);
    if (s.central.end_intact) archive_state.archive_comment = s.central.comment;
    archive_state.repair_lost_data = s.lost;

    archive_state.central_offset = s.p;
    if (archive_state.preamble_length != 0 && !s.options.quiet) {
        std::fprintf(s.options.stream, "%s: adjusting offsets for a preamble of %llu bytes\n",
                     shown_name(s.options.archive).c_str(),
                     static_cast<unsigned long long>(archive_state.preamble_length));
    }
    return E_OK;
}

}  // namespace kuv
