// CRC-32: known values, chaining, and the fast form against the byte rule
// over every alignment and length.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "compress/crc32.h"

namespace kuv {
namespace {

// The byte-at-a-time definition, written out independently of the code.
uint32_t reference_crc(uint32_t crc, const uint8_t* p, std::size_t n) {
    // The register is kept inverted inside the loop and inverted back on return, so callers pass
    // and receive the plain CRC, and a later call can continue from an earlier result.
    uint32_t c = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Eight shifts per byte: a set low bit folds in the constant after the shift. For the byte
        // 0x80 seven shifts bring the 1 down to bit 0 and the eighth yields the constant itself,
        // which is why table entry 128 equals it.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// The nine ASCII digits without their terminating NUL; every caller passes the length 9 itself.
const uint8_t* digits() {
    return reinterpret_cast<const uint8_t*>("123456789");
}

TEST(Crc32, CheckValueOfTheNineDigits) {
    EXPECT_EQ(crc32_update(0, digits(), 9), 0xCBF43926u);
}

TEST(Crc32, ChainedCallsEqualOneCall) {
    // Splits at 0 and at 9 make one of the two calls empty, so this also checks that a zero length
    // passes the running value through.
    for (std::size_t split = 0; split <= 9; ++split) {
        uint32_t c = crc32_update(0, digits(), split);
        c = crc32_update(c, digits() + split, 9 - split);
        EXPECT_EQ(c, 0xCBF43926u) << "split at " << split;
    }
    uint32_t c = 0;
    // Nine one-byte calls must end on the same value as the single call.
    for (std::size_t i = 0; i < 9; ++i) c = crc32_update(c, digits() + i, 1);
    EXPECT_EQ(c, 0xCBF43926u);
}

TEST(Crc32, EmptyKeepsTheValueAndNullGivesZero) {
    uint8_t byte = 0;
    EXPECT_EQ(crc32_update(0x12345678u, &byte, 0), 0x12345678u);
    // A null pointer gives 0 whatever the seed and length, while an empty buffer returns the seed
    // unchanged.
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 10), 0u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, TableIsTheStandardOne) {
    const uint32_t* t = crc32_table();
    // A zero byte with a zero register never meets a set low bit, so entry 0 stays 0.
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[128], 0xEDB88320u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Crc32, MatchesTheByteRuleAtEveryAlignmentAndLength) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // All 16 start offsets, each with every length from 0 up to the one that reaches byte 80.
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t len = 0; len + offset <= 80; ++len) {
            // A fresh random seed for each case checks how the seed is folded in, not only the
            // zero seed.
            uint32_t seed = static_cast<uint32_t>(rng());
            ASSERT_EQ(crc32_update(seed, buf.data() + offset, len),
                      reference_crc(seed, buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    // One long run from an odd offset, far longer than any length in the loop above.
    EXPECT_EQ(crc32_update(0, buf.data() + 3, 297), reference_crc(0, buf.data() + 3, 297));
}

TEST(Crc32, DigitsAtAnOddAddress) {
    // With the buffer 8-aligned, starts at 1 and 7 are known to be off any 8-byte boundary.
    alignas(8) uint8_t buf[32] = {};
    std::memcpy(buf + 1, "123456789", 9);
    EXPECT_EQ(crc32_update(0, buf + 1, 9), 0xCBF43926u);
    std::memcpy(buf + 7, "123456789", 9);
    EXPECT_EQ(crc32_update(0, buf + 7, 9), 0xCBF43926u);
}

}  // namespace
}  // namespace kuv
