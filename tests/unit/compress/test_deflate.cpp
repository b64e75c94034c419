// kuv-test: small
// The deflate engine end to end: round trips through zlib at every level for
// inputs of every shape, determinism, the parsing rules seen in the decoded
// tokens (literals at the start of a run, the far 3-byte match, greedy against
// lazy), the block limits of the build, the reader protocol and failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/build_sizes.h"
#include "common/errors.h"
#include "compress/deflater.h"
#include "compress/trees.h"
#include "support/deflate_decoder.h"

namespace kuv {
namespace {

using Bytes = std::vector<uint8_t>;
using test::decode_deflate;
using test::DecodedStream;

struct MemoryInput : DeflateInput {
    const Bytes& data;
    std::size_t pos = 0;
    std::size_t chunk;    // most bytes handed out per call
    std::size_t fail_at;  // report a read failure once this many bytes went out
    std::vector<uint32_t> requests;
    bool tells_size = false;  // known_size() gives the data's size
    MemoryInput(const Bytes& d, std::size_t c = SIZE_MAX, std::size_t f = SIZE_MAX)
        : data(d), chunk(c), fail_at(f) {}
    uint64_t known_size() override { return tells_size ? data.size() : 0; }
    uint32_t read(uint8_t* buffer, uint32_t size) override {
        requests.push_back(size);
        if (pos >= fail_at) return DEFLATE_READ_FAILED;
        std::size_t n =
            std::min({static_cast<std::size_t>(size), data.size() - pos, chunk, fail_at - pos});
        if (n > 0) std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        return static_cast<uint32_t>(n);
    }
};

struct MemoryOutput : DeflateOutput {
    Bytes bytes;
    bool seekable = false;
    std::size_t fail_after = SIZE_MAX;  // writes beyond this many bytes fail
    bool write(const uint8_t* data, std::size_t size) override {
        if (bytes.size() + size > fail_after) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return seekable; }
};

struct Compressed {
    DeflateResult result;
    Bytes bytes;
    uint16_t flags = 0;
    uint16_t type = 0xFFFF;
    uint16_t method = 8;
    std::vector<uint32_t> requests;
};

Compressed compress(Deflater& z, const Bytes& data, int level, bool seekable = false,
                    std::size_t chunk = SIZE_MAX, bool tells_size = false) {
    Compressed c;
    MemoryInput in(data, chunk);
    in.tells_size = tells_size;
    MemoryOutput out;
    out.seekable = seekable;
    c.result = z.deflate_entry(level, c.flags, c.type, c.method, in, out);
    c.bytes = std::move(out.bytes);
    c.requests = std::move(in.requests);
    return c;
}

Compressed compress(const Bytes& data, int level, bool seekable = false,
                    std::size_t chunk = SIZE_MAX) {
    Deflater z;
    return compress(z, data, level, seekable, chunk);
}

// zlib's raw inflate; fails the test unless the stream ends exactly at its
// last byte.
Bytes inflate_raw(const Bytes& in) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    Bytes out;
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    uint8_t buf[65536];
    while (rc == Z_OK) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
        if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u) << "bytes left after the end of the stream";
    inflateEnd(&s);
    return out;
}

Bytes random_bytes(std::size_t n, unsigned seed, unsigned alphabet = 256) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() % alphabet);
    return v;
}

