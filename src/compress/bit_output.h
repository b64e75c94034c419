// Bit output of the deflate engine: packs bit fields least significant bit
// first (RFC 1951 section 3.1.1) into a 1024-byte buffer that goes to the
// entry's DeflateOutput when it fills, at every byte alignment and before raw
// data are copied; writes stored data straight from the window.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress/deflater.h"

namespace kuv {

// `length` (1-15) low bits of `code` in reverse order: Huffman codes are sent
// most significant bit first.
[[nodiscard]] uint16_t reverse_bits(unsigned code, unsigned length);

class BitOutput {
  public:
    // Bytes collected before they go to the output.
    static constexpr std::size_t BUFFER_SIZE = 1024;

    // Binds the output of an entry and clears the byte and bit buffers and the
    // failure state.
    void bits_init(DeflateOutput& output);

    // Appends the `length` (1-32) low bits of `value`, least significant
    // first.  Bits of `value` above `length` must be 0.
    void put_bits(uint32_t value, unsigned length) {
        bit_buffer_ |= static_cast<uint64_t>(value) << bit_count_;
        bit_count_ += length;
        if (bit_count_ >= 32) spill_word();
    }

    // Pads with zero bits to the next byte boundary and writes the byte
    // buffer to the output.
    void align_bits();

    // Writes `length` (at most 65535) raw bytes at a byte boundary, preceded
    // when `with_header` by LEN and NLEN (RFC 1951 section 3.2.4).  The data
    // go to the output directly, not through the byte buffer.
    void store_block(const uint8_t* data, std::size_t length, bool with_header);

    // Whether the bound output can seek back (a whole entry may then be
    // turned into a stored copy).
    [[nodiscard]] bool output_is_seekable();

    // True once a write to the output failed; later writes are skipped, and
    // the engine reports E_WRITE_FAILED.
    [[nodiscard]] bool failed() const { return failed_; }

  private:
    void spill_word() {
        if (fill_ + 4 > BUFFER_SIZE) flush_buffer();
        uint32_t w = static_cast<uint32_t>(bit_buffer_);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(buffer_ + fill_, &w, 4);
        } else {
            for (int i = 0; i < 4; ++i) buffer_[fill_ + i] = static_cast<uint8_t>(w >> (8 * i));
        }
        fill_ += 4;
        bit_buffer_ >>= 32;
        bit_count_ -= 32;
    }
    void put_byte(uint8_t b);
    // Writes `count` bytes of `data` to the output (nothing once failed).
    void flush_output(const uint8_t* data, std::size_t count);
    void flush_buffer() {
        flush_output(buffer_, fill_);
        fill_ = 0;
    }

    DeflateOutput* output_ = nullptr;
    uint8_t buffer_[BUFFER_SIZE];
    std::size_t fill_ = 0;
    // Pending bits, the oldest in the least significant position; fewer than
    // 32 between calls, so that one call of up to 32 bits always fits.
    uint64_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;
    bool failed_ = false;
};

}  // namespace kuv
