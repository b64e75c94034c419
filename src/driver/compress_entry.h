// Writing one new entry into the archive being written: its local header,
// its data (made here or by a worker), the headers made true after the data,
// a read failure taken back, and the statistics line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "archive/entry.h"
#include "common/errors.h"
#include "driver/entry_context.h"
#include "driver/entry_data.h"
#include "driver/entry_maker.h"
#include "driver/output_archive.h"

namespace kuv {

// The space saved in per cent, rounded half up; 0 when compressed >= total.
[[nodiscard]] int savings_percent(uint64_t total, uint64_t compressed);

// Writes the new entries of a run.  Only the main thread has one: it holds
// the output archive (its position is advanced past each entry), the
// messages, and its own EntryMaker for the entries no worker made.
class EntryWriter {
  public:
    // `open_failed` is set when an input fails while it is read (the run
    // then ends with the open-failure code).
    EntryWriter(const EntryContext& context, OutputArchive& output, const Messages& messages,
                bool& open_failed, ThreadBudget* parse_threads);
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // Writes the entry's file into `out`, which stands at the output's
    // offset.  Returns E_OK; E_FILE_NOT_FOUND when the file does not exist or
    // may not be read; E_KIND_MISMATCH when a directory meets a file name or
    // the reverse (in both cases no field of the entry has been changed);
    // E_INPUT_FAILED when reading the file failed part way (after a warning;
    // the output and its offset are back where the entry began and the entry
    // is as it came, with read_failed set); E_NO_MEMORY; E_TEMP_FILE;
    // E_WRITE_FAILED; or a writer's error.  Some failures end the run
    // inside: any other failure to open the file (no descriptors or memory
    // left, an I/O error), and a read failure on an output that cannot go
    // back.  With `worker`, the input was examined and the data made by a
    // worker: the result, the archive and every message are what the entry
    // would have given without it.
    [[nodiscard]] int compress_entry(ArchiveEntry& entry, std::FILE* out,
                                     WorkerEntry* worker = nullptr);

    // Releases the maker's memory; called when the output is closed.
    void release() { maker_.release(); }

  private:
    int write_entry(ArchiveEntry& entry, std::FILE* out, EntryData& data);
    int write_open_header(ArchiveEntry& entry, std::FILE* out, off_t& data_start);
    int write_closed_header(ArchiveEntry& entry, std::FILE* out, const EntryFacts& facts,
                            const MadeData& made);
    int complete_headers(ArchiveEntry& entry, std::FILE* out, const EntryFacts& facts,
                         const MadeData& made, off_t data_start);
    int give_back(ArchiveEntry& entry, const ArchiveEntry& as_before, std::FILE* out,
                  const EntryReader& reader, bool written);
    int end_entry(ArchiveEntry& entry, const MadeData& made);
    void report_read_failure(const ArchiveEntry& entry, int error_number);
    void print_statistics(const MadeData& made);
    void report_clamped_time(const ArchiveEntry& entry);

    const EntryContext& context_;
    OutputArchive& output_;
    const Messages& messages_;
    bool& open_failed_;
    EntryMaker maker_;
};

}  // namespace kuv