Bytes text(std::size_t n, unsigned seed) {
    static const char* words[] = {"the",      "archive", "holds",  "entries", "of",     "files",
                                  "and",      "each",    "entry",  "is",      "stored", "or",
                                  "deflated", "with",    "a",      "level",   "from",   "one",
                                  "to",       "nine",    "window", "hash",    "chain",  "match"};
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        const char* w = words[rng() % std::size(words)];
        v.insert(v.end(), w, w + std::strlen(w));
        v.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

Bytes binary(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v;
    uint32_t counter = 0;
    while (v.size() < n) {
        switch (rng() % 3) {
            case 0:  // little-endian records with slowly changing fields
                for (int i = 0; i < 32; ++i) {
                    counter += rng() % 16;
                    for (int k = 0; k < 4; ++k)
                        v.push_back(static_cast<uint8_t>(counter >> (8 * k)));
                }
                break;
            case 1:
                v.insert(v.end(), rng() % 300, 0);
                break;
            default:
                for (int i = rng() % 200; i > 0; --i) v.push_back(static_cast<uint8_t>(rng()));
        }
    }
    v.resize(n);
    return v;
}

Bytes run(std::size_t n, uint8_t value) {
    return Bytes(n, value);
}

struct Input {
    std::string name;
    Bytes data;
};

std::vector<Input> round_trip_inputs() {
    std::vector<Input> v = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"two bytes", {'x', 'y'}},
        {"three equal bytes", {'z', 'z', 'z'}},
        {"run", run(70000, 'a')},
        {"random", random_bytes(100000, 1)},
        {"text", text(150000, 2)},
        {"binary", binary(150000, 3)},
        {"slides many times", text(400000, 4)},
    };
    // Inputs that end just past the point where the window would slide, so
    // that the last searches reach the window's end.
    for (std::size_t n : {65274u, 65275u, 65276u, 65280u, 65400u, 65535u, 65536u, 65537u}) {
        v.push_back({"run of " + std::to_string(n), run(n, 'q')});
        // Zeros match the zeroed bytes behind the input, so comparisons run on.
        v.push_back({"zeros of " + std::to_string(n), run(n, 0)});
        Bytes t = text(n, static_cast<unsigned>(n));
        v.push_back({"text of " + std::to_string(n), t});
    }
    return v;
}

TEST(Deflate, RoundTripsThroughZlibAtEveryLevel) {
    std::vector<Input> inputs = round_trip_inputs();
    for (int level = 1; level <= 9; ++level) {
        Deflater z;  // one engine for all entries, as in a run
        for (const Input& input : inputs) {
            SCOPED_TRACE(input.name + " at level " + std::to_string(level));
            Compressed c = compress(z, input.data, level, false);
            ASSERT_EQ(c.result.code, E_OK);
            EXPECT_EQ(c.result.compressed_size, c.bytes.size());
            EXPECT_EQ(c.method, 8);
            EXPECT_EQ(inflate_raw(c.bytes), input.data);
            // The same engine with a seekable output: stored or deflated,
            // the data come back.
            Compressed s = compress(z, input.data, level, true);
            ASSERT_EQ(s.result.code, E_OK);
            EXPECT_EQ(s.result.compressed_size, s.bytes.size());
            if (s.method == 0) {
                EXPECT_EQ(s.bytes, input.data);
            } else {
                EXPECT_EQ(s.bytes, c.bytes);
            }
        }
    }
}

// Input that ends just before the window is full, so that the end of input
// is seen without a slide, with a run of zeros at its end: the searches there
// compare on through the zeroed bytes behind the input and past the window's
// 64 KB.  Memory checkers must stay silent.
TEST(Deflate, SearchesNearTheWindowEndStayInside) {
    for (std::size_t n : {65500u, 65530u, 65533u, 65534u}) {
        Bytes data = random_bytes(n - 200, static_cast<unsigned>(n));
        data.insert(data.end(), 200, 0);
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE("size " + std::to_string(n) + " level " + std::to_string(level));
            Compressed c = compress(data, level);  // a fresh engine: zeroed window
            ASSERT_EQ(c.result.code, E_OK);
            EXPECT_EQ(inflate_raw(c.bytes), data);
        }
    }
}

TEST(Deflate, SmallReadsGiveTheSameData) {
    Bytes data = text(70000, 9);
    for (int level : {1, 6, 9}) {
        Compressed c = compress(data, level, false, 1000);
        ASSERT_EQ(c.result.code, E_OK);
        EXPECT_EQ(inflate_raw(c.bytes), data);
    }
}

TEST(Deflate, OutputDependsOnlyOnInputAndLevel) {
    Bytes data = text(90000, 5);
    Bytes other = random_bytes(120000, 6);
    for (int level = 1; level <= 9; ++level) {
        Compressed fresh = compress(data, level);
        Deflater z;  // window and chains hold another entry's data first
        (void)compress(z, other, level);
        Compressed reused = compress(z, data, level);
        EXPECT_EQ(reused.bytes, fresh.bytes) << "level " << level;
    }
}

