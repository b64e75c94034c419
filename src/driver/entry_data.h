// An entry's data as the entry writer sees it: one interface, two ways of
// making it.  DirectData makes it on the calling thread as it is written;
// WorkerData writes what a worker made ahead of its turn.  Both make it
// with the same EntryMaker calls, and both give the same archive, messages
// and failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/entry.h"
#include "driver/entry_context.h"
#include "driver/entry_maker.h"
#include "driver/entry_source.h"

namespace kuv {

// An entry whose input a worker examined and whose data it made ahead of
// its turn (EntryWorkers hands them over in order).
class WorkerEntry {
  public:
    virtual ~WorkerEntry() = default;
    // The input as it was examined: E_OK, E_FILE_NOT_FOUND or E_KIND_MISMATCH,
    // with errno as examining left it.  A failure that ends the run is raised
    // here (on the calling thread), as examining would have raised it.
    [[nodiscard]] virtual int take_source(EntryFacts& facts) = 0;
    // The next piece of data: `length` bytes at `data` (valid until the next
    // call), then `dots` progress dots; false after the last.  A failure that
    // ended the run while the data was made is raised after the pieces made
    // before it.
    [[nodiscard]] virtual bool next_piece(const uint8_t*& data, uint32_t& length,
                                          uint32_t& dots) = 0;
    // After the last piece: what making the data gave.
    [[nodiscard]] virtual const MadeData& made() = 0;
    // Waits until the data is all made or `limit` bytes of it wait.  True
    // when it is all made, none of it has been taken, and no failure ended
    // the run while it was made; made() is then ready, and the pieces can
    // all be taken without waiting.
    [[nodiscard]] virtual bool whole(std::size_t limit) = 0;
};

// The archive stream as the sink of an entry's data: the progress dots go to
// standard error with -v.  Counts the bytes written.
class ArchiveSink final : public DataSink {
  public:
    ArchiveSink(std::FILE* out, const EntryContext& context) : out_(out), context_(context) {}

    bool write(const uint8_t* data, std::size_t size) override {
        const std::size_t done = std::fwrite(data, 1, size, out_);
        written_ += done;
        return done == size && std::ferror(out_) == 0;
    }
    bool is_seekable() override { return context_.output_seekable; }
    void add_dot() override {
        if (context_.settings.verbose) std::fputc('.', stderr);
    }
    [[nodiscard]] uint64_t written() const { return written_; }

  private:
    std::FILE* out_;
    const EntryContext& context_;
    uint64_t written_ = 0;
};

class EntryData {
  public:
    virtual ~EntryData() = default;
    // Examines and opens the input of `entry`: E_OK, E_FILE_NOT_FOUND or
    // E_KIND_MISMATCH, errno as examining left it.  A failure that ends the
    // run is raised here.
    [[nodiscard]] virtual int examine(const ArchiveEntry& entry, EntryFacts& facts) = 0;
    // Once the entry's header fields are filled from `facts`: takes the data
    // in hand before its header is written where that may be done (small
    // data on a seekable output; not with -v or line-end translation, whose
    // dots and warnings keep their places).  `whole` tells whether all of it
    // is, made() then being ready (a read failure included).  Returns E_OK
    // or E_NO_MEMORY.
    [[nodiscard]] virtual int hold(const EntryFacts& facts, bool& whole) = 0;
    // Writes the data (what hold() took first) into `sink`, with its
    // progress dots.  Returns E_OK, E_NO_MEMORY or E_TEMP_FILE; a failure of
    // the engine ends the run.
    [[nodiscard]] virtual int write(ArchiveSink& sink) = 0;
    // After write(), or after hold() found it whole: what making it gave.
    [[nodiscard]] virtual const MadeData& made() = 0;
};

// Data made here by `maker` while it is written.
class DirectData final : public EntryData {
  public:
    explicit DirectData(EntryMaker& maker) : maker_(maker) {}

    int examine(const ArchiveEntry& entry, EntryFacts& facts) override;
    int hold(const EntryFacts& facts, bool& whole) override;
    int write(ArchiveSink& sink) override;
    const MadeData& made() override { return made_; }

  private:
    EntryMaker& maker_;
    EntrySource source_;
    EntryFacts facts_;  // as the header made them
    MadeData made_;
    // A small stored file read whole, or its start when it grew.
    const uint8_t* held_ = nullptr;
    std::size_t held_length_ = 0;
    bool whole_ = false;
};

// Data a worker made: its pieces and dots written as they were made.
class WorkerData final : public EntryData {
  public:
    WorkerData(WorkerEntry& entry, const EntryContext& context)
        : entry_(entry), context_(context) {}

    int examine(const ArchiveEntry& entry, EntryFacts& facts) override;
    int hold(const EntryFacts& facts, bool& whole) override;
    int write(ArchiveSink& sink) override;
    const MadeData& made() override { return entry_.made(); }

  private:
    WorkerEntry& entry_;
    const EntryContext& context_;
    EntryFacts facts_;
};

}  // namespace kuv
