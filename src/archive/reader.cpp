// Reading an existing archive.  The regular reader trusts the end record and
// the central directory (ZIP application note, "end of central directory
// record" and "central directory structure"), then checks every local header
// against its central header.  Nothing read from the file is trusted as a
// size or an offset before it has been checked against the file itself.
#include "archive/reader.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/extra_fields.h"
#include "archive/lookup.h"
#include "archive/record_layout.h"
#include "archive/recovery.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/unique_file.h"
#include "fs/retry_stream.h"
#include "fs/temp_files.h"

namespace kuv {

namespace {

// The end-record search reads the file backwards in blocks of this size.
constexpr std::size_t SEARCH_BLOCK = 4096;

// The code of a failed read or seek: a read error, or an archive that ends
// before the record does.
int read_failure(std::FILE* f) {
    return std::ferror(f) ? E_READ_FAILED : E_UNEXPECTED_END;
}

int seek_to(std::FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return read_failure(f);
    // A regular file can be positioned anywhere: a seek that fails is an
    // I/O error, not an archive that ends early.
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return E_READ_FAILED;
    return E_OK;
}

int read_exact(std::FILE* f, void* data, std::size_t size) {
    if (size == 0) return E_OK;
    return std::fread(data, 1, size, f) == size ? E_OK : read_failure(f);
}

// Reads `size` bytes into `text`, refusing a size beyond the end of the file
// before anything is allocated for it.
template <class Buffer>
int read_field(std::FILE* f, uint64_t file_size, Buffer& text, std::size_t size) {
    off_t here = ftello(f);
    if (here < 0) return E_READ_FAILED;  // the position of a regular file is always known
    if (static_cast<uint64_t>(here) + size > file_size) return E_UNEXPECTED_END;
    text.resize(size);
    return read_exact(f, text.data(), size);
}

int file_size_of(std::FILE* f, uint64_t& size) {
    struct stat st;
    if (fstat(stream_descriptor(f), &st) != 0) return E_READ_FAILED;
    size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return E_OK;
}

bool is_end_signature(const uint8_t* p) {
    return get32(p) == END_SIGNATURE;
}

// Finds the last occurrence of the end-record signature, reading blocks of
// 4096 bytes from the end of the file towards its head.  The first three
// bytes of the block examined before are kept behind each block, so that a
// signature straddling two blocks is found.  Sets `found` and `offset`.
int find_last_end_signature(std::FILE* f, uint64_t file_size, bool& found, uint64_t& offset) {
    std::vector<uint8_t> buffer(SEARCH_BLOCK + 3, 0);
    std::array<uint8_t, 3> carry{};  // zeros: nothing lies behind the end of the file
    found = false;
    uint64_t pos = file_size;
    while (pos > 0) {
        uint64_t start = pos >= SEARCH_BLOCK ? pos - SEARCH_BLOCK : 0;
        std::size_t length = static_cast<std::size_t>(pos - start);
        if (int r = seek_to(f, start)) return r;
        if (int r = read_exact(f, buffer.data(), length)) return r;
        std::copy(carry.begin(), carry.end(), buffer.begin() + static_cast<long>(length));
        for (std::size_t i = length; i-- > 0;) {
            if (is_end_signature(&buffer[i])) {
                found = true;
                offset = start + i;
                return E_OK;
            }
        }
        std::copy_n(buffer.begin(), 3, carry.begin());
        pos = start;
    }
    return E_OK;
}

// True when the end record `end` (at `at`) has its central directory right
// before it: a central header where its size says the directory starts, or
// no directory at all.  Behind a Zip64 locator the Zip64 reader checks.
bool directory_checks_out(std::FILE* f, uint64_t at, const uint8_t* end) {
    std::array<uint8_t, 4> sig{};
    if (at >= ZIP64_LOCATOR_SIZE && seek_to(f, at - ZIP64_LOCATOR_SIZE) == E_OK &&
        read_exact(f, sig.data(), sig.size()) == E_OK &&
        get32(sig.data()) == ZIP64_LOCATOR_SIGNATURE)
        return true;
    uint32_t size = get32(end + end_field::CENTRAL_SIZE);
    if (size == 0) return get16(end + end_field::ENTRIES_TOTAL) == 0;
    if (size > at) return false;
    return seek_to(f, at - size) == E_OK && read_exact(f, sig.data(), sig.size()) == E_OK &&
           get32(sig.data()) == CENTRAL_SIGNATURE;
}

// Finds the end record: among the records whose comment ends where the file
// does, the last one whose central directory checks out; failing that, the
// last end-record signature of the file.  A second record that also ends the
// file and whose directory checks out makes the archive ambiguous (one of
// them is planted in the other's comment, and an update would lose the
// entries of the other): E_BAD_STRUCTURE.
int find_end_record(std::FILE* f, uint64_t file_size, bool& found, uint64_t& offset,
                    const ArchiveState& archive_state) {
    constexpr uint64_t SPAN = END_RECORD_SIZE + 65535;
    uint64_t tail_start = file_size > SPAN ? file_size - SPAN : 0;
    std::vector<uint8_t> tail(static_cast<std::size_t>(file_size - tail_start));
    if (int r = seek_to(f, tail_start)) return r;
    if (int r = read_exact(f, tail.data(), tail.size())) return r;
    found = false;
    for (std::size_t i = tail.size() >= END_RECORD_SIZE ? tail.size() - END_RECORD_SIZE + 1 : 0;
         i-- > 0;) {
        const uint8_t* end = &tail[i];
        if (!is_end_signature(end) ||
            i + END_RECORD_SIZE + get16(end + end_field::COMMENT_LENGTH) != tail.size() ||
            !directory_checks_out(f, tail_start + i, end))
            continue;
        if (found) {
            warn("a second end record ends the archive, in the comment of the first: ",
                 archive_display(archive_state));
            return E_BAD_STRUCTURE;
        }
        found = true;
        offset = tail_start + i;
    }
    if (found) return E_OK;
    return find_last_end_signature(f, file_size, found, offset);
}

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
    const uint8_t* block = find_zip64_block(e.local_extra, e.local_extra_length, size);
    if (block == nullptr) return E_OK;
    std::size_t used = 0;
    for (uint64_t* field : {&v.uncompressed, &v.compressed}) {
        if (*field != ZIP64_MARK) continue;
        if (size - used < 8) {
            warn("Zip64 extra field too short for its marked fields in local header of ",
                 e.stored_name);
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
        warn("extended local header not found for ", e.stored_name);
        return E_BAD_STRUCTURE;
    }
    v.crc = get32(&d[descriptor_field::CRC]);
    v.compressed = wide ? get64(&d[8]) : get32(&d[8]);
    v.uncompressed = wide ? get64(&d[16]) : get32(&d[12]);
    v.zip64 = v.zip64 || wide;
    return E_OK;
}

int compare_local_central(ArchiveEntry& e, const std::array<uint8_t, LOCAL_HEADER_SIZE>& h,
                          const LocalValues& v, const RunSettings& settings);

// a + b, or UINT64_MAX where that does not fit.
uint64_t add_saturated(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Reads and checks the local header of one entry read from the central
// directory, and completes the entry from it.  Sets `span_end` to where the
// entry's bytes end: its data, and the descriptor behind them.
int check_local_header(std::FILE* f, uint64_t file_size, ArchiveEntry& e,
                       const RunSettings& settings, uint64_t& span_end) {
    if (int r = seek_to(f, e.header_offset)) return r;
    std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
    if (int r = read_exact(f, h.data(), 4)) return r;
    if (get32(&h[local_field::SIGNATURE]) != LOCAL_SIGNATURE) {
        warn("local header not found for ", e.stored_name);
        return E_BAD_STRUCTURE;
    }
    if (int r = read_exact(f, &h[4], LOCAL_HEADER_SIZE - 4)) return r;
    e.local_flags = get16(&h[local_field::FLAGS]);
    e.local_extra_length = get16(&h[local_field::EXTRA_LENGTH]);
    if (get16(&h[local_field::NAME_LENGTH]) != e.name_length) {
        warn("name lengths in local and central differ for ", e.stored_name);
        return E_BAD_STRUCTURE;
    }
    std::string local_name;
    if (int r = read_field(f, file_size, local_name, e.name_length)) return r;
    if (local_name != e.stored_name) {
        warn("names in local and central differ for ", e.stored_name);
        return E_BAD_STRUCTURE;
    }
    if (e.local_extra_length != 0) {
        if (int r = read_field(f, file_size, e.local_extra, e.local_extra_length)) return r;
        if (e.local_extra == e.central_extra) e.extra_shared = true;
    }
    std::size_t block_size = 0;
    e.local_zip64 = find_zip64_block(e.local_extra, e.local_extra_length, block_size) != nullptr;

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
    if (sizes_differ) warn("local and central headers differ in sizes for ", e.stored_name);
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] == central[i]) continue;
        if (!differ) warn("local and central headers differ for ", e.stored_name);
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
    e.display_name = e.stored_name;
    e.disk_name = e.display_name;
    e.disk_name_from_archive = true;
    return E_OK;
}

// Two entries whose data would be the same bytes cannot both be copied
// into a rewritten archive as distinct entries.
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
            warn("local header used by more than one entry: ", by_offset[i]->stored_name);
            return E_BAD_STRUCTURE;
        }
    }
    return E_OK;
}