// One engine compresses entry after entry, as in a run: each must come out
// as a fresh engine with the plain search makes it, whatever came before.
// The sizes cross the points where the engine changes its set-up: inputs it
// knows to be small (no class chains), tables cleared string by string after
// a small entry and whole after one that filled or slid the window.
TEST(Deflate, EntriesInTurnGiveEachTheirOwnBytes) {
    std::vector<Input> entries = {
        {"text 3000", text(3000, 51)},        {"other text 3000", text(3000, 52)},
        {"binary 9000", binary(9000, 53)},    {"empty", {}},
        {"text 16383", text(16383, 54)},      {"text 16384", text(16384, 55)},
        {"records 12000", binary(12000, 56)}, {"text 30000", text(30000, 57)},
        {"text 2000", text(2000, 58)},        {"text 200000", text(200000, 59)},
        {"text 5000", text(5000, 60)},        {"text 60000", text(60000, 62)},
        {"text 6000", text(6000, 63)},        {"zeros 20000", run(20000, 0)},
        {"text 4000", text(4000, 61)},
    };
    for (int level = 1; level <= 9; ++level) {
        for (bool tells_size : {true, false}) {
            Deflater z;
            for (const Input& entry : entries) {
                SCOPED_TRACE(entry.name + " at level " + std::to_string(level) +
                             (tells_size ? ", size known" : ", size unknown"));
                Deflater plain;
                plain.set_search_shortcuts(false);
                Compressed want = compress(plain, entry.data, level);
                Compressed got = compress(z, entry.data, level, false, SIZE_MAX, tells_size);
                ASSERT_EQ(got.result.code, E_OK);
                EXPECT_EQ(got.bytes, want.bytes);
            }
        }
    }
}

TEST(Deflate, LevelFlags) {
    const uint16_t expected[10] = {0, 4, 4, 0, 0, 0, 0, 0, 2, 2};
    Bytes data = text(1000, 1);
    for (int level = 1; level <= 9; ++level) {
        Deflater z;
        Compressed c;
        MemoryInput in(data);
        MemoryOutput out;
        c.flags = 0x0808;  // other bits are kept
        c.result = z.deflate_entry(level, c.flags, c.type, c.method, in, out);
        EXPECT_EQ(c.flags, 0x0808 | expected[level]) << "level " << level;
    }
}

TEST(Deflate, BadLevelIsAnInternalError) {
    for (int level : {0, 10, -1}) {
        Compressed c = compress(text(100, 1), level);
        EXPECT_EQ(c.result.code, E_INTERNAL);
        EXPECT_STREQ(c.result.detail, "bad pack level");
    }
}

TEST(Deflate, WriteFailureIsReported) {
    Bytes data = random_bytes(200000, 2, 64);
    Deflater z;
    uint16_t flags = 0, type = 0xFFFF, method = 8;
    MemoryInput in(data);
    MemoryOutput out;
    out.fail_after = 5000;
    DeflateResult r = z.deflate_entry(6, flags, type, method, in, out);
    EXPECT_EQ(r.code, E_WRITE_FAILED);
    EXPECT_STREQ(r.detail, "write error on kuv file");
    // The engine is usable for the next entry.
    Compressed c = compress(z, data, 6);
    ASSERT_EQ(c.result.code, E_OK);
    EXPECT_EQ(inflate_raw(c.bytes), data);
}

TEST(Deflate, EmptyInput) {
    Compressed pipe = compress({}, 6, false);
    EXPECT_EQ(pipe.bytes, (Bytes{0x03, 0x00}));
    EXPECT_EQ(pipe.result.compressed_size, 2u);
    EXPECT_EQ(pipe.method, 8);
    Compressed file = compress({}, 6, true);
    EXPECT_TRUE(file.bytes.empty());
    EXPECT_EQ(file.result.compressed_size, 0u);
    EXPECT_EQ(file.method, 0);
}

