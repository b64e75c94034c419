// Reading an existing archive.  The regular reader trusts the end record
// (archive/end_record.h) and the central directory (ZIP application note,
// "central directory structure"), then checks every local header against its
// central header (archive/local_check.h).  Nothing read from the file is
// trusted as a size or an offset before it has been checked against the file
// itself.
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

#include "archive/end_record.h"
#include "archive/extra_fields.h"
#include "archive/local_check.h"
#include "archive/lookup.h"
#include "archive/read_stream.h"
#include "archive/record_layout.h"
#include "archive/recovery.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/unique_file.h"
#include "fs/retry_stream.h"
#include "fs/temp_files.h"

namespace kuv {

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
    const uint8_t* block = find_zip64_block(e.central_extra(), e.central_extra_length, size);
    std::size_t needed = 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (e.zip64_marked & bits[i]) needed += 8;
    if (e.zip64_marked & ZIP64_MARKED_DISK) needed += 4;
    if (block == nullptr || size < needed) {
        warn(block == nullptr ? "Zip64 marker without a Zip64 extra field for "
                              : "Zip64 extra field too short for its marked fields in ",
             e.stored_name());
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
    // The name and extra field as read, before they go into the entry.
    std::string name;
    std::vector<uint8_t> extra;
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
        if (int r = read_field(f, file_size, name, e.name_length)) return r;
        if (int r = read_field(f, file_size, extra, e.central_extra_length)) return r;
        e.set_stored_name(name);
        e.set_central_extra(extra);
        if (e.comment_length != 0) {
            std::string comment;
            if (int r = read_field(f, file_size, comment, e.comment_length)) return r;
            e.set_comment(std::move(comment));
        }
        uint64_t stored_offset = 0;
        if (int r =
                resolve_central_zip64(e, get32(&h[central_field::HEADER_OFFSET]), stored_offset))
            return r;
        if (stored_offset > static_cast<uint64_t>(INT64_MAX)) {
            warn("local header offset out of range for ", e.stored_name());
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
                warn("local header not found for ", e.stored_name());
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
bool local_header_of(std::FILE* f, uint64_t offset, std::string_view name) {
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
    if (local_header_of(f, first.header_offset, first.stored_name())) return;
    int64_t moved = static_cast<int64_t>(first.header_offset) + shift;
    if (moved < 0 || !local_header_of(f, static_cast<uint64_t>(moved), first.stored_name())) return;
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
    auto report = [&] { warn(text, z.display_name()); };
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
                             shown_name(z.display_name()).c_str());
            }
        } else if (!messages.quiet) {
            long length = z.local_extra_length != 0 ? z.local_extra_length : z.central_extra_length;
            const char* which = z.local_extra_length != 0 && z.central_extra_length != 0 ? ""
                                : z.local_extra_length != 0                              ? "local "
                                                            : "central ";
            std::fflush(messages.stream);
            std::fprintf(stderr, "kuv info: %s has %ld bytes of %sextra data\n",
                         shown_name(z.display_name()).c_str(), length, which);
        }
    }
}

}  // namespace kuv