// Entries whose bytes (local header, data, descriptor) overlap are one set
// of bytes read as several entries: copied into a new archive each would
// become a copy of its own, so that a small archive could turn into a huge
// one.  `spans` holds each entry's start and end, in list order.
int check_no_overlaps(const ArchiveState& archive_state,
                      std::vector<std::pair<uint64_t, uint64_t>> spans) {
    std::vector<const ArchiveEntry*> entries;
    for (const ArchiveEntry& e : archive_state.entry_list) entries.push_back(&e);
    std::vector<std::size_t> order(spans.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a].first < spans[b].first; });
    std::size_t reaching = 0;  // the entry seen so far that ends last
    for (std::size_t k = 1; k < order.size(); ++k) {
        std::size_t i = order[k];
        if (spans[i].first < spans[order[reaching]].second) {
            warn("entries overlap: " + shown_name(entries[order[reaching]]->stored_name) + " and ",
                 entries[i]->stored_name);
            return E_BAD_STRUCTURE;
        }
        if (spans[i].second > spans[order[reaching]].second) reaching = k;
    }
    return E_OK;
}

}  // namespace

std::string normalise_archive_name(std::string_view argument, bool adjust_sfx) {
    std::string name(argument);
    if (adjust_sfx) return name;
    std::size_t slash = name.rfind('/');
    std::string_view last =
        std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last.find('.') == std::string_view::npos) name += ".kuv";
    return name;
}