TEST(Deflate, IncompressibleEntryIsStoredOnlyWhenSeekable) {
    Bytes data = random_bytes(3000, 8);
    Compressed file = compress(data, 6, true);
    EXPECT_EQ(file.method, 0);
    EXPECT_EQ(file.bytes, data);
    EXPECT_EQ(file.result.compressed_size, 3000u);
    Compressed pipe = compress(data, 6, false);
    EXPECT_EQ(pipe.method, 8);
    DecodedStream d = decode_deflate(pipe.bytes);
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_EQ(d.blocks[0].type, 0);
    EXPECT_EQ(pipe.result.compressed_size, 3000u + 5);
}

TEST(Deflate, TextOrBinaryIsDecidedByTheFirstBlock) {
    EXPECT_EQ(compress(text(5000, 1), 6).type, 1);
    EXPECT_EQ(compress(random_bytes(5000, 1), 6).type, 0);
    EXPECT_EQ(compress(text(5000, 1), 1).type, 1);
}

std::vector<test::DeflateToken> tokens_of(const Bytes& compressed) {
    DecodedStream d = decode_deflate(compressed);
    std::vector<test::DeflateToken> all;
    for (const auto& b : d.blocks) all.insert(all.end(), b.tokens.begin(), b.tokens.end());
    return all;
}

TEST(Deflate, ShortInputsAreLiterals) {
    for (const Bytes& data : {Bytes{'a'}, Bytes{'a', 'a'}, Bytes{'a', 'b'}}) {
        for (int level : {1, 9}) {
            auto tokens = tokens_of(compress(data, level).bytes);
            ASSERT_EQ(tokens.size(), data.size());
            for (const auto& t : tokens) EXPECT_FALSE(t.is_match);
        }
    }
}

TEST(Deflate, RunStartsWithTwoLiteralsThenMatches) {
    // Position 0 is never a candidate, so the first two bytes are literals;
    // then the run is matched 258 bytes at a time.  The lazy levels insert
    // every string, so each match is at distance 1; the greedy levels skip
    // the strings inside long matches and find the previous match's start.
    Bytes data = run(5000, 'r');
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        auto tokens = tokens_of(compress(data, level).bytes);
        ASSERT_GE(tokens.size(), 3u);
        EXPECT_FALSE(tokens[0].is_match);
        EXPECT_FALSE(tokens[1].is_match);
        EXPECT_EQ(tokens[2].distance, 1);
        std::size_t covered = 2;
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            ASSERT_TRUE(tokens[i].is_match) << "token " << i;
            if (level >= 4) {
                EXPECT_EQ(tokens[i].distance, 1);
            }
            if (i + 1 < tokens.size()) {
                EXPECT_EQ(tokens[i].length, 258);
            }
            covered += tokens[i].length;
        }
        EXPECT_EQ(covered, data.size());
    }
}

// "XYZ" at position 10 and again `distance` bytes later, with fillers that
// cannot extend either occurrence into a longer match.
Bytes far_three_byte_match(std::size_t distance) {
    Bytes v = random_bytes(distance + 100, 21, 128);
    for (auto& b : v) b = static_cast<uint8_t>(b | 0x80);
    const std::size_t a = 10, b = 10 + distance;
    v[a - 1] = 'A';
    v[b - 1] = 'B';
    std::memcpy(&v[a], "XYZ", 3);
    std::memcpy(&v[b], "XYZ", 3);
    v[a + 3] = 'C';
    v[b + 3] = 'D';
    return v;
}

const test::DeflateToken* token_at(const std::vector<test::DeflateToken>& tokens,
                                   std::size_t position) {
    for (const auto& t : tokens)
        if (t.position == position) return &t;
    return nullptr;
}

