// Writing one new entry: the input examined, the header fields filled from
// it, the data written behind a local header (one true at once when the data
// is all in hand, else one made true after the data: rewritten in place on
// a seekable output, followed by a data descriptor on one that cannot
// seek), a read failure taken back, and the statistics line.  Where the data
// is made, here or on a worker, is the EntryData's business.
#include "driver/compress_entry.h"

#include <sys/types.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "archive/entry_header.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "fs/file_times.h"
#include "fs/names.h"

namespace kuv {

namespace {

// The engine's findings for deflated data: the flag bits of its level, and
// text or binary.
void take_made_fields(ArchiveEntry& entry, const EntryFacts& facts, const MadeData& made) {
    if (facts.method != METHOD_DEFLATE) return;
    entry.flags = static_cast<uint16_t>(entry.flags | made.flag_bits);
    entry.internal_attributes = made.internal_attributes;
}

[[noreturn]] void output_failure() {
    fatal_error(E_WRITE_FAILED, "unexpected error on kuv file");
}

}  // namespace

int savings_percent(uint64_t total, uint64_t compressed) {
    if (total >= 0x1000000) {
        // Units of 256, rounded: keeps 200 * total far inside 64 bits.
        total = (total >> 8) + ((total & 0xFF) >= 128 ? 1 : 0);
        compressed = (compressed >> 8) + ((compressed & 0xFF) >= 128 ? 1 : 0);
    }
    if (total <= compressed) return 0;
    return static_cast<int>(((200 * (total - compressed)) / total + 1) / 2);
}

EntryWriter::EntryWriter(const EntryContext& context, OutputArchive& output,
                         const Messages& messages, bool& open_failed, ThreadBudget* parse_threads)
    : context_(context),
      output_(output),
      messages_(messages),
      open_failed_(open_failed),
      maker_(context, parse_threads) {}

int EntryWriter::compress_entry(ArchiveEntry& entry, std::FILE* out, WorkerEntry* worker) {
    if (worker != nullptr) {
        WorkerData data(*worker, context_);
        return write_entry(entry, out, data);
    }
    DirectData data(maker_);
    return write_entry(entry, out, data);
}

int EntryWriter::write_entry(ArchiveEntry& entry, std::FILE* out, EntryData& data) {
    EntryFacts facts;
    if (int r = data.examine(entry, facts); r != E_OK) return r;
    // The entry as it came, to give back when its input fails part way.
    const ArchiveEntry as_before = entry;
    fill_new_header(context_, entry, facts);
    // Data all in hand goes behind a header that is true at once (and one
    // that failed leaves nothing to take back); other data behind a header
    // made true after it.
    bool in_hand = false;
    if (int r = data.hold(facts, in_hand); r != E_OK) return r;
    ArchiveSink sink(out, context_);
    off_t data_start = -1;
    if (!in_hand || !data.made().reader.failed()) {
        int r = in_hand ? write_closed_header(entry, out, facts, data.made())
                        : write_open_header(entry, out, data_start);
        if (r != E_OK) return r;
        if (r = data.write(sink); r != E_OK) return r;
    }
    const MadeData& made = data.made();
    take_made_fields(entry, facts, made);
    if (facts.method == METHOD_DEFLATE && entry.internal_attributes == 0 &&
        context_.settings.eol_mode != EolMode::none) {
        warn("-l used on binary file", "");
    }
    // Never a part of a file stored as if it were all of it.
    if (made.reader.failed()) return give_back(entry, as_before, out, made.reader, !in_hand);
    if (in_hand) {
        if (sink.written() != made.compressed) internal_error("incorrect compressed size");
        output_.advance(sink.written());
    } else if (int r = complete_headers(entry, out, facts, made, data_start); r != E_OK) {
        return r;
    }
    return end_entry(entry, made);
}

// Writes the local header at the output's offset and advances it.  Sets
// `data_start` to the stream position of the data on a seekable output (-1
// otherwise).  Returns E_OK or the writer's error.
int EntryWriter::write_open_header(ArchiveEntry& entry, std::FILE* out, off_t& data_start) {
    const uint64_t offset = output_.offset();
    if (int r = write_open_local_header(entry, out, offset); r != E_OK) return r;
    output_.move_to(offset + local_header_size(entry));
    if (std::ferror(out) != 0) output_failure();
    data_start = -1;
    if (context_.output_seekable) {
        data_start = ftello(out);
        if (data_start < 0) output_failure();
    }
    return E_OK;
}

// Writes the local header of data all in hand, with its final method, CRC
// and sizes, and advances the output's offset to the data.
int EntryWriter::write_closed_header(ArchiveEntry& entry, std::FILE* out, const EntryFacts& facts,
                                     const MadeData& made) {
    take_made_fields(entry, facts, made);
    const uint64_t offset = output_.offset();
    const DataSums sums{made.reader.crc(), made.compressed, made.reader.bytes_read()};
    if (int r = write_closed_local_header(entry, out, offset, sums, made.method); r != E_OK) {
        return r;
    }
    if (std::ferror(out) != 0) output_failure();
    output_.move_to(offset + local_header_size(entry));
    return E_OK;
}

// Makes the headers true once the data is written and advances the output's
// offset past the entry.  Returns E_OK, a writer's error or E_WRITE_FAILED.
int EntryWriter::complete_headers(ArchiveEntry& entry, std::FILE* out, const EntryFacts& facts,
                                  const MadeData& made, off_t data_start) {
    const uint64_t compressed = made.compressed;
    const uint16_t final_method = made.method;
    const bool seekable = context_.output_seekable;
    // A stored entry on an output that cannot seek keeps the size its local
    // header announced; data of another length would make the archive lie.
    if (!seekable && final_method == METHOD_STORE && !facts.directory &&
        context_.settings.eol_mode == EolMode::none && compressed != entry.compressed_size) {
        errno = EIO;
        fatal_error(E_READ_FAILED,
                    "file changed size while read: " + shown_name(entry.display_name()));
    }
    const uint64_t header_offset = entry.header_offset;
    const uint64_t entry_end = output_.offset() + compressed;
    output_.move_to(entry_end);
    if (seekable) {
        // A file that could seek when it was opened: a failure to go back is
        // an I/O error (or one in flushing the data before it).
        if (fseeko(out, static_cast<off_t>(header_offset), SEEK_SET) != 0) output_failure();
        const int64_t actual = static_cast<int64_t>(entry_end) - static_cast<int64_t>(data_start);
        if (data_start < 0 || actual != static_cast<int64_t>(compressed)) {
            std::fprintf(messages_.stream, " s=%ld, actual=%ld ", static_cast<long>(compressed),
                         static_cast<long>(actual));
            internal_error("incorrect compressed size");
        }
    } else {
        if (entry.compression_method != final_method) internal_error("can't rewrite method");
        if (final_method == METHOD_STORE && !facts.size.known()) {
            fatal_error(E_BAD_ARGS, "kuv -0 not supported for I/O on pipes or devices");
        }
    }
    const DataSums sums{made.reader.crc(), compressed, made.reader.bytes_read()};
    uint64_t next_offset = entry_end;
    if (int r = complete_local_header(entry, out, sums, final_method, seekable,
                                      facts.zip64_reserved, entry_end, next_offset);
        r != E_OK) {
        return r;
    }
    output_.move_to(next_offset);
    return E_OK;
}

// The entry's bytes are taken back (`written`: its header and data were
// written) and the entry is given back as it came.
int EntryWriter::give_back(ArchiveEntry& entry, const ArchiveEntry& as_before, std::FILE* out,
                           const EntryReader& reader, bool written) {
    report_read_failure(entry, reader.error_number());
    if (written) {
        if (!context_.output_seekable) {
            errno = reader.error_number();
            fatal_error(E_READ_FAILED, "was reading " + shown_name(entry.display_name()));
        }
        const uint64_t header_offset = entry.header_offset;
        if (fseeko(out, static_cast<off_t>(header_offset), SEEK_SET) != 0) output_failure();
        output_.move_to(header_offset);
    }
    entry = as_before;
    entry.read_failed = true;
    return E_INPUT_FAILED;
}

// The end of a written entry: drops its local extra field (only the central
// one is kept: its memory too, which counts at a million entries) and prints
// its statistics.  Returns E_OK.
int EntryWriter::end_entry(ArchiveEntry& entry, const MadeData& made) {
    if (entry.local_extra_length != 0) {
        entry.set_local_extra({});
        entry.local_extra_length = 0;
        entry.extra_shared = false;
    }
    print_statistics(made);
    report_clamped_time(entry);
    return E_OK;
}

// The warning for an input that failed while it was read; the run ends with
// the open-failure code.
void EntryWriter::report_read_failure(const ArchiveEntry& entry, int error_number) {
    std::fflush(messages_.stream);
    std::fprintf(stderr, "\nkuv warning: %s\n", std::strerror(error_number));
    warn("could not read input file: ", entry.display_name());
    open_failed_ = true;
}

// The statistics that end the entry's progress line.
void EntryWriter::print_statistics(const MadeData& made) {
    const RunSettings& settings = context_.settings;
    if (settings.quiet) return;
    std::FILE* messages = messages_.stream;
    const uint64_t total = made.reader.bytes_read();
    if (settings.verbose) {
        std::fprintf(messages, "\t(in=%" PRIu64 ") (out=%" PRIu64 ")", total, made.compressed);
    }
    if (made.method == METHOD_DEFLATE) {
        std::fprintf(messages, " (deflated %d%%)\n", savings_percent(total, made.compressed));
    } else {
        std::fprintf(messages, " (stored 0%%)\n");
    }
    std::fflush(messages);
}

// With -v, says when the entry's MS-DOS fields could not hold its file's time
// (its extra field keeps the exact time).
void EntryWriter::report_clamped_time(const ArchiveEntry& entry) {
    if (!context_.settings.verbose || context_.settings.quiet) return;
    FileTimes times;
    if ((scan_extra_times(entry.central_extra().data(), entry.central_extra_length, true, &times) &
         1) == 0 ||
        !dos_time_clamped(times.modification)) {
        return;
    }
    const unsigned date = entry.dos_time >> 16;
    std::fprintf(messages_.stream,
                 "kuv diagnostic: %s: time outside the MS-DOS range, its MS-DOS date is "
                 "%04u-%02u-%02u\n",
                 shown_name(entry.display_name()).c_str(), ((date >> 9) & 0x7F) + 1980,
                 (date >> 5) & 0x0F, date & 0x1F);
}

}  // namespace kuv