int read_archive(ArchiveState& archive_state, const RunSettings& settings,
                 const Messages& messages) {
    archive_state.entry_list.clear();
    archive_state.sorted_entries.clear();
    archive_state.preamble_length = 0;
    archive_state.central_offset = 0;
    archive_state.archive_comment.clear();
    archive_state.repair_lost_data = false;

    const auto& name = archive_state.name;
    if (!name || name->empty() || *name == "-") return E_OK;

    UniqueFile f(open_stream(name->c_str(), "rb"));
    if (!f) {
        if (errno == ENOENT) return E_OK;
        // Opening a FIFO blocks: an interrupt there is not a read failure.
        if (errno == EINTR) check_interrupt();
        return E_READ_FAILED;
    }
    struct stat st;
    if (fstat(stream_descriptor(f.get()), &st) != 0) return E_READ_FAILED;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return E_READ_FAILED;
    }

    int result = settings.fix_mode != 0 && !settings.adjust_sfx
                     ? recover_entries(f.get(), archive_state, settings, messages)
                     : read_central_directory(f.get(), archive_state, settings, messages);
    f.reset();
    // A read cut short by an interrupt (a FIFO or a slow device that a
    // signal woke) ends the run as that interrupt, not as a read failure.
    if (result == E_READ_FAILED) check_interrupt();
    if (entry_count(archive_state) != 0) {
        if (int r = build_sorted_entries(archive_state)) return r;
    }
    return result;
}