TEST(Deflate, FarThreeByteMatchIsDroppedOnlyByLazyLevels) {
    for (std::size_t distance : {4096u, 4097u}) {
        Bytes data = far_three_byte_match(distance);
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE("distance " + std::to_string(distance) + " level " +
                         std::to_string(level));
            auto tokens = tokens_of(compress(data, level).bytes);
            const test::DeflateToken* t = token_at(tokens, 10 + distance);
            ASSERT_NE(t, nullptr);
            bool expect_match = level <= 3 || distance <= 4096;
            EXPECT_EQ(t->is_match, expect_match);
            if (expect_match) {
                EXPECT_EQ(t->length, 3);
                EXPECT_EQ(t->distance, distance);
            }
        }
    }
}

TEST(Deflate, LazyLevelsWaitForALongerMatch) {
    // At the last "abcdefghij" the greedy levels take "abc" (3 bytes), the
    // lazy levels send 'a' as a literal and take "bcdefghij" one byte later.
    std::string s = "_abc!..........bcdefghij%%%%%%%%%%%abcdefghij";
    Bytes data(s.begin(), s.end());
    std::size_t at = s.rfind("abcdefghij");
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        auto tokens = tokens_of(compress(data, level).bytes);
        const test::DeflateToken* t = token_at(tokens, at);
        ASSERT_NE(t, nullptr);
        if (level <= 3) {
            ASSERT_TRUE(t->is_match);
            EXPECT_EQ(t->length, 3);
            EXPECT_EQ(t->distance, at - 1);
        } else {
            EXPECT_FALSE(t->is_match);
            const test::DeflateToken* next = token_at(tokens, at + 1);
            ASSERT_NE(next, nullptr);
            ASSERT_TRUE(next->is_match);
            EXPECT_EQ(next->length, 9);
        }
    }
}

// Runs of 3 fresh random bytes, each followed by a 258-byte copy of an
// earlier part: few matches, well compressible.
Bytes literals_and_long_matches(std::size_t segments, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v = random_bytes(2000, seed);
    for (std::size_t s = 0; s < segments; ++s) {
        for (int i = 0; i < 3; ++i) v.push_back(static_cast<uint8_t>(rng()));
        std::size_t from = rng() % 1700;
        for (int i = 0; i < 258; ++i) v.push_back(v[from + static_cast<std::size_t>(i)]);
    }
    return v;
}

TEST(Deflate, BlocksEndAtTheItemLimitOfTheBuild) {
    // Many items that compress a little: no early end at any level.
    Bytes data = random_bytes(LIT_LIMIT * 3, 13, 48);
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        DecodedStream d = decode_deflate(compress(data, level).bytes);
        ASSERT_GE(d.blocks.size(), 2u);
        for (std::size_t i = 0; i + 1 < d.blocks.size(); ++i)
            EXPECT_EQ(d.blocks[i].tokens.size(), LIT_LIMIT) << "block " << i;
        EXPECT_EQ(d.data, data);
    }
}

