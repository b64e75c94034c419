// The repair's deflate decoder against streams made by zlib: whole streams
// of every kind of block, where the stream ends inside a longer input, cut
// streams that hand over exactly a prefix of the data, and malformed streams
// that must end as invalid.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/data_check.h"
#include "archive/inflater.h"

namespace kuv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes raw_deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Hands the input out in pieces of `step` bytes, to cross the buffer edges.
struct PieceSource : InflateSource {
    PieceSource(const Bytes& b, std::size_t step) : bytes(b), step(step) {}
    std::size_t read(uint8_t* data, std::size_t size) override {
        std::size_t n = std::min({size, step, bytes.size() - at});
        std::copy_n(bytes.begin() + static_cast<long>(at), n, data);
        at += n;
        return n;
    }
    const Bytes& bytes;
    std::size_t step;
    std::size_t at = 0;
};

struct CollectSink : InflateSink {
    bool write(const uint8_t* data, std::size_t size) override {
        out.insert(out.end(), data, data + size);
        return out.size() < limit;
    }
    Bytes out;
    std::size_t limit = SIZE_MAX;
};

InflateResult inflate_bytes(const Bytes& in, Bytes& out, std::size_t step = 4096) {
    PieceSource source(in, step);
    CollectSink sink;
    InflateResult r = inflate_stream(source, sink);
    out = sink.out;
    EXPECT_EQ(r.produced, out.size());
    return r;
}

Bytes sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    // Text-like runs with random stretches: matches near and far, literals.
    for (std::size_t i = 0; i < size; ++i)
        b[i] = (i / 700) % 3 == 0 ? static_cast<uint8_t>(rng()) : "the quick brown fox "[i % 20];
    return b;
}

TEST(Inflater, WholeStreamsOfEveryKindEndWhereZlibEndedThem) {
    struct Case {
        std::size_t size;
        int level;
        int strategy;
    };
    const Case cases[] = {{0, 6, Z_DEFAULT_STRATEGY},
                          {1, 6, Z_DEFAULT_STRATEGY},
                          {100000, 0, Z_DEFAULT_STRATEGY},  // stored blocks
                          {5000, 6, Z_FIXED},               // fixed codes
                          {300000, 9, Z_DEFAULT_STRATEGY},  // dynamic codes, far matches
                          {70000, 1, Z_HUFFMAN_ONLY},
                          {70000, 6, Z_RLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, level " << c.level);
        Bytes data = sample(c.size, static_cast<unsigned>(c.size));
        Bytes packed = raw_deflate(data, c.level, c.strategy);
        Bytes in = packed;
        const Bytes trailer = {'P', 'K', 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        in.insert(in.end(), trailer.begin(), trailer.end());
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            Bytes out;
            InflateResult r = inflate_bytes(in, out, step);
            ASSERT_EQ(r.status, InflateStatus::complete) << r.reason;
            EXPECT_EQ(r.consumed, packed.size());
            EXPECT_TRUE(out == data);
        }
    }
}

TEST(Inflater, ACutStreamHandsOverAPrefixOfTheData) {
    Bytes data = sample(200000, 3);
    Bytes packed = raw_deflate(data, 6);
    std::size_t longest = 0;
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, packed.size() / 3,
                            packed.size() / 2, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        Bytes in(packed.begin(), packed.begin() + static_cast<long>(cut)), out;
        InflateResult r = inflate_bytes(in, out);
        EXPECT_EQ(r.status, InflateStatus::cut);
        EXPECT_EQ(r.consumed, cut);
        ASSERT_LE(out.size(), data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        EXPECT_GE(out.size(), longest);  // more input never gives less data
        longest = out.size();
    }
    EXPECT_GT(longest, data.size() / 2);
}

TEST(Inflater, MalformedStreamsAreInvalid) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"reserved block type", {0x07}, "invalid block type"},
        // Stored block whose length check is not the complement.
        {"stored length", {0x01, 0x05, 0x00, 0x00, 0x00}, "stored block length check"},
        // Fixed codes: a match of length 3 at distance 1 before any literal.
        {"distance before the data", {0x03, 0x02}, "distance too far back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        InflateResult r = inflate_bytes(c.bytes, out);
        EXPECT_EQ(r.status, InflateStatus::invalid);
        EXPECT_STREQ(r.reason, c.reason);
    }

    // Random bytes in the middle of a real stream end as invalid or cut,
    // never as a crash, and never claim more data than was decoded.
    Bytes data = sample(50000, 9);
    Bytes packed = raw_deflate(data, 6);
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
        Bytes damaged = packed;
        std::size_t at = rng() % damaged.size();
        damaged[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        Bytes out;
        InflateResult r = inflate_bytes(damaged, out);
        EXPECT_LE(r.consumed, damaged.size());
    }
}

