// The reader of one entry's input: line-end translation, the CRC-32 and the
// count of the data as stored.
#pragma once

#include <cstdint>

#include "common/run_settings.h"
#include "compress/deflater.h"

namespace kuv {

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

}  // namespace kuv
