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

// Stores the 8 bytes of `v` least significant first.
inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

class BitOutput {
  public:
    // Bytes collected before they go to the output.
    static constexpr std::size_t BUFFER_SIZE = 1024;
    // The longest field one call may append.
    static constexpr unsigned MAX_FIELD = 56;

    // Binds the output of an entry and clears the byte and bit buffers and the
    // failure state.
    void bits_init(DeflateOutput& output);

    // Appends the `length` (1-56) low bits of `value`, least significant
    // first.  Bits of `value` above `length` must be 0.
    void put_bits(uint64_t value, unsigned length) {
        Burst burst(*this);
        burst.put(value, length);
    }

    // Appends many fields with the pending bits kept in registers: while a
    // Burst lives, nothing else may be called on its BitOutput.
    class Burst {
      public:
        explicit Burst(BitOutput& out)
            : out_(out), bits_(out.bit_buffer_), count_(out.bit_count_), fill_(out.fill_) {}
        ~Burst() {
            out_.bit_buffer_ = bits_;
            out_.bit_count_ = count_;
            out_.fill_ = fill_;
        }
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;

        // As put_bits.  All 64 bits go to the buffer each time and only the
        // whole bytes among them count as written, so no branch depends on
        // the field lengths; fewer than 8 bits stay pending.
        void put(uint64_t value, unsigned length) {
            bits_ |= value << count_;
            count_ += length;
            store_le64(out_.buffer_ + fill_, bits_);
            fill_ += count_ >> 3;
            bits_ >>= count_ & ~7u;
            count_ &= 7;
            if (fill_ > BUFFER_SIZE) {
                out_.fill_ = fill_;
                out_.flush_full_buffer();
                fill_ = out_.fill_;
            }
        }

      private:
        BitOutput& out_;
        uint64_t bits_;
        unsigned count_;
        std::size_t fill_;
    };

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
    void put_byte(uint8_t b);
    // Writes `count` bytes of `data` to the output (nothing once failed).
    void flush_output(const uint8_t* data, std::size_t count);
    void flush_buffer() {
        flush_output(buffer_, fill_);
        fill_ = 0;
    }
    // Writes the first BUFFER_SIZE bytes and keeps the few beyond them.
    void flush_full_buffer();

    DeflateOutput* output_ = nullptr;
    // The byte buffer, with room behind it for the last 8-byte store.
    uint8_t buffer_[BUFFER_SIZE + 16];
    std::size_t fill_ = 0;  // at most BUFFER_SIZE between calls
    // Pending bits, the oldest in the least significant position; fewer than
    // 8 between calls, so that one call of up to 56 bits always fits.
    uint64_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;
    bool failed_ = false;
};

}  // namespace kuv