TEST(Deflate, CompressibleBlocksEndEarlyAboveLevelTwo) {
    Bytes data = literals_and_long_matches(LIT_LIMIT / 4 + 300, 17);
    for (int level : {1, 2, 3, 6, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        DecodedStream d = decode_deflate(compress(data, level).bytes);
        ASSERT_GE(d.blocks.size(), 2u);
        EXPECT_EQ(d.blocks[0].tokens.size(), level <= 2 ? LIT_LIMIT : 4096u);
        EXPECT_EQ(d.data, data);
    }
}

TEST(Deflate, ReaderIsAskedForTheWindowSpace) {
    Bytes data = text(200000, 3);
    Compressed c = compress(data, 6);
    ASSERT_GE(c.requests.size(), 3u);
    EXPECT_EQ(c.requests[0], 32768u);
    EXPECT_EQ(c.requests[1], 32768u);  // the rest of the window
    for (uint32_t r : c.requests) EXPECT_LT(r, 0xFFFFu);

    // A first read of one byte leaves 65535 bytes free, which is the
    // reader's failure value: one less is asked for.
    Compressed one = compress(data, 6, false, 1);
    ASSERT_GE(one.requests.size(), 2u);
    EXPECT_EQ(one.requests[0], 32768u);
    EXPECT_EQ(one.requests[1], 0xFFFEu);
    EXPECT_EQ(inflate_raw(one.bytes), data);
}

TEST(Deflate, ReaderRequestsFollowTheWindowSpace) {
    // A reader that fills every request: both halves, then 32 KB after each
    // slide, then the rest of the last half, which finds the end.
    {
        Compressed c = compress(text(200000, 3), 6);
        std::vector<uint32_t> expected(7, 32768);
        expected.push_back(32768 - (200000 - 6 * 32768));
        EXPECT_EQ(c.requests, expected);
    }
    // A reader that hands out 10000 bytes at a time is asked for the free
    // space at the window's end each time the lookahead runs short.
    {
        Compressed c = compress(text(100000, 3), 6, false, 10000);
        std::vector<uint32_t> expected = {32768, 55536, 45536, 35536, 25536, 15536, 5536,
                                          32768, 22768, 12768, 2768,  32768, 31072};
        EXPECT_EQ(c.requests, expected);
    }
}

// An independent check: Debian's gzip follows the same classic design
// (hash chains, the same level table, lazy matching, the same block rules),
// so for inputs whose end lies well inside the window its raw deflate stream
// must equal ours byte for byte.  Standard build only (gzip has its sizes):
// the small build's streams are compared end to end with recorded ones
// (tests/cli/test_compression.py).
#ifndef SMALL_MEM
Bytes gzip_raw(const Bytes& data, int level) {
    char path[] = "/tmp/kuv_gzip_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::string cmd = "gzip -c -n -" + std::to_string(level) + " < " + path + " 2>/dev/null";
    Bytes out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        uint8_t buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
        if (pclose(p) != 0) out.clear();
    }
    std::remove(path);
    // 10 bytes of header (no name with -n), 8 bytes of trailer.
    if (out.size() < 18) return {};
    return Bytes(out.begin() + 10, out.end() - 8);
}

TEST(Deflate, SameStreamAsGzip) {
    ASSERT_EQ(std::system("gzip --version > /dev/null 2>&1"), 0)
        << "gzip is not installed (scripts/bootstrap installs it)";
    std::vector<Input> inputs = {{"text", text(200000, 31)},
                                 {"binary", binary(150000, 32)},
                                 {"literals and long matches", literals_and_long_matches(500, 33)},
                                 {"random", random_bytes(20000, 34)}};
    for (const Input& input : inputs) {
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE(input.name + " at level " + std::to_string(level));
            Bytes theirs = gzip_raw(input.data, level);
            ASSERT_FALSE(theirs.empty());
            EXPECT_EQ(compress(input.data, level).bytes, theirs);
        }
    }
}
#endif  // SMALL_MEM

