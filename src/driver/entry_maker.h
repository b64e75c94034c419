// Making a new entry's data: the primitives one thread uses to examine and
// read an entry's input and to deflate or store it into a sink.  The main
// thread uses them for the entries it makes itself, and each worker for the
// entries it makes ahead of their turn, the same calls on a context of its
// own, so the data is the same whichever thread made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/entry.h"
#include "common/run_settings.h"
#include "compress/deflater.h"
#include "driver/entry_context.h"
#include "driver/entry_reader.h"
#include "driver/entry_source.h"

namespace kuv {

// Where an entry's data goes as it is made: the pieces the engine or the
// store loop write (DeflateOutput::write), with a progress dot after each
// buffer stored and at each slide of the engine's window.
class DataSink : public DeflateOutput {
  public:
    virtual void add_dot() = 0;
};

// Where a worker puts what it finds: the examined input, then the data.
class DataRecorder : public DataSink {
  public:
    virtual void opened(int code, int error_number, const EntryFacts& facts) = 0;
};

// What making an entry's data gave, beside the data itself.
struct MadeData {
    EntryReader reader{-1, EolMode::none};  // the CRC, the count and a read failure
    int code = 0;                           // E_OK; E_NO_MEMORY (copy buffer); the engine's failure
    const char* detail = nullptr;           // the engine's fixed text for its failure
    uint64_t compressed = 0;                // bytes of data made
    uint16_t method = 0;                    // the final method
    uint16_t flag_bits = 0;                 // the flag bits the engine sets for the level
    uint16_t internal_attributes = 0;       // text or binary, as the engine found (deflated)
};

// The size of the stored path's buffer.  The standard build copies in large
// blocks, so a big file costs few reads and writes.  With -v (a '.' per
// buffer) and with line-end translation (which treats the end of each chunk
// specially) the buffer keeps the copy buffer's size, as in the small build.
[[nodiscard]] std::size_t stored_copy_size(const RunSettings& settings);

// Makes entries' data for one thread: not shared between threads; each
// worker has its own, and so has the main thread's EntryWriter.  It owns its
// deflate engine, whose window and tables live from the first deflated entry
// until release(), and reads nothing but its context.
class EntryMaker {
  public:
    // `parse_threads` are the threads every maker of the run may parse a
    // large entry on (null: no budget).
    EntryMaker(const EntryContext& context, ThreadBudget* parse_threads);
    EntryMaker(const EntryMaker&) = delete;
    EntryMaker& operator=(const EntryMaker&) = delete;

    [[nodiscard]] const EntryContext& context() const { return context_; }

    // The reader of an opened input; a regular file read as it is tells the
    // engine its size.  On an output that cannot seek the local header
    // already names the size of a regular file: no more than that is read,
    // so a file that grows while it is read still matches its header.
    [[nodiscard]] EntryReader reader_for(const EntrySource& source) const;

    // Deflates the reader's data into `sink`; fills the code, detail,
    // compressed size, final method (0 when the engine wrote one stored
    // copy), flag bits and internal attributes of `made`.
    void deflate(EntryReader& reader, DataSink& sink, MadeData& made);

    // Copies the reader's data into `sink` as it is, adding the bytes written
    // to `written`.  Returns E_OK, E_NO_MEMORY or E_TEMP_FILE (the sink
    // failed).
    [[nodiscard]] int copy_stored(EntryReader& reader, DataSink& sink, uint64_t& written);

    // A worker's whole entry: examines and opens the input of `entry` (the
    // worker's own copy), then reads and makes its data into `recorder`,
    // filling `made`.  Prints nothing; a failure that ends the run goes to
    // fatal_error, which a worker thread diverts.
    void make(const ArchiveEntry& entry, DataRecorder& recorder, MadeData& made);

    // A buffer of `capacity` bytes for a small file read whole, kept from
    // entry to entry (one allocation for the run); null when memory is out.
    [[nodiscard]] uint8_t* held_buffer(std::size_t capacity);

    // Releases the engine's memory and the held buffer.
    void release();

  private:
    const EntryContext& context_;
    Deflater deflater_;
    std::unique_ptr<uint8_t[]> held_buffer_;
    std::size_t held_capacity_ = 0;
};

}  // namespace kuv