namespace {

// What the end record tells the reader.
struct EndRecord {
    uint64_t offset = 0;  // where the end record begins
    uint64_t entries_on_disk = 0;
    uint64_t central_size = 0;
    uint64_t stored_central_offset = 0;
    // Where the central directory ends: the Zip64 end record when there is
    // one, else the end record.
    uint64_t directory_end = 0;
    bool zip64 = false;
};

// Reads the Zip64 end record a locator right before the end record points
// at, and takes its count, size and offset where the end record holds
// markers.  `end` holds the end record's fixed part.  A locator that points
// outside the file, a record that is not there, or values that disagree with
// the end record are damage: E_BAD_STRUCTURE with the reason.
int read_zip64_end(std::FILE* f, const uint8_t* end, EndRecord& record,
                   const ArchiveState& archive_state) {
    std::array<uint8_t, ZIP64_LOCATOR_SIZE> locator{};
    if (record.offset < ZIP64_LOCATOR_SIZE) return E_OK;
    const uint64_t locator_pos = record.offset - ZIP64_LOCATOR_SIZE;
    if (int r = seek_to(f, locator_pos)) return r;
    if (int r = read_exact(f, locator.data(), locator.size())) return r;
    if (get32(locator.data()) != ZIP64_LOCATOR_SIGNATURE) return E_OK;
    auto damaged = [&archive_state](const char* why) {
        warn(std::string("damaged Zip64 end record (") + why + "): ",
             archive_display(archive_state));
        return E_BAD_STRUCTURE;
    };
    if (get32(&locator[4]) != 0 || get32(&locator[16]) > 1)
        return damaged("archive split over several disks");
    uint64_t at = get64(&locator[8]);
    if (at > locator_pos || locator_pos - at < ZIP64_END_SIZE)
        return damaged("locator points outside the archive");
    std::array<uint8_t, ZIP64_END_SIZE> z{};
    if (int r = seek_to(f, at)) return r;
    if (int r = read_exact(f, z.data(), z.size())) return r;
    if (get32(z.data()) != ZIP64_END_SIGNATURE) {
        // Offsets that do not count a preamble: the record of fixed size
        // right before the locator.
        at = locator_pos - ZIP64_END_SIZE;
        if (int r = seek_to(f, at)) return r;
        if (int r = read_exact(f, z.data(), z.size())) return r;
        if (get32(z.data()) != ZIP64_END_SIGNATURE || get64(&z[4]) != ZIP64_END_SIZE - 12)
            return damaged("not where the locator says");
    }
    if (get64(&z[4]) < ZIP64_END_SIZE - 12 || get64(&z[4]) > locator_pos - at - 12)
        return damaged("its size does not fit before the locator");
    if (get32(&z[16]) != 0 || get32(&z[20]) != 0)
        return damaged("archive split over several disks");
    const uint64_t count = get64(&z[32]);
    const uint64_t size = get64(&z[40]);
    const uint64_t offset = get64(&z[48]);
    const uint16_t classic_count = get16(end + end_field::ENTRIES_TOTAL);
    if (get64(&z[24]) != count) return damaged("its two entry counts differ");
    if (classic_count != ZIP64_MARK16 && classic_count != count)
        return damaged("entry counts disagree with the end record");
    const uint32_t classic_size = get32(end + end_field::CENTRAL_SIZE);
    const uint32_t classic_offset = get32(end + end_field::CENTRAL_OFFSET);
    if ((classic_size != ZIP64_MARK && classic_size != size) ||
        (classic_offset != ZIP64_MARK && classic_offset != offset))
        return damaged("central directory disagrees with the end record");
    if (size > at) return damaged("central directory larger than the archive");
    record.entries_on_disk = count;
    record.central_size = size;
    record.stored_central_offset = offset;
    record.directory_end = at;
    record.zip64 = true;
    return E_OK;
}

// Finds and reads the end record, the archive comment and the Zip64 end
// record when a locator stands before the end record.  Sets the preamble length to the end
// record's offset.  Returns E_OK, E_BAD_STRUCTURE or a read error.
int read_end_record(std::FILE* f, uint64_t file_size, EndRecord& record,
                    ArchiveState& archive_state) {
    bool found = false;
    uint64_t& end_offset = record.offset;
    if (int r = find_end_record(f, file_size, found, end_offset, archive_state)) return r;
    if (!found) {
        warn("missing end signature--probably not a kuv file (did you", "");
        warn("remember to use binary mode when you transferred it?)", "");
        return E_BAD_STRUCTURE;
    }
    archive_state.preamble_length = end_offset;

    std::array<uint8_t, END_RECORD_SIZE> end{};
    if (int r = seek_to(f, end_offset + 4)) return r;
    if (int r = read_exact(f, &end[4], END_RECORD_SIZE - 4)) return r;
    record.entries_on_disk = get16(&end[end_field::ENTRIES_ON_DISK]);
    if (get16(&end[end_field::THIS_DISK]) != 0 || get16(&end[end_field::CENTRAL_DISK]) != 0 ||
        record.entries_on_disk != get16(&end[end_field::ENTRIES_TOTAL])) {
        warn("multiple disk information ignored", "");
    }
    uint16_t comment_length = get16(&end[end_field::COMMENT_LENGTH]);
    if (comment_length != 0) {
        if (int r = read_field(f, file_size, archive_state.archive_comment, comment_length)) {
            archive_state.archive_comment.clear();
            return r;
        }
    }
    record.central_size = get32(&end[end_field::CENTRAL_SIZE]);
    record.stored_central_offset = get32(&end[end_field::CENTRAL_OFFSET]);
    record.directory_end = end_offset;
    return read_zip64_end(f, end.data(), record, archive_state);
}

// The fixed fields of a central header into a new entry.
ArchiveEntry entry_from_central_header(const std::array<uint8_t, CENTRAL_HEADER_SIZE>& h) {
    ArchiveEntry e;
    e.version_made_by = get16(&h[central_field::VERSION_MADE_BY]);
    e.version_needed = get16(&h[central_field::VERSION_NEEDED]);
    e.flags = get16(&h[central_field::FLAGS]);
    e.compression_method = get16(&h[central_field::METHOD]);
    e.dos_time = get32(&h[central_field::DOS_TIME]);
    e.crc = get32(&h[central_field::CRC]);
    e.compressed_size = get32(&h[central_field::COMPRESSED_SIZE]);
    e.uncompressed_size = get32(&h[central_field::UNCOMPRESSED_SIZE]);
    e.name_length = get16(&h[central_field::NAME_LENGTH]);
    e.central_extra_length = get16(&h[central_field::EXTRA_LENGTH]);
    e.comment_length = get16(&h[central_field::COMMENT_LENGTH]);
    e.disk_start = get16(&h[central_field::DISK_START]);
    e.internal_attributes = get16(&h[central_field::INTERNAL_ATTRIBUTES]);
    e.external_attributes = get32(&h[central_field::EXTERNAL_ATTRIBUTES]);
    e.dos_only = (e.version_made_by >> 8) == 0 ? 1 : 0;
    return e;
}

// Takes the values of the central header fields that hold the Zip64 marker
// from the Zip64 block of the central extra field: uncompressed size,
// compressed size, local header offset, disk number, each there only when
// marked, in that order.  Records which were marked.  A marked field without
// a block, or a block too short for the marked fields, is damage.
int resolve_central_zip64(ArchiveEntry& e, uint32_t stored_offset, uint64_t& offset) {
    offset = stored_offset;
    uint64_t* fields[] = {&e.uncompressed_size, &e.compressed_size, &offset};
    const uint8_t bits[] = {ZIP64_MARKED_UNCOMPRESSED, ZIP64_MARKED_COMPRESSED,
                            ZIP64_MARKED_OFFSET};
    e.zip64_marked = 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (*fields[i] == ZIP64_MARK) e.zip64_marked |= bits[i];
    if (e.disk_start == ZIP64_MARK16) e.zip64_marked |= ZIP64_MARKED_DISK;
    if (e.zip64_marked == 0) return E_OK;
    std::size_t size = 0;
    const uint8_t* block = find_zip64_block(e.central_extra, e.central_extra_length, size);
    std::size_t needed = 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (e.zip64_marked & bits[i]) needed += 8;
    if (e.zip64_marked & ZIP64_MARKED_DISK) needed += 4;
    if (block == nullptr || size < needed) {
        warn(block == nullptr ? "Zip64 marker without a Zip64 extra field for "
                              : "Zip64 extra field too short for its marked fields in ",
             e.stored_name);
        return E_BAD_STRUCTURE;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(e.zip64_marked & bits[i])) continue;
        *fields[i] = get64(block + used);
        used += 8;
    }
    if ((e.zip64_marked & ZIP64_MARKED_DISK) && get32(block + used) == 0) e.disk_start = 0;
    return E_OK;
}