// Inputs where the long searches of levels 6-9 meet long chains: runs and
// short periods (every position a candidate, each a little longer than the
// last), repeats that differ only after their fourth or eighth byte, and
// data across several slides of the window.
std::vector<Input> long_chain_inputs() {
    std::vector<Input> v = {
        {"zeros", run(90000, 0)}, {"text", text(300000, 41)}, {"binary", binary(200000, 42)}};
    for (std::size_t period : {2u, 3u, 4u, 7u, 8u, 9u, 16u}) {
        Bytes b = random_bytes(period, static_cast<unsigned>(period));
        Bytes d;
        while (d.size() < 70000) d.insert(d.end(), b.begin(), b.end());
        v.push_back({"period " + std::to_string(period), d});
    }
    // Records whose first 3, 4, 7 or 8 bytes agree, the rest drawn at random
    // from a small alphabet, with runs of zeros between some of them.
    std::mt19937 rng(43);
    Bytes records;
    while (records.size() < 150000) {
        std::size_t shared = std::vector<std::size_t>{3, 4, 5, 7, 8, 9}[rng() % 6];
        for (std::size_t i = 0; i < shared; ++i) records.push_back(static_cast<uint8_t>('A' + i));
        for (int i = 0; i < 12; ++i) records.push_back(static_cast<uint8_t>('a' + rng() % 3));
        if (rng() % 8 == 0) records.insert(records.end(), rng() % 400, 0);
    }
    v.push_back({"records", records});
    // Strings of 3 bytes met again 4,094 to 4,098 bytes later with another
    // fourth byte, in random bytes: the only match each time is one of
    // exactly 3, which a lazy level keeps up to a distance of 4,096.  Zeros
    // behind them keep the block from being stored.
    Bytes far = random_bytes(300, 44);
    for (uint32_t d = 4094; d <= 4098; ++d) {
        const uint8_t tag = static_cast<uint8_t>(0xF0 + d - 4094);
        const Bytes filler = random_bytes(d - 4, d);
        for (uint8_t fourth : {uint8_t{'a'}, uint8_t{'b'}}) {
            far.insert(far.end(), {tag, 0x11, 0x22, fourth});
            if (fourth == 'a') far.insert(far.end(), filler.begin(), filler.end());
        }
        far.insert(far.end(), filler.rbegin(), filler.rbegin() + 500);
    }
    far.insert(far.end(), 30000, 0);
    v.push_back({"3-byte matches near the lazy limit", far});
    // Text broken by random stretches shorter and longer than the window:
    // the class chains pause over random bytes.  After each stretch the text
    // repeats text from before it, then bytes from the middle and the end of
    // the stretch, passed while the chains were paused, up to about 26,000
    // bytes back.
    const Bytes words = text(8000, 45);
    Bytes broken;
    for (std::size_t stretch : {5000u, 12000u, 24000u, 40000u}) {
        const Bytes noise = random_bytes(stretch, static_cast<unsigned>(stretch));
        broken.insert(broken.end(), words.begin(), words.begin() + 4000);
        broken.insert(broken.end(), noise.begin(), noise.end());
        broken.insert(broken.end(), words.begin() + 2000, words.end());
        const auto middle = noise.begin() + static_cast<std::ptrdiff_t>(stretch / 2);
        broken.insert(broken.end(), middle, middle + 2000);
        broken.insert(broken.end(), noise.end() - 3000, noise.end());
    }
    v.push_back({"text between random stretches", broken});
    return v;
}

TEST(Deflate, SearchShortcutsGiveTheSameBytes) {
    for (const Input& input : long_chain_inputs()) {
        for (int level = 4; level <= 9; ++level) {
            SCOPED_TRACE(input.name + " at level " + std::to_string(level));
            Deflater plain;
            plain.set_search_shortcuts(false);
            Compressed want = compress(plain, input.data, level);
            Deflater fast;
            Compressed got = compress(fast, input.data, level);
            ASSERT_EQ(got.result.code, E_OK);
            EXPECT_EQ(got.bytes, want.bytes);
            // Reads of odd sizes move the points where the window slides.
            EXPECT_EQ(compress(fast, input.data, level, false, 1000).bytes, want.bytes);
        }
    }
}

TEST(Deflate, SlideCallbackOncePerSlide) {
    int slides = 0;
    Bytes data = text(200000, 4);
    for (int level : {1, 9}) {
        Deflater z;
        z.set_slide_callback([](void* count) { ++*static_cast<int*>(count); }, &slides);
        slides = 0;
        Compressed c = compress(z, data, level);
        // 64 KB at first, then 32 KB after each slide; 200000 bytes need five.
        EXPECT_EQ(slides, 5);
        EXPECT_EQ(inflate_raw(c.bytes), data);
    }
}

TEST(Deflate, ReadFailureEndsTheInputLikeEndOfFile) {
    Bytes data = text(100000, 5);
    Deflater z;
    uint16_t flags = 0, type = 0xFFFF, method = 8;
    MemoryInput in(data, SIZE_MAX, 40000);
    MemoryOutput out;
    DeflateResult r = z.deflate_entry(6, flags, type, method, in, out);
    ASSERT_EQ(r.code, E_OK);
    EXPECT_EQ(inflate_raw(out.bytes), Bytes(data.begin(), data.begin() + 40000));
}

TEST(Deflate, ReleaseKeepsTheEngineUsable) {
    Bytes data = text(50000, 6);
    Deflater z;
    Compressed a = compress(z, data, 6);
    z.release();
    Compressed b = compress(z, data, 6);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(inflate_raw(b.bytes), data);
}

}  // namespace
}  // namespace kuv
