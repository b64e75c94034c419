// Bit output: packing order, alignment, stored blocks, buffer boundaries and
// write failures.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compress/bit_output.h"

namespace kuv {
namespace {

// A test output that keeps every written byte and each write's size. With fail set, write reports
// failure and stores nothing.
struct MemoryOutput : DeflateOutput {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> writes;  // size of each write call
    bool fail = false;
    bool seekable = true;
    bool write(const uint8_t* data, std::size_t size) override {
        // The size is recorded before the fail check, so attempts that fail are counted too.
        writes.push_back(size);
        if (fail) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return seekable; }
};

using Bytes = std::vector<uint8_t>;

// Bits fill from the least significant end: three ones give 0b111 = 0x07, and alignment pads the
// rest of the byte with zeros.
TEST(BitOutput, ThreeOneBitsThenAlignGiveSeven) {
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    for (int i = 0; i < 3; ++i) bits.put_bits(1, 1);
    bits.align_bits();
    EXPECT_EQ(out.bytes, (Bytes{0x07}));
}

// Sixteen ones fill 0xFF 0xFF; the seventeenth lands in bit 0 of a third byte, 0x01.
TEST(BitOutput, SeventeenOneBitsThenAlign) {
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    for (int i = 0; i < 17; ++i) bits.put_bits(1, 1);
    bits.align_bits();
    EXPECT_EQ(out.bytes, (Bytes{0xFF, 0xFF, 0x01}));
}

TEST(BitOutput, FieldsArePackedLeastSignificantBitFirst) {
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    bits.put_bits(0xABCD, 16);  // a full word stays pending
    EXPECT_TRUE(out.bytes.empty());
    // 0x5 takes bits 0-2 and 0x1F bits 3-7: 101 + 11111<<3 = 0xFD. Then 0x3 starts the next byte
    // as 0x03. 0xABCD went out low byte first: CD AB.
    bits.put_bits(0x5, 3);
    bits.put_bits(0x1F, 5);
    bits.put_bits(0x3, 2);
    bits.align_bits();
    EXPECT_EQ(out.bytes, (Bytes{0xCD, 0xAB, 0xFD, 0x03}));
}

// A bit-by-bit model, least significant bit first, must give the same bytes for 5000 random fields
// of 1 to 32 bits. No single write may exceed the buffer.
TEST(BitOutput, MatchesABitByBitModelOnRandomFields) {
    std::mt19937 rng(3);
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    std::vector<int> model;
    for (int i = 0; i < 5000; ++i) {
        unsigned len = 1 + rng() % 32;
        // A width of 32 takes the full mask, since shifting 1u by 32 is undefined.
        uint32_t value = static_cast<uint32_t>(rng()) & (len == 32 ? 0xFFFFFFFFu : (1u << len) - 1);
        bits.put_bits(value, len);
        for (unsigned k = 0; k < len; ++k) model.push_back((value >> k) & 1);
    }
    bits.align_bits();
    while (model.size() % 8 != 0) model.push_back(0);
    Bytes expected(model.size() / 8);
    for (std::size_t i = 0; i < model.size(); ++i)
        expected[i / 8] = static_cast<uint8_t>(expected[i / 8] | (model[i] << (i % 8)));
    EXPECT_EQ(out.bytes, expected);
    for (std::size_t w : out.writes) EXPECT_LE(w, BitOutput::BUFFER_SIZE);
}

// The low len bits come out in reverse order: 1 in 5 bits is 00001 and becomes 10000 = 16; 6 = 110
// in 3 bits becomes 011 = 3.
TEST(BitOutput, ReverseBits) {
    EXPECT_EQ(reverse_bits(1, 5), 16);
    EXPECT_EQ(reverse_bits(6, 3), 3);
    EXPECT_EQ(reverse_bits(0x1, 1), 0x1);
    EXPECT_EQ(reverse_bits(0x7FFF, 15), 0x7FFF);
    EXPECT_EQ(reverse_bits(0x0001, 15), 0x4000);
    EXPECT_EQ(reverse_bits(0b1101, 4), 0b1011);
}

TEST(BitOutput, StoredBlockWithAndWithoutHeader) {
    const Bytes data{'h', 'e', 'l', 'l', 'o'};
    {
        MemoryOutput out;
        BitOutput bits;
        bits.bits_init(out);
        // The header is the length 5 as 05 00, then its complement 0xFFFA as FA FF, low byte
        // first, then the raw bytes.
        bits.store_block(data.data(), data.size(), true);
        EXPECT_EQ(out.bytes, (Bytes{0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'}));
    }
    {
        // Pending bits are aligned first; without the header only the data follow.
        MemoryOutput out;
        BitOutput bits;
        bits.bits_init(out);
        // These three pending bits, value 1, are aligned into the byte 0x01 before the data.
        bits.put_bits(0x1, 3);
        bits.store_block(data.data(), data.size(), false);
        EXPECT_EQ(out.bytes, (Bytes{0x01, 'h', 'e', 'l', 'l', 'o'}));
    }
}

// Exactly BUFFER_SIZE bytes are held without a write. After four more bytes there is exactly one
// write, of the full buffer. align_bits then flushes the rest, BUFFER_SIZE + 4 bytes in all.
TEST(BitOutput, BufferIsWrittenWhenFullAndAtAlignment) {
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    for (std::size_t i = 0; i < BitOutput::BUFFER_SIZE; ++i) bits.put_bits(0xA5, 8);
    // Nothing goes out before the buffer is full.
    EXPECT_TRUE(out.writes.empty());
    bits.put_bits(0x5A, 8);
    bits.put_bits(0x5A, 8);
    bits.put_bits(0x5A, 8);
    bits.put_bits(0x5A, 8);
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], BitOutput::BUFFER_SIZE);
    bits.align_bits();
    EXPECT_EQ(out.bytes.size(), BitOutput::BUFFER_SIZE + 4);
    EXPECT_EQ(out.bytes.back(), 0x5A);
}

// The failed write at align_bits sets the failure. The later store_block makes no write call, so
// only one attempt is counted. bits_init clears the failure.
TEST(BitOutput, WriteFailureIsStickyAndStopsFurtherWrites) {
    MemoryOutput out;
    out.fail = true;
    BitOutput bits;
    bits.bits_init(out);
    EXPECT_FALSE(bits.failed());
    bits.put_bits(1, 1);
    bits.align_bits();
    EXPECT_TRUE(bits.failed());
    bits.store_block(reinterpret_cast<const uint8_t*>("abc"), 3, true);
    EXPECT_EQ(out.writes.size(), 1u);
    bits.bits_init(out);  // a new entry starts clean
    EXPECT_FALSE(bits.failed());
}

// Seekability is asked of the output each time, not stored at bits_init, so a later change shows
// at once.
TEST(BitOutput, SeekabilityComesFromTheOutput) {
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    EXPECT_TRUE(bits.output_is_seekable());
    out.seekable = false;
    EXPECT_FALSE(bits.output_is_seekable());
}

}  // namespace
}  // namespace kuv