// Walks the central directory from `central_offset` (the stream stands
// there) into the entry list.  `adjustment` moves every local header offset
// (-A).  Returns E_OK, E_BAD_STRUCTURE or a read error.
int read_central_headers(std::FILE* f, uint64_t file_size, const EndRecord& end,
                         int64_t central_offset, int64_t adjustment, ArchiveState& archive_state,
                         const RunSettings& settings) {
    const uint64_t end_offset = end.directory_end;
    auto& list = archive_state.entry_list;
    std::array<uint8_t, CENTRAL_HEADER_SIZE> h{};
    // Where the header being read starts.  Every header must end where the
    // end record begins at the latest: one that runs on would take bytes of
    // the end record (or beyond) for its name, extra field or comment.
    uint64_t header_start = static_cast<uint64_t>(central_offset);
    if (int r = read_exact(f, h.data(), 4)) return r;
    while (get32(h.data()) == CENTRAL_SIGNATURE) {
        check_interrupt();
        if (list.size() >= MAX_ENTRIES && !end.zip64) {
            warn("more than 65535 entries in ", archive_display(archive_state));
            return E_BAD_STRUCTURE;
        }
        if (int r = read_exact(f, &h[4], CENTRAL_HEADER_SIZE - 4)) return r;
        ArchiveEntry e = entry_from_central_header(h);

        if (e.name_length == 0) {
            warn("zero-length name for entry #", std::to_string(list.size() + 1));
            return E_BAD_STRUCTURE;
        }
        if (int r = read_field(f, file_size, e.stored_name, e.name_length)) return r;
        if (int r = read_field(f, file_size, e.central_extra, e.central_extra_length)) return r;
        if (int r = read_field(f, file_size, e.comment, e.comment_length)) return r;
        uint64_t stored_offset = 0;
        if (int r =
                resolve_central_zip64(e, get32(&h[central_field::HEADER_OFFSET]), stored_offset))
            return r;
        if (stored_offset > static_cast<uint64_t>(INT64_MAX)) {
            warn("local header offset out of range for ", e.stored_name);
            return E_BAD_STRUCTURE;
        }
        int64_t header_offset = static_cast<int64_t>(stored_offset) + adjustment;
        header_start += CENTRAL_HEADER_SIZE + uint64_t{e.name_length} + e.central_extra_length +
                        e.comment_length;
        if (header_start > end_offset) {
            warn("central directory runs into the end record: ", archive_display(archive_state));
            return E_BAD_STRUCTURE;
        }
        if (header_offset < 0 || static_cast<uint64_t>(header_offset) >= end_offset) {
            if (settings.adjust_sfx) {
                // The adjusted offset points outside the archive.
                warn("local header not found for ", e.stored_name);
                return E_BAD_STRUCTURE;
            }
        }
        e.header_offset = static_cast<uint64_t>(header_offset);
        if (e.header_offset < archive_state.preamble_length)
            archive_state.preamble_length = e.header_offset;
        list.push_back(std::move(e));
        if (int r = read_exact(f, h.data(), 4)) return r;
    }

    // An end record that counts more entries than the walk found belongs to
    // a directory this reader did not see: the archive is not empty.
    if (list.size() < end.entries_on_disk) {
        warn("central directory has fewer entries than the end record: ",
             archive_display(archive_state));
        return E_BAD_STRUCTURE;
    }
    return E_OK;
}

