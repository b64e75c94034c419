// Huffman trees and block emission: block choice and its ties, tree shapes,
// code-length limits with their repair, exact cost accounting, text
// detection and the block-ending rules of tally.  Blocks are read back with
// the test-side decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/errors.h"
#include "compress/trees.h"
#include "support/deflate_decoder.h"

namespace kuv {
namespace {

using test::decode_deflate;
using test::DecodedStream;

struct MemoryOutput : DeflateOutput {
    std::vector<uint8_t> bytes;
    bool seekable = false;
    bool write(const uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return seekable; }
};

// One coder for a test, with the data its items stand for.
struct Fixture {
    MemoryOutput out;
    BitOutput bits;
    BlockCoder coder;
    uint16_t type = 0xFFFF;
    uint16_t method = 8;
    std::vector<uint8_t> data;
    std::size_t block_start = 0;

    explicit Fixture(int level = 1, bool seekable = false) {
        out.seekable = seekable;
        bits.bits_init(out);
        EXPECT_EQ(coder.ct_init(type, method, bits, level), E_OK);
    }
    bool literal(uint8_t c) {
        data.push_back(c);
        return coder.tally_literal(c, static_cast<int64_t>(data.size() - block_start));
    }
    bool match(unsigned dist, unsigned len) {
        EXPECT_LE(dist, data.size());
        for (unsigned i = 0; i < len; ++i) data.push_back(data[data.size() - dist]);
        return coder.tally_match(dist, len - 3, static_cast<int64_t>(data.size() - block_start));
    }
    uint64_t emit(bool last) {
        static const uint8_t nothing = 0;
        const uint8_t* start = data.empty() ? &nothing : data.data() + block_start;
        uint64_t r = coder.emit_block(start, data.size() - block_start, last);
        block_start = data.size();
        return r;
    }
};

TEST(Trees, EmptyLastBlockIsTheFixedEndCodeOrAnEmptyStoredEntry) {
    {
        Fixture f(6, false);
        EXPECT_EQ(f.emit(true), 2u);
        EXPECT_EQ(f.out.bytes, (std::vector<uint8_t>{0x03, 0x00}));
        EXPECT_EQ(f.method, 8);
    }
    {
        Fixture f(6, true);
        EXPECT_EQ(f.emit(true), 0u);
        EXPECT_TRUE(f.out.bytes.empty());
        EXPECT_EQ(f.method, 0);
        EXPECT_TRUE(f.coder.last_choice().stored_entry);
    }
}

// Twenty literals, `high` of them from 144-255 (9 bits in the fixed code):
// the fixed block costs 20 + (high + 17) / 8 bytes.
std::vector<uint8_t> literals_with_high(int high) {
    std::vector<uint8_t> v;
    for (int i = 0; i < 20; ++i)
        v.push_back(static_cast<uint8_t>(i < high ? 150 + i * 5 : 'a' + i));
    return v;
}

TEST(Trees, StoredBlockOnlyWhenFourBytesCheaper) {
    struct Case {
        int high;
        int type;
    } cases[] = {{14, 1}, {15, 0}};
    for (const Case& c : cases) {
        Fixture f(1, false);
        for (uint8_t b : literals_with_high(c.high)) f.literal(b);
        uint64_t size = f.emit(true);
        const BlockChoice& choice = f.coder.last_choice();
        ASSERT_GT(choice.dyn_bytes, choice.fixed_bytes);
        EXPECT_EQ(choice.fixed_bytes, 20u + static_cast<unsigned>(c.high + 17) / 8);
        DecodedStream d = decode_deflate(f.out.bytes);
        ASSERT_EQ(d.blocks.size(), 1u);
        EXPECT_EQ(d.blocks[0].type, c.type) << "high bytes: " << c.high;
        EXPECT_EQ(d.data, f.data);
        EXPECT_EQ(size, f.out.bytes.size());
    }
}

TEST(Trees, StoredEntryOnlyForTheOnlyBlockOfASeekableOutput) {
    std::vector<uint8_t> bytes = literals_with_high(12);  // fixed: 23 bytes > 20
    {
        Fixture f(1, true);
        for (uint8_t b : bytes) f.literal(b);
        EXPECT_EQ(f.emit(true), 20u);
        EXPECT_EQ(f.method, 0);
        EXPECT_EQ(f.out.bytes, f.data);  // the data unchanged, no block header
    }
    {
        Fixture f(1, false);  // a pipe: a fixed block instead
        for (uint8_t b : bytes) f.literal(b);
        EXPECT_EQ(f.emit(true), 23u);
        EXPECT_EQ(f.method, 8);
        EXPECT_EQ(decode_deflate(f.out.bytes).blocks[0].type, 1);
    }
    {
        Fixture f(1, true);  // not the first block of the entry
        for (uint8_t b : bytes) f.literal(b);
        f.emit(false);
        for (uint8_t b : bytes) f.literal(b);
        f.emit(true);
        EXPECT_EQ(f.method, 8);
        DecodedStream d = decode_deflate(f.out.bytes);
        EXPECT_EQ(d.blocks.size(), 2u);
        EXPECT_EQ(d.data, f.data);
    }
    {
        Fixture f(1, true);  // the block's input has left the window
        for (uint8_t b : bytes) f.literal(b);
        f.coder.emit_block(nullptr, 20, true);
        EXPECT_EQ(f.coder.error(), E_INTERNAL);
        EXPECT_STREQ(f.coder.error_detail(), "block vanished");
    }
}

// A block of `count` 'a' literals (cheap with a dynamic code) plus the
// given matches, so that the dynamic trees are sent and can be read back.
test::DeflateBlock dynamic_block_with(const std::vector<std::pair<unsigned, unsigned>>& matches) {
    Fixture f(1, false);
    for (int i = 0; i < 2000; ++i) f.literal('a');
    for (auto [dist, len] : matches) f.match(dist, len);
    f.emit(true);
    DecodedStream d = decode_deflate(f.out.bytes);
    EXPECT_EQ(d.data, f.data);
    EXPECT_EQ(d.blocks.size(), 1u);
    return d.blocks.at(0);
}

TEST(Trees, DistanceTreeWithoutMatchesHasTwoOneBitCodes) {
    test::DeflateBlock b = dynamic_block_with({});
    ASSERT_EQ(b.type, 2);
    EXPECT_EQ(b.dist_lengths, (std::vector<uint8_t>{1, 1}));
}

TEST(Trees, EqualFrequenciesPreferTheShallowerSubtree) {
    // Distance codes 0-3 with frequencies 1, 1, 2, 2: merging the two 1s
    // gives a node of frequency 2 and depth 1, which must lose the tie with
    // the two leaves of frequency 2, so all four codes are 2 bits long.
    test::DeflateBlock b = dynamic_block_with({{1, 3}, {2, 3}, {3, 3}, {3, 3}, {4, 3}, {4, 3}});
    ASSERT_EQ(b.type, 2);
    EXPECT_EQ(b.dist_lengths, (std::vector<uint8_t>{2, 2, 2, 2}));
}

TEST(Trees, SkewedFrequenciesGetTheTextbookLengths) {
    // Distance codes 0-3 with 1, 1, 2, 4: lengths 3, 3, 2, 1.
    test::DeflateBlock b =
        dynamic_block_with({{1, 3}, {2, 3}, {3, 3}, {3, 3}, {4, 3}, {4, 3}, {4, 3}, {4, 3}});
    ASSERT_EQ(b.type, 2);
    EXPECT_EQ(b.dist_lengths, (std::vector<uint8_t>{3, 3, 2, 1}));
}

std::vector<unsigned> fibonacci(int n) {
    std::vector<unsigned> f{1, 1};
    while (static_cast<int>(f.size()) < n) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
    return f;
}

// Exact cost: the block's bits in the stream equal the coder's own count.
void expect_exact_cost(const Fixture& f, const test::DeflateBlock& b) {
    const BlockChoice& c = f.coder.last_choice();
    std::size_t bits = b.end_bit - b.start_bit;
    if (b.type == 2) {
        EXPECT_EQ(bits, 3 + c.dyn_bits);
    } else if (b.type == 1) {
        EXPECT_EQ(bits, 3 + c.fixed_bits);
    }
}

TEST(Trees, LiteralCodeLengthOverflowIsRepaired) {
    // With the end code (frequency 1), 17 literals of frequencies 1, 2, 3,
    // 5, ... make a Fibonacci tree 17 levels deep.
    Fixture f(1, false);
    std::vector<unsigned> fib = fibonacci(18);
    fib.erase(fib.begin());
    for (std::size_t s = 0; s < fib.size(); ++s)
        for (unsigned k = 0; k < fib[s]; ++k) f.literal(static_cast<uint8_t>('A' + s));
    f.emit(true);
    DecodedStream d = decode_deflate(f.out.bytes);  // throws unless every code is complete
    ASSERT_EQ(d.blocks.size(), 1u);
    const test::DeflateBlock& b = d.blocks[0];
    ASSERT_EQ(b.type, 2);
    EXPECT_EQ(*std::max_element(b.lit_lengths.begin(), b.lit_lengths.end()), 15);
    EXPECT_EQ(d.data, f.data);
    expect_exact_cost(f, b);
    // The most frequent symbol keeps the shortest code.
    EXPECT_EQ(b.lit_lengths['A' + 16], 1);
}

TEST(Trees, DistanceCodeLengthOverflowIsRepaired) {
    Fixture f(1, false);
    for (int i = 0; i < 400; ++i) f.literal(static_cast<uint8_t>(i * 7));
    // Distance codes 0-17 with Fibonacci frequencies; the first distance of
    // each code.
    const unsigned first_distance[18] = {1,  2,  3,  4,  5,  7,   9,   13,  17,
                                         25, 33, 49, 65, 97, 129, 193, 257, 385};
    std::vector<unsigned> fib = fibonacci(18);
    std::vector<unsigned> order;
    for (unsigned code = 0; code < 18; ++code)
        for (unsigned k = 0; k < fib[code]; ++k) order.push_back(code);
    std::mt19937 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    for (unsigned code : order) f.match(first_distance[code], 3);
    f.emit(true);
    DecodedStream d = decode_deflate(f.out.bytes);
    ASSERT_EQ(d.blocks.size(), 1u);
    ASSERT_EQ(d.blocks[0].type, 2);
    const auto& dl = d.blocks[0].dist_lengths;
    EXPECT_EQ(*std::max_element(dl.begin(), dl.end()), 15);
    EXPECT_EQ(d.data, f.data);
    expect_exact_cost(f, d.blocks[0]);
}

// Many random blocks: the choice follows the rules, the costs are exact, and
// the ties actually occur in the sample.
TEST(Trees, RandomBlocksFollowTheChoiceRulesWithExactCosts) {
    std::mt19937 rng(5);
    int fixed_ties = 0, stored = 0, fixed = 0, dynamic = 0;
    for (int round = 0; round < 400; ++round) {
        Fixture f(1, false);
        int items = 1 + static_cast<int>(rng() % (round < 200 ? 40 : 3000));
        int alphabet = 1 + static_cast<int>(rng() % 256);
        int match_odds = static_cast<int>(rng() % 60);
        for (int i = 0; i < items; ++i) {
            if (!f.data.empty() && static_cast<int>(rng() % 100) < match_odds) {
                unsigned dist = 1 + rng() % std::min<std::size_t>(f.data.size(), 32768);
                unsigned len = 3 + (rng() % 4 == 0 ? rng() % 256 : rng() % 8);
                f.match(dist, len);
            } else {
                f.literal(static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet) * 255 /
                                               static_cast<unsigned>(alphabet)));
            }
        }
        f.emit(true);
        const BlockChoice c = f.coder.last_choice();
        DecodedStream d = decode_deflate(f.out.bytes);
        ASSERT_EQ(d.data, f.data);
        ASSERT_EQ(d.blocks.size(), 1u);
        const test::DeflateBlock& b = d.blocks[0];
        uint64_t best = std::min(c.dyn_bytes, c.fixed_bytes);
        int expected = c.block_len + 4 <= best ? 0 : (c.fixed_bytes <= c.dyn_bytes ? 1 : 2);
        ASSERT_EQ(b.type, expected) << "round " << round;
        expect_exact_cost(f, b);
        if (c.fixed_bytes == c.dyn_bytes && expected == 1) ++fixed_ties;
        (expected == 0 ? stored : expected == 1 ? fixed : dynamic)++;
    }
    EXPECT_GT(fixed_ties, 0);
    EXPECT_GT(stored, 0);
    EXPECT_GT(fixed, 0);
    EXPECT_GT(dynamic, 0);
}

