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

#include <array>
#include <cstdio>
#include <string>

#include "archive/data_check.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "archive/recovery_scan.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "fs/file_times.h"

namespace kuv {

namespace recovery {

namespace {

// Takes the sizes a local header marks from its Zip64 block (uncompressed
// size, then compressed size), and notes the block: a descriptor behind the
// data then has 8-byte sizes.  A block too short leaves the marker, which
// no data match.
void resolve_local_zip64(ArchiveEntry& e) {
    std::size_t size = 0;
    const uint8_t* block = find_zip64_block(e.local_extra(), e.local_extra_length, size);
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

uint32_t read_signature_at(ScanInput& in, uint64_t at) {
    std::array<uint8_t, 4> b{};
    in.seek(at);
    return in.read_exact(b.data(), b.size()) ? get32(b.data()) : 0;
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
    std::string name(e.name_length, '\0');
    if (!s.in.read_exact(reinterpret_cast<uint8_t*>(name.data()), e.name_length))
        return HeaderRead::cut;
    e.set_stored_name(name);
    if (e.local_extra_length != 0) {
        std::vector<uint8_t> extra(e.local_extra_length);
        if (!s.in.read_exact(extra.data(), e.local_extra_length)) return HeaderRead::cut;
        e.set_extra_fields(extra, extra);
        e.extra_shared = true;
    }
    e.disk_name_from_archive = true;
    resolve_local_zip64(e);
    return HeaderRead::whole;
}

uint64_t data_start_of(const ArchiveEntry& e) {
    return e.header_offset + LOCAL_HEADER_SIZE + e.name_length + e.local_extra_length;
}

void announce(const Scan& s, const ArchiveEntry& e) {
    if (!s.options.quiet)
        std::fprintf(s.options.stream, "kuv: reading %s\n", shown_name(e.display_name()).c_str());
}

}  // namespace recovery

int recover_entries(std::FILE* f, ArchiveState& archive_state, const RunSettings& settings,
                    const Messages& messages) {
    using namespace recovery;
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
