// One entry parsed on several threads: the stream, the flags, the stored
// choice, the slide calls and the reads must be those of the one-thread run,
// for inputs where the segments' parses meet at once, late, or never.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/build_sizes.h"
#include "common/errors.h"
#include "compress/deflater.h"

namespace kuv {
namespace {

using Bytes = std::vector<uint8_t>;

// A regular file as the engine sees it: whole reads until the end, or a
// failure once `fail_at` bytes went out.
struct FileInput : DeflateInput {
    const Bytes& data;
    std::size_t pos = 0;
    std::size_t fail_at;
    std::vector<uint32_t> requests;
    explicit FileInput(const Bytes& d, std::size_t f = SIZE_MAX) : data(d), fail_at(f) {}
    uint32_t read(uint8_t* buffer, uint32_t size) override {
        requests.push_back(size);
        if (pos >= fail_at) return DEFLATE_READ_FAILED;
        std::size_t n =
            std::min({static_cast<std::size_t>(size), data.size() - pos, fail_at - pos});
        if (n > 0) std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        return static_cast<uint32_t>(n);
    }
    uint64_t known_size() override { return data.size(); }
};

struct Output : DeflateOutput {
    Bytes bytes;
    bool seekable = false;
    std::size_t fail_after = SIZE_MAX;
    bool write(const uint8_t* data, std::size_t size) override {
        if (bytes.size() + size > fail_after) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return seekable; }
};

struct Made {
    DeflateResult result;
    Bytes bytes;
    uint16_t flags = 0;
    uint16_t type = 0xFFFF;
    uint16_t method = 8;
    std::vector<uint64_t> slides;  // where the window slid
    std::size_t reads = 0;         // requests that returned data or the end
};

struct Way {
    unsigned threads;
    uint64_t segment;
    uint32_t reach;
};

Made make(const Bytes& data, int level, const Way& way, bool seekable = false,
          std::size_t fail_at = SIZE_MAX, std::size_t fail_after = SIZE_MAX) {
    Made m;
    Deflater z;
    z.set_threads(way.threads);
    z.set_segment_layout(way.segment, way.reach, 0);
    z.set_slide_callback(
        [](void* slides, uint64_t position) {
            static_cast<std::vector<uint64_t>*>(slides)->push_back(position);
        },
        &m.slides);
    FileInput in(data, fail_at);
    Output out;
    out.seekable = seekable;
    out.fail_after = fail_after;
    m.result = z.deflate_entry(level, m.flags, m.type, m.method, in, out);
    m.bytes = std::move(out.bytes);
    m.reads = in.requests.size();
    return m;
}

const Way ONE_THREAD{1, 0, 0};

Bytes inflate_raw(const Bytes& in, std::size_t expected) {
    Bytes out(expected + 1);
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - s.avail_out);
    inflateEnd(&s);
    return out;
}

Bytes text(std::size_t n, unsigned seed) {
    static const char* words[] = {"segment", "thread", "window", "chain", "match", "literal",
                                  "block",   "tree",   "the",    "of",    "and",   "a"};
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        const char* w = words[rng() % std::size(words)];
        v.insert(v.end(), w, w + std::strlen(w));
        v.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

Bytes random_bytes(std::size_t n, unsigned seed, unsigned alphabet) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() % alphabet);
    return v;
}

// Stretches of text, noise, runs and repeats of earlier stretches, so that
// blocks of every kind follow each other and matches cross the segments.
Bytes mixed(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        std::size_t len = 1000 + rng() % 40000;
        switch (rng() % 5) {
            case 0: {
                Bytes t = text(len, rng());
                v.insert(v.end(), t.begin(), t.end());
                break;
            }
            case 1: {
                Bytes r = random_bytes(len, rng(), 256);
                v.insert(v.end(), r.begin(), r.end());
                break;
            }
            case 2:
                v.insert(v.end(), len, static_cast<uint8_t>(rng()));
                break;
            default:
                if (v.size() > 100) {
                    std::size_t from = rng() % (v.size() - 50);
                    std::size_t take = std::min(len, v.size() - from);
                    Bytes copy(v.begin() + from, v.begin() + from + take);
                    v.insert(v.end(), copy.begin(), copy.end());
                }
        }
    }
    v.resize(n);
    return v;
}

// A period that a match never ends on the same phase in two parses: the
// segments never meet and the caller parses them.
Bytes periodic(std::size_t n) {
    Bytes pattern = random_bytes(517, 99, 256);
    Bytes v;
    while (v.size() < n) v.insert(v.end(), pattern.begin(), pattern.end());
    v.resize(n);
    return v;
}

// Long runs of one byte between stretches of text: segments that start
// inside a run are parsed by the caller, and runs end inside segments.
Bytes runs_between_text(unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v;
    for (int value : {0, int{'x'}, 0, 0xFF, int{' '}}) {
        Bytes t = text(rng() % 40000 + 1, rng());
        v.insert(v.end(), t.begin(), t.end());
        v.insert(v.end(), rng() % 150000 + 40000, static_cast<uint8_t>(value));
    }
    return v;
}