TEST(Trees, TextDetectionOnTheFirstBlock) {
    struct Case {
        int text;
        int binary;
        uint16_t type;
    } cases[] = {{400, 100, 1}, {400, 101, 0}, {1000, 0, 1}, {0, 5, 0}};
    for (const Case& c : cases) {
        Fixture f(1, false);
        for (int i = 0; i < c.text; ++i) f.literal(static_cast<uint8_t>('a' + i % 26));
        for (int i = 0; i < c.binary; ++i) f.literal(i % 2 ? 0x03 : 0xC8);
        f.emit(false);
        EXPECT_EQ(f.type, c.type) << c.text << " text, " << c.binary << " binary";
        // Later blocks do not decide again.
        for (int i = 0; i < 1000; ++i) f.literal(c.type == 1 ? 0x01 : 'x');
        f.emit(true);
        EXPECT_EQ(f.type, c.type);
    }
}

TEST(Trees, BlockEndsAtTheItemLimit) {
    Fixture f(1, false);
    for (std::size_t i = 1; i < LIT_LIMIT; ++i) ASSERT_FALSE(f.literal(static_cast<uint8_t>(i)));
    EXPECT_TRUE(f.literal(0));
}

TEST(Trees, EarlyEndEvery4096ItemsAboveLevelTwo) {
    struct Case {
        int level;
        int64_t block_input;  // bytes covered when item 4096 is recorded
        bool ends;
    } cases[] = {{3, 100000, true}, {9, 100000, true}, {2, 100000, false},
                 {6, 8192, false},  {6, 8193, false},  {6, 8194, true}};
    for (const Case& c : cases) {
        uint16_t type = 0xFFFF, method = 8;
        MemoryOutput out;
        BitOutput bits;
        bits.bits_init(out);
        BlockCoder coder;
        ASSERT_EQ(coder.ct_init(type, method, bits, c.level), E_OK);
        // 4095 literals: estimate 4096 * 8 bits = 4096 bytes at item 4096.
        for (int i = 1; i < 4096; ++i) ASSERT_FALSE(coder.tally_literal('a', i));
        EXPECT_EQ(coder.tally_literal('a', c.block_input), c.ends)
            << "level " << c.level << " input " << c.block_input;
    }
}

TEST(Trees, ManyMatchesKeepABlockGoing) {
    // Half the items or more are matches: no early end however small.
    uint16_t type = 0xFFFF, method = 8;
    MemoryOutput out;
    BitOutput bits;
    bits.bits_init(out);
    BlockCoder coder;
    ASSERT_EQ(coder.ct_init(type, method, bits, 9), E_OK);
    bool ended = false;
    for (int i = 1; i <= 4096; ++i)
        ended = i % 2 ? coder.tally_literal('a', 1000000) : coder.tally_match(1, 255, 1000000);
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace kuv
