// Bit output: a 64-bit accumulator whose whole bytes go into the byte buffer
// after every field.  The byte stream equals that of packing the fields one
// bit at a time; only the points at which the buffer is handed to the output
// differ.
#include "compress/bit_output.h"

namespace kuv {

uint16_t reverse_bits(unsigned code, unsigned length) {
    unsigned result = 0;
    for (unsigned i = 0; i < length; ++i) {
        result = (result << 1) | (code & 1);
        code >>= 1;
    }
    return static_cast<uint16_t>(result);
}

void BitOutput::bits_init(DeflateOutput& output) {
    output_ = &output;
    fill_ = 0;
    bit_buffer_ = 0;
    bit_count_ = 0;
    failed_ = false;
}

void BitOutput::put_byte(uint8_t b) {
    if (fill_ == BUFFER_SIZE) flush_buffer();
    buffer_[fill_++] = b;
}

void BitOutput::flush_full_buffer() {
    flush_output(buffer_, BUFFER_SIZE);
    fill_ -= BUFFER_SIZE;
    std::memmove(buffer_, buffer_ + BUFFER_SIZE, fill_);
}

void BitOutput::align_bits() {
    if (bit_count_ > 0) put_byte(static_cast<uint8_t>(bit_buffer_));
    bit_buffer_ = 0;
    bit_count_ = 0;
    flush_buffer();
}

void BitOutput::store_block(const uint8_t* data, std::size_t length, bool with_header) {
    align_bits();
    if (with_header) {
        uint16_t len = static_cast<uint16_t>(length);
        uint16_t nlen = static_cast<uint16_t>(~len);
        put_byte(static_cast<uint8_t>(len));
        put_byte(static_cast<uint8_t>(len >> 8));
        put_byte(static_cast<uint8_t>(nlen));
        put_byte(static_cast<uint8_t>(nlen >> 8));
        flush_buffer();
    }
    flush_output(data, length);
}

bool BitOutput::output_is_seekable() {
    return output_ != nullptr && output_->is_seekable();
}

void BitOutput::flush_output(const uint8_t* data, std::size_t count) {
    if (count == 0 || failed_) return;
    if (output_ == nullptr || !output_->write(data, count)) failed_ = true;
}

}  // namespace kuv