// True when a local header of `name` starts at `offset`.
bool local_header_of(std::FILE* f, uint64_t offset, const std::string& name) {
    std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
    if (seek_to(f, offset) != E_OK || read_exact(f, h.data(), h.size()) != E_OK) return false;
    if (get32(h.data()) != LOCAL_SIGNATURE || get16(&h[local_field::NAME_LENGTH]) != name.size())
        return false;
    std::string local(name.size(), '\0');
    return read_exact(f, local.data(), local.size()) == E_OK && local == name;
}

// Offsets short by a constant: something was put in front of the archive
// without adjusting them (a stub, a JMOD header).  Other readers take the
// shift from where the directory really starts against where the end record
// says it does; it counts when the first central header then points at its
// local header, and not before.  Moves every offset by it (as -A does for
// the rewritten archive) and says so.
void take_uncounted_preamble(std::FILE* f, const EndRecord& end, int64_t central_offset,
                             ArchiveState& archive_state) {
    auto& list = archive_state.entry_list;
    int64_t shift = central_offset - static_cast<int64_t>(end.stored_central_offset);
    if (list.empty() || shift == 0) return;
    const ArchiveEntry& first = list.front();
    if (local_header_of(f, first.header_offset, first.stored_name)) return;
    int64_t moved = static_cast<int64_t>(first.header_offset) + shift;
    if (moved < 0 || !local_header_of(f, static_cast<uint64_t>(moved), first.stored_name)) return;
    uint64_t lowest = end.offset;
    for (ArchiveEntry& e : list) {
        int64_t offset = static_cast<int64_t>(e.header_offset) + shift;
        if (offset < 0 || static_cast<uint64_t>(offset) >= end.offset) return;  // leave them all
    }
    for (ArchiveEntry& e : list) {
        e.header_offset = static_cast<uint64_t>(static_cast<int64_t>(e.header_offset) + shift);
        lowest = std::min(lowest, e.header_offset);
    }
    archive_state.preamble_length = lowest;
    warn("offsets do not count a preamble of " + std::to_string(shift) + " bytes, read shifted: ",
         archive_display(archive_state));
}

}  // namespace

