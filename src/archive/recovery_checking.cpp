// The walk of -FF: every entry's data are examined to find where they end,
// anything that cannot be used is walked past, and an intact central
// directory names the headers the walk did not see.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "archive/data_check.h"
#include "archive/record_layout.h"
#include "archive/recovery_scan.h"
#include "common/errors.h"

namespace kuv::recovery {

namespace {

constexpr uint16_t FLAG_DEFLATE_OPTIONS = 0x0006;

// True when [start, end) shares a byte with an entry kept by -FF.
bool overlaps_kept(const Scan& s, uint64_t start, uint64_t end) {
    auto after = s.kept.upper_bound(start);
    if (after != s.kept.end() && after->first < end) return true;
    return after != s.kept.begin() && std::prev(after)->second > start;
}

void report_size(const Scan& s, const ArchiveEntry& e, uint64_t recorded, uint64_t actual) {
    std::fprintf(s.options.stream, " compressed size %ld, actual size %ld for %s\n",
                 static_cast<long>(recorded), static_cast<long>(actual),
                 shown_name(e.display_name()).c_str());
}

DataLayout layout_of(const Scan& s, ArchiveEntry& e,
                     const std::array<uint8_t, LOCAL_HEADER_SIZE>& h) {
    DataLayout layout;
    layout.data_start = data_start_of(e);
    layout.descriptor = (e.local_flags & FLAG_DATA_DESCRIPTOR) != 0;
    layout.header = CheckValues{e.crc, e.compressed_size, e.uncompressed_size};
    layout.header_sizes_known = header_sizes_known(h, e);
    const KnownEntry* k = known_entry(s.central, s.p, e.stored_name());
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
    e.set_repair_data_offset(layout.data_start);
    if (e.local_zip64) {
        std::vector<uint8_t> extra = e.local_extra().copy();
        strip_zip64_block(extra);
        e.local_extra_length = static_cast<uint16_t>(extra.size());
        e.set_extra_fields(extra, extra);
        e.central_extra_length = e.local_extra_length;
        e.extra_shared = true;
        e.local_zip64 = false;
    }
}

// An entry cut short keeps what survives, stored.
bool salvage_entry(Scan& s, ArchiveEntry& e, const DataLayout& layout, const CheckValues& v) {
    s.lost = true;
    if (v.uncompressed == 0) {
        warn("entry cut short, nothing of it survives: ", e.display_name());
        return false;
    }
    rebuild_entry(e, layout, CheckValues{v.crc, v.uncompressed, v.uncompressed}, 0);
    e.repair_inflate = e.compression_method != METHOD_STORE;
    e.compression_method = METHOD_STORE;
    e.local_flags = e.flags = static_cast<uint16_t>(e.local_flags & ~FLAG_DEFLATE_OPTIONS);
    if (e.version_needed == VERSION_NEEDED_DEFLATE) e.version_needed = VERSION_NEEDED_STORE;
    warn("entry cut short, kept its first " + std::to_string(v.uncompressed) + " bytes: ",
         e.display_name());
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
            warn("entry not checked (its method or encryption): ", e.display_name());
            [[fallthrough]];
        case DataVerdict::verified:
            rebuild_entry(e, layout, f.found, f.descriptor);
            return true;
        case DataVerdict::cut:
            return salvage_entry(s, e, layout, f.found);
        case DataVerdict::failed:
            break;
    }
    warn(std::string("entry left out, ") + f.reason + ": ", e.display_name());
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
bool plausible_name(std::string_view name, int fix_mode) {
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
    std::vector<uint8_t> extra(e.local_extra_length);
    if (!s.in.read_exact(extra.data(), extra.size())) return false;
    e.set_extra_fields(extra, extra);
    e.set_stored_name(name);
    e.set_disk_name(name);
    e.disk_name_from_archive = true;
    e.name_length = static_cast<uint16_t>(name.size());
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
    if (!plausible_name(e.stored_name(), s.options.fix_mode) && !mend_name_from_central(s, e)) {
        go_to_next_header(s, at + 4, false);  // a garbled header
        return false;
    }
    return true;
}

}  // namespace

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
        uint64_t real = 0;
        if (s.central.real_offset(k.offset, real)) starts.push_back(real);
    }
    for (const auto& [start, end] : s.kept) starts.push_back(start);
    if (sig == CENTRAL_SIGNATURE) starts.push_back(p);
    std::sort(starts.begin(), starts.end());
    for (const KnownEntry& k : s.central.entries) {
        uint64_t real = 0;
        if (!s.central.real_offset(k.offset, real) || real < preamble || s.visited.count(real) ||
            overlaps_kept(s, real, real + 1))
            continue;
        s.p = real;
        s.sig = LOCAL_SIGNATURE;
        s.visited.insert(s.p);
        ArchiveEntry e;
        std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
        if (read_local_header(s, e, h) != HeaderRead::whole || e.stored_name() != k.name) continue;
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

}  // namespace kuv::recovery
