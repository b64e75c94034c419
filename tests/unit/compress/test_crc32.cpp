// CRC-32: known values, chaining, and both fast forms (the tables, and
// carry-less multiplication where the processor has it) against the byte rule
// over every alignment and length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "compress/crc32.h"

namespace kuv {
namespace {

// The byte-at-a-time definition, written out independently of the code.
uint32_t reference_crc(uint32_t crc, const uint8_t* p, std::size_t n) {
    uint32_t c = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

const uint8_t* digits() {
    return reinterpret_cast<const uint8_t*>("123456789");
}

TEST(Crc32, CheckValueOfTheNineDigits) {
    EXPECT_EQ(crc32_update(0, digits(), 9), 0xCBF43926u);
}

TEST(Crc32, ChainedCallsEqualOneCall) {
    for (std::size_t split = 0; split <= 9; ++split) {
        uint32_t c = crc32_update(0, digits(), split);
        c = crc32_update(c, digits() + split, 9 - split);
        EXPECT_EQ(c, 0xCBF43926u) << "split at " << split;
    }
    uint32_t c = 0;
    for (std::size_t i = 0; i < 9; ++i) c = crc32_update(c, digits() + i, 1);
    EXPECT_EQ(c, 0xCBF43926u);
}

TEST(Crc32, EmptyKeepsTheValueAndNullGivesZero) {
    uint8_t byte = 0;
    EXPECT_EQ(crc32_update(0x12345678u, &byte, 0), 0x12345678u);
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 10), 0u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, TableIsTheStandardOne) {
    const uint32_t* t = crc32_table();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[128], 0xEDB88320u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Crc32, MatchesTheByteRuleAtEveryAlignmentAndLength) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t len = 0; len + offset <= 80; ++len) {
            uint32_t seed = static_cast<uint32_t>(rng());
            ASSERT_EQ(crc32_update(seed, buf.data() + offset, len),
                      reference_crc(seed, buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    EXPECT_EQ(crc32_update(0, buf.data() + 3, 297), reference_crc(0, buf.data() + 3, 297));
}

TEST(Crc32, DigitsAtAnOddAddress) {
    alignas(8) uint8_t buf[32] = {};
    std::memcpy(buf + 1, "123456789", 9);
    EXPECT_EQ(crc32_update(0, buf + 1, 9), 0xCBF43926u);
    std::memcpy(buf + 7, "123456789", 9);
    EXPECT_EQ(crc32_update(0, buf + 7, 9), 0xCBF43926u);
}

// The two forms the run chooses between, each checked on its own so that the
// one not chosen on this machine is still proven.
struct CrcForm {
    const char* name;
    uint32_t (*update)(uint32_t, const uint8_t*, std::size_t);
};

std::vector<CrcForm> forms_here() {
    std::vector<CrcForm> forms = {{"table", &crc32_update_table}, {"dispatch", &crc32_update}};
    if (crc32_clmul_supported()) forms.push_back({"clmul", &crc32_update_clmul});
    return forms;
}

TEST(Crc32, EveryFormMatchesTheByteRuleOnLongBuffers) {
    if (!crc32_clmul_supported()) {
        std::printf("no carry-less multiplication here: the table form alone is checked\n");
    }
    std::mt19937 rng(11);
    std::vector<uint8_t> buf(9000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Lengths around the folding steps (16, 64 bytes) and random ones, at
    // every alignment of a 16-byte lane.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 8900);
    lengths.push_back(8192);
    for (const CrcForm& form : forms_here()) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            for (std::size_t len : lengths) {
                if (offset + len > buf.size()) continue;
                uint32_t seed = static_cast<uint32_t>(rng());
                ASSERT_EQ(form.update(seed, buf.data() + offset, len),
                          reference_crc(seed, buf.data() + offset, len))
                    << form.name << " offset " << offset << " length " << len;
            }
        }
        EXPECT_EQ(form.update(0, digits(), 9), 0xCBF43926u) << form.name;
        EXPECT_EQ(form.update(0x12345678u, nullptr, 100), 0u) << form.name;
        EXPECT_EQ(form.update(0x12345678u, buf.data(), 0), 0x12345678u) << form.name;
    }
}

TEST(Crc32, FormsChainIntoEachOther) {
    // A CRC begun by one form and continued by another equals one call: the
    // entry reader's chunks may take either path by their length.
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(5000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const uint32_t whole = reference_crc(0, buf.data(), buf.size());
    auto forms = forms_here();
    for (int trial = 0; trial < 200; ++trial) {
        uint32_t c = 0;
        std::size_t at = 0;
        while (at < buf.size()) {
            std::size_t n = std::min<std::size_t>(buf.size() - at, rng() % 700);
            c = forms[rng() % forms.size()].update(c, buf.data() + at, n);
            at += n;
        }
        ASSERT_EQ(c, whole) << "trial " << trial;
    }
}

}  // namespace
}  // namespace kuv