TEST(Inflater, TheSinkCanStopTheDecoding) {
    Bytes data = sample(200000, 5);
    Bytes packed = raw_deflate(data, 6);
    PieceSource source(packed, 4096);
    CollectSink sink;
    sink.limit = 1000;
    InflateResult r = inflate_stream(source, sink);
    EXPECT_EQ(r.status, InflateStatus::stopped);
    EXPECT_GE(sink.out.size(), 1000u);
    EXPECT_LT(sink.out.size(), data.size());
    EXPECT_TRUE(std::equal(sink.out.begin(), sink.out.end(), data.begin()));
}

// A scan input made to end early reads nothing past its end, whatever it
// had buffered, and reads the right bytes again once the end is lifted.
TEST(ScanInputEnd, ReadsStopAtTheEndAndResumeWhenItIsLifted) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Bytes bytes(20000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fflush(f);
    ScanInput in(f);
    Bytes got(100);
    auto read_at = [&](uint64_t at) {
        in.seek(at);
        got.assign(100, 0);
        got.resize(in.read(got.data(), got.size()));
        return got.size();
    };
    ASSERT_EQ(read_at(4950), 100u);  // the buffer now holds bytes past 5000
    in.end_at(5000);
    EXPECT_EQ(in.file_size(), 5000u);
    EXPECT_EQ(read_at(4990), 10u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 4990));
    in.seek(5000);
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(read_at(12000), 0u);
    in.end_at(UINT64_MAX);
    EXPECT_EQ(in.file_size(), bytes.size());
    for (uint64_t at : {4990u, 5000u, 12000u, 19950u}) {
        std::size_t n = read_at(at);
        EXPECT_EQ(n, std::min<std::size_t>(100, bytes.size() - at)) << at;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<long>(at)))
            << at;
    }
    EXPECT_FALSE(in.failed());
    std::fclose(f);
}

// The repair's checks stop inflating data that give more than any record
// can vouch for: a few megabytes of zeros whose records say 1000 bytes must
// not be inflated whole.  `inflated` is what the check took of them.
struct BoundCase {
    const char* what;
    bool full_scan;  // -FF's examine_entry_data, else -F's check_recorded_data
    bool descriptor;
    bool central;
    uint64_t central_size;
    uint64_t most_inflated;  // what the check may take before it stops
    DataVerdict verdict;
};

class DataCheckBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(DataCheckBound, StopsPastWhatTheRecordsAllow) {
    const BoundCase& c = GetParam();
    const Bytes zeros(8u << 20, 0);
    Bytes packed = raw_deflate(zeros, 9);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(packed.data(), 1, packed.size(), f), packed.size());
    std::fflush(f);
    std::rewind(f);
    ScanInput in(f);
    DataLayout layout;
    layout.method = 8;
    layout.descriptor = c.descriptor;
    layout.header = CheckValues{0x1234, packed.size(), 1000};
    if (c.central) layout.central = CheckValues{0x1234, packed.size(), c.central_size};
    DataFinding got =
        c.full_scan ? examine_entry_data(in, layout) : check_recorded_data(in, layout);
    std::fclose(f);
    EXPECT_EQ(got.verdict, c.verdict) << c.what;
    EXPECT_LE(got.found.uncompressed, c.most_inflated) << c.what;
    if (c.most_inflated < zeros.size()) {
        EXPECT_STREQ(got.reason, "larger than its recorded size") << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Bomb, DataCheckBound,
                         ::testing::Values(BoundCase{"-F, the header says 1000", false, false,
                                                     false, 0, 1000, DataVerdict::failed},
                                           BoundCase{"-FF, the header says 1000", true, false,
                                                     false, 0, 1000, DataVerdict::failed},
                                           BoundCase{"-FF, the central header says 5000", true,
                                                     false, true, 5000, 5000, DataVerdict::failed},
                                           // A descriptor may record any size: only what the bytes
                                           // can hold bounds them, and the whole stream is inflated
                                           // (it then fails its check: no descriptor follows it).
                                           BoundCase{"-FF, a descriptor follows", true, true, false,
                                                     0, 8u << 20, DataVerdict::failed}));

}  // namespace
}  // namespace kuv
