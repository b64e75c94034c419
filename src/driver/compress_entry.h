// Compressing one file into one new entry of the archive being written:
// store or deflate, line-end translation, CRC, header rewrite or data
// descriptor, and the statistics line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "archive/entry.h"
#include "common/run_settings.h"
#include "compress/deflater.h"
#include "fs/file_times.h"

namespace kuv {

struct Run;

// True when `name` ends in one of the suffixes of `list` (':' or ';'
// separated, case-insensitive; an empty element matches every name).
[[nodiscard]] bool has_store_suffix(std::string_view name, std::string_view list);

// The space saved in per cent, rounded half up; 0 when compressed >= total.
[[nodiscard]] int savings_percent(uint64_t total, uint64_t compressed);

// The reader of one entry's data (read_input): reads a file descriptor with
// the line-end translation of `eol_mode`, keeps the CRC-32 and the count of the data as stored, and
// keeps a failure flag of its own.  A read error ends the input like end of file. Counts are
// 64-bit: the archive records any size (Zip64 fields). `limit` caps the bytes taken from the
// descriptor (a header already names the size).
class EntryReader final : public DeflateInput {
  public:
    EntryReader(int fd, EolMode eol_mode, uint64_t limit = UINT64_MAX);

    // The next chunk: at most `size` bytes after translation; 0 at end of
    // input; DEFLATE_READ_FAILED once a read failed.
    [[nodiscard]] uint32_t read_input(uint8_t* buffer, uint32_t size);
    uint32_t read(uint8_t* buffer, uint32_t size) override { return read_input(buffer, size); }
    uint64_t known_size() override { return known_size_; }
    // The size of a regular file read without translation, for the engine's
    // choice of threads.
    void set_known_size(uint64_t size) { known_size_ = size; }

    [[nodiscard]] uint32_t crc() const { return crc_; }
    [[nodiscard]] uint64_t bytes_read() const { return bytes_read_; }
    [[nodiscard]] bool failed() const { return failed_; }
    // errno of the failed read.
    [[nodiscard]] int error_number() const { return error_number_; }

  private:
    // One read(2) of up to `size` bytes: the count, 0 at end, -1 on failure.
    long raw_read(uint8_t* buffer, uint32_t size);
    // One translated chunk of at most `size` (>= 2) bytes; 0 at end, -1 on
    // failure.
    long to_crlf(uint8_t* buffer, uint32_t size);
    long from_crlf(uint8_t* buffer, uint32_t size);
    long translate(uint8_t* buffer, uint32_t size);

    int fd_;
    EolMode eol_mode_;
    uint64_t limit_;
    uint32_t crc_ = 0;
    uint64_t bytes_read_ = 0;
    uint64_t raw_bytes_ = 0;  // taken from the descriptor, before translation
    bool failed_ = false;
    bool at_end_ = false;
    int error_number_ = 0;
    uint64_t known_size_ = 0;
    // -ll: a CR that ended the last raw chunk, held until the next byte shows
    // whether it starts a CR LF pair.
    bool pending_cr_ = false;
    // Translated bytes not yet handed out (for requests of a single byte).
    uint8_t spill_[2] = {0, 0};
    uint32_t spill_length_ = 0;
    uint32_t spill_position_ = 0;
};

// Closes an input descriptor that the driver opened (never standard input).
class InputHandle {
  public:
    InputHandle() = default;
    InputHandle(const InputHandle&) = delete;
    InputHandle& operator=(const InputHandle&) = delete;
    ~InputHandle() { close(); }

    [[nodiscard]] int fd() const { return fd_; }
    void reset(int fd, bool owned);
    void close();