int read_central_directory(std::FILE* f, ArchiveState& archive_state, const RunSettings& settings,
                           const Messages& messages) {
    uint64_t file_size = 0;
    if (int r = file_size_of(f, file_size)) return r;
    EndRecord end;
    if (int r = read_end_record(f, file_size, end, archive_state)) return r;

    // The directory ends where the end record begins; its recorded offset is
    // used only to tell how far the whole archive has moved (-A).
    int64_t central_offset = end.central_size > end.directory_end
                                 ? -1
                                 : static_cast<int64_t>(end.directory_end - end.central_size);
    int64_t adjustment =
        settings.adjust_sfx ? central_offset - static_cast<int64_t>(end.stored_central_offset) : 0;
    if (central_offset < 0) {
        errno = EINVAL;
        std::fprintf(stderr, "fseek: %s\n", std::strerror(errno));
        return E_BAD_STRUCTURE;
    }
    if (fseeko(f, static_cast<off_t>(central_offset), SEEK_SET) != 0) return E_READ_FAILED;
    archive_state.central_offset = static_cast<uint64_t>(central_offset);
    if (int r = read_central_headers(f, file_size, end, central_offset, adjustment, archive_state,
                                     settings))
        return r;
    if (!settings.adjust_sfx) take_uncounted_preamble(f, end, central_offset, archive_state);
    if (int r = check_distinct_offsets(archive_state)) return r;

    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(archive_state.entry_list.size());
    for (ArchiveEntry& e : archive_state.entry_list) {
        check_interrupt();
        uint64_t span_end = 0;
        if (int r = check_local_header(f, file_size, e, settings, span_end)) return r;
        spans.emplace_back(e.header_offset, span_end);
        if (settings.verbose) report_entry_oddities(e, messages);
    }
    if (int r = check_no_overlaps(archive_state, std::move(spans))) return r;

    if (archive_state.preamble_length != 0 && !settings.quiet) {
        std::fprintf(messages.stream, "%s: %s a preamble of %lu bytes\n",
                     shown_name(archive_display(archive_state)).c_str(),
                     settings.adjust_sfx ? "adjusting offsets for" : "found",
                     static_cast<unsigned long>(archive_state.preamble_length));
    }
    return E_OK;
}