struct Case {
    std::string name;
    Bytes data;
};

std::vector<Case> cases() {
    return {
        {"text", text(500000, 1)},
        {"mixed", mixed(600000, 2)},
        {"noise", random_bytes(300000, 3, 256)},
        {"small alphabet", random_bytes(300000, 4, 4)},
        {"zeros", Bytes(400000, 0)},
        {"periodic", periodic(400000)},
        {"runs between text", runs_between_text(7)},
        // Ends just past a segment, and one byte into the next.
        {"text to a segment's end", text(3 * 65536 + 32768, 5)},
        {"text a byte on", text(4 * 65536 + 1, 6)},
    };
}

TEST(SegmentDeflate, SameBytesAsOneThread) {
    if (SMALL_BUILD) GTEST_SKIP() << "the small-memory build parses on one thread";
    // Threads, segment size, reach: the last reaches one byte, so that
    // parses mostly meet only where the caller parses on.
    const Way ways[] = {{2, 65536, 8192}, {3, 65536, 300}, {2, 131072, 31744}, {4, 98304, 1}};
    const std::vector<Case> inputs = cases();
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const Case& c = inputs[n];
        for (int level = 4; level <= 9; ++level) {
            Made want = make(c.data, level, ONE_THREAD);
            ASSERT_EQ(want.result.code, E_OK);
            ASSERT_FALSE(want.slides.empty());
            // Two of the ways per level, in turn.
            for (std::size_t w = 0; w < 2; ++w) {
                const Way& way = ways[(n + level + 2 * w) % std::size(ways)];
                SCOPED_TRACE(c.name + " at level " + std::to_string(level) + ", " +
                             std::to_string(way.threads) + " threads, segments of " +
                             std::to_string(way.segment) + ", reach " + std::to_string(way.reach));
                Made got = make(c.data, level, way);
                ASSERT_EQ(got.result.code, E_OK);
                ASSERT_EQ(got.bytes.size(), want.bytes.size());
                EXPECT_TRUE(got.bytes == want.bytes);
                EXPECT_EQ(got.flags, want.flags);
                EXPECT_EQ(got.type, want.type);
                EXPECT_EQ(got.slides, want.slides);
                EXPECT_EQ(got.reads, want.reads);
                EXPECT_EQ(got.result.compressed_size, want.result.compressed_size);
            }
        }
    }
}

TEST(SegmentDeflate, StoredChoicesAndWholeEntryStoreMatch) {
    if (SMALL_BUILD) GTEST_SKIP() << "the small-memory build parses on one thread";
    // Noise between text: stored blocks while the block's input is in the
    // window, and a seekable output that may store a whole entry.
    Bytes data = mixed(600000, 7);
    Bytes noise = random_bytes(300000, 8, 256);
    for (const Bytes* input : {&data, &noise}) {
        for (int level : {4, 6, 9}) {
            for (bool seekable : {false, true}) {
                Made want = make(*input, level, ONE_THREAD, seekable);
                Made got = make(*input, level, {2, 65536, 8192}, seekable);
                ASSERT_EQ(got.result.code, E_OK);
                EXPECT_TRUE(got.bytes == want.bytes)
                    << "level " << level << " seekable " << seekable;
                EXPECT_EQ(got.method, want.method);
                EXPECT_EQ(inflate_raw(got.bytes, input->size()), *input);
            }
        }
    }
}

TEST(SegmentDeflate, ReadAndWriteFailuresAsOnOneThread) {
    if (SMALL_BUILD) GTEST_SKIP() << "the small-memory build parses on one thread";
    Bytes data = text(500000, 9);
    const Way way{2, 65536, 8192};
    // A failed read ends the input where it failed.
    for (std::size_t fail_at :
         {std::size_t{0}, std::size_t{40000}, std::size_t{3 * 65536}, std::size_t{300001}}) {
        Made want = make(data, 6, ONE_THREAD, false, fail_at);
        Made got = make(data, 6, way, false, fail_at);
        ASSERT_EQ(got.result.code, E_OK);
        EXPECT_TRUE(got.bytes == want.bytes) << "read failing at " << fail_at;
        EXPECT_EQ(got.reads, want.reads);
    }
    // A failed write stops the entry with the same error and the same bytes
    // written before it.
    Made want = make(data, 6, ONE_THREAD, false, SIZE_MAX, 50000);
    Made got = make(data, 6, way, false, SIZE_MAX, 50000);
    EXPECT_EQ(want.result.code, E_WRITE_FAILED);
    EXPECT_EQ(got.result.code, want.result.code);
    EXPECT_STREQ(got.result.detail, want.result.detail);
    EXPECT_TRUE(got.bytes == want.bytes);
}

}  // namespace
}  // namespace kuv