  private:
    int fd_ = -1;
    bool owned_ = false;
};

// What examining an entry's input found.
struct EntryFacts {
    uint32_t attributes = 0;
    FileSize size;  // not known for a pipe or device
    FileTimes times;
    DosDateTime time = 0;
    bool directory = false;
    bool from_stdin = false;
    int method = 0;
    // The local header has a Zip64 block for the sizes.
    bool zip64_reserved = false;
};

// The examined input, and the input itself once it is open.
struct EntrySource : EntryFacts {
    InputHandle input;
};

// What making an entry's data gave, beside the data itself.
struct PreparedData {
    EntryReader reader{-1, EolMode::none};  // the CRC, the count and a read failure
    int code = 0;                           // E_OK; E_NO_MEMORY (copy buffer); the engine's failure
    const char* detail = nullptr;           // the engine's fixed text for its failure
    uint64_t compressed = 0;                // bytes of data made
    uint16_t method = 0;                    // the final method
    uint16_t flag_bits = 0;                 // the flag bits the engine sets for the level
    uint16_t internal_attributes = 0;
};

// An entry whose input was examined and whose data was made ahead of its
// turn, on a worker thread.  compress_entry takes both from here instead of
// doing them, and writes the rest (headers, messages, failures) itself.
class PreparedEntry {
  public:
    virtual ~PreparedEntry() = default;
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
    [[nodiscard]] virtual const PreparedData& made() = 0;
    // Waits until the data is all made or `limit` bytes of it wait.  True
    // when it is all made, none of it has been taken, and no failure ended
    // the run while it was made; made() is then ready, and the pieces can
    // all be taken without waiting.
    [[nodiscard]] virtual bool whole(std::size_t limit) = 0;
};

// Where a worker puts what it finds: the examined input, then the data in the
// pieces compress_entry would have written them in (DeflateOutput::write),
// with the progress dots in between.
class DataRecorder : public DeflateOutput {
  public:
    virtual void opened(int code, int error_number, const EntryFacts& facts) = 0;
    virtual void add_dot() = 0;
};

// The per-entry driver: owns its deflate engine, whose window and tables live
// from the first deflated entry until release(), so several compressors can
// exist at once.  It works for one run: its settings, its output position
// (run.output.offset, advanced past each entry), and its volume label.
class EntryCompressor {
  public:
    explicit EntryCompressor(Run& run);
    EntryCompressor(const EntryCompressor&) = delete;
    EntryCompressor& operator=(const EntryCompressor&) = delete;

    // Writes the entry's file into `out`, which stands at output_offset.
    // Returns E_OK; E_FILE_NOT_FOUND when the file does not exist or may not
    // be read; E_KIND_MISMATCH when a directory meets a file name or the
    // reverse (in both cases no field of the entry has been changed);
    // E_INPUT_FAILED when reading the file failed part way (after a warning;
    // the output and output_offset are back where the entry began and the
    // entry is as it came, with read_failed set); E_NO_MEMORY; E_TEMP_FILE;
    // E_WRITE_FAILED; or a writer's error.  Some failures end the run
    // inside: any other failure to open the file (no descriptors or memory
    // left, an I/O error), and a read failure on an output that cannot go
    // back.
    // With `prepared`, the input was examined and the data made by
    // make_data() on another thread: the result, the archive and every
    // message are what the entry would have given without it.
    [[nodiscard]] int compress_entry(ArchiveEntry& entry, std::FILE* out,
                                     PreparedEntry* prepared = nullptr);

    // The worker's half of compress_entry: examines and opens the input of
    // `entry` (the worker's own copy), then reads and compresses its data
    // into `recorder`, filling `made`.  Reads the run (its settings, the
    // output's seekability, the volume label) and changes nothing of it;
    // prints nothing; a failure that ends the run goes to fatal_error, which
    // a worker thread diverts.
    void make_data(const ArchiveEntry& entry, DataRecorder& recorder, PreparedData& made);

    // Releases the engine's memory; called when the output is closed.
    void release();

  private:
    // The deflate path: runs the engine over the reader into the archive
    // stream.  `method` arrives as 8 and comes back as 0 when the engine
    // wrote the whole entry as one stored copy.  Returns the number of
    // compressed bytes written.
    uint64_t deflate_data(ArchiveEntry& entry, std::FILE* out, uint16_t& method,
                          EntryReader& reader);
    // The same for data made by a worker: writes its pieces.
    uint64_t replay_deflated(ArchiveEntry& entry, std::FILE* out, uint16_t& method,
                             PreparedEntry& prepared);
    // Writes data a worker made whole: the header made true at once, then
    // the data; or, when its input failed, nothing.  Returns what
    // compress_entry returns.
    int write_prepared_whole(ArchiveEntry& entry, const ArchiveEntry& as_before, std::FILE* out,
                             EntrySource& source, PreparedEntry& prepared);
    // The end of a written entry: drops its local extra field and prints its
    // statistics.  Returns E_OK.
    int end_entry(ArchiveEntry& entry, const EntryReader& reader, uint64_t compressed,
                  uint16_t final_method);

    Run& run_;
    Deflater deflater_;
    // The buffer of small stored files read whole (held_capacity).
    std::unique_ptr<uint8_t[]> held_buffer_;
    std::size_t held_capacity_ = 0;
};

}  // namespace kuv