void report_entry_oddities(const ArchiveEntry& z, const Messages& messages) {
    char text[128];
    auto report = [&] { warn(text, z.display_name); };
    unsigned host = z.version_made_by >> 8;
    unsigned made = z.version_made_by & 0xFF;
    if (host >= 19) {
        std::snprintf(text, sizeof text,
                      "made by version %d.%d on system type %d: ", static_cast<int>(made / 10),
                      static_cast<int>(made % 10), static_cast<int>(host));
        report();
    }
    if (z.version_needed != 10 && z.version_needed != 11 && z.version_needed != 20) {
        unsigned needed = z.version_needed & 0xFF;
        std::snprintf(text, sizeof text,
                      "needs vurt %d.%d on system type %d: ", static_cast<int>(needed / 10),
                      static_cast<int>(needed % 10), static_cast<int>(z.version_needed >> 8));
        report();
    }
    if (z.flags != z.local_flags) {
        std::snprintf(text, sizeof text, "local flags = 0x%04x, central = 0x%04x: ",
                      static_cast<unsigned>(z.local_flags), static_cast<unsigned>(z.flags));
        report();
    } else if (z.flags & 0xFFF0 & ~FLAG_UTF8) {  // bit 11 (UTF-8 names) is usual
        std::snprintf(text, sizeof text,
                      "undefined bits used in flags = 0x%04x: ", static_cast<unsigned>(z.flags));
        report();
    }
    if (z.compression_method > 8) {
        std::snprintf(text, sizeof text, "unknown compression method %u: ",
                      static_cast<unsigned>(z.compression_method));
        report();
    }
    if (z.disk_start != 0) {
        std::snprintf(text, sizeof text,
                      "starts on disk %u: ", static_cast<unsigned>(z.disk_start));
        report();
    }
    if (z.internal_attributes > 2) {
        std::snprintf(text, sizeof text, "unknown internal attributes = 0x%04x: ",
                      static_cast<unsigned>(z.internal_attributes));
        report();
    }
    if (z.local_extra_length != 0 || z.central_extra_length != 0) {
        if (z.local_extra_length != 0 && z.central_extra_length != 0 && !z.extra_shared) {
            std::snprintf(
                text, sizeof text, "local extra (%ld bytes) != central extra (%ld bytes): ",
                static_cast<long>(z.local_extra_length), static_cast<long>(z.central_extra_length));
            if (!messages.quiet) {
                std::fflush(messages.stream);
                std::fprintf(stderr, "\tkuv info: %s%s\n", text,
                             shown_name(z.display_name).c_str());
            }
        } else if (!messages.quiet) {
            long length = z.local_extra_length != 0 ? z.local_extra_length : z.central_extra_length;
            const char* which = z.local_extra_length != 0 && z.central_extra_length != 0 ? ""
                                : z.local_extra_length != 0                              ? "local "
                                                            : "central ";
            std::fflush(messages.stream);
            std::fprintf(stderr, "kuv info: %s has %ld bytes of %sextra data\n",
                         shown_name(z.display_name).c_str(), length, which);
        }
    }
}

}  // namespace kuv
