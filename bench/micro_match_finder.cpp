// Deflate engine throughput per level on text-like and binary-like data held
// in memory, with the output discarded: the match finder's hash chains and
// searches dominate, the trees and bit output follow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "compress/deflater.h"

namespace {

// Hands out `data` from `pos` onward; `data` is held by reference, so the vector must outlive the
// input. Once `pos` reaches the end, every read returns 0.
struct MemoryInput : kuv::DeflateInput {
    const std::vector<uint8_t>& data;
    std::size_t pos = 0;
    explicit MemoryInput(const std::vector<uint8_t>& d) : data(d) {}
    uint32_t read(uint8_t* buffer, uint32_t size) override {
        // `pos` only grows by `n`, and `n` is at most what is left, so `data.size() - pos` cannot
        // wrap.
        std::size_t n = std::min<std::size_t>(size, data.size() - pos);
        if (n > 0) std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        return static_cast<uint32_t>(n);
    }
};

// Counts the compressed bytes and drops them, so the measured time leaves out any output cost; it
// reports no seeking.
struct NullOutput : kuv::DeflateOutput {
    std::size_t bytes = 0;
    bool write(const uint8_t*, std::size_t size) override {
        bytes += size;
        return true;
    }
    bool is_seekable() override { return false; }
};

const std::vector<uint8_t>& text_data() {
    // Built on the first call only and kept; the fixed seed gives the same bytes on every run. The
    // loop stops at the first size of at least 4 MiB, so it can overshoot by up to eleven bytes
    // ("compressed" plus a separator).
    static const std::vector<uint8_t> data = [] {
        static const char* words[] = {"archive", "entry", "the",   "of",     "compressed",
                                      "window",  "hash",  "chain", "match",  "literal",
                                      "block",   "tree",  "code",  "length", "distance"};
        std::mt19937 rng(2);
        std::vector<uint8_t> v;
        while (v.size() < (4u << 20)) {
            const char* w = words[rng() % std::size(words)];
            v.insert(v.end(), w, w + std::strlen(w));
            v.push_back(rng() % 9 == 0 ? '\n' : ' ');
        }
        return v;
    }();
    return data;
}

const std::vector<uint8_t>& binary_data() {
    static const std::vector<uint8_t> data = [] {
        std::mt19937 rng(3);
        std::vector<uint8_t> v;
        uint32_t counter = 0;
        while (v.size() < (4u << 20)) {
            // Each round adds either 64 little-endian 32-bit counters rising by 0 to 63 (256
            // bytes), or a run of 0 to 511 bytes below 40.
            if (rng() % 2 == 0) {
                for (int i = 0; i < 64; ++i) {
                    counter += rng() % 64;
                    for (int k = 0; k < 4; ++k)
                        v.push_back(static_cast<uint8_t>(counter >> (8 * k)));
                }
            } else {
                for (int i = rng() % 512; i > 0; --i) v.push_back(static_cast<uint8_t>(rng() % 40));
            }
        }
        return v;
    }();
    return data;
}

void run_level(benchmark::State& state, const std::vector<uint8_t>& data) {
    const int level = static_cast<int>(state.range(0));
    // One deflater serves every iteration, while each iteration gets a fresh input and output and
    // so compresses the whole buffer.
    kuv::Deflater deflater;
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        MemoryInput in(data);
        NullOutput out;
        uint16_t flags = 0, type = 0xFFFF, method = 8;
        kuv::DeflateResult r = deflater.deflate_entry(level, flags, type, method, in, out);
        if (r.code != 0) state.SkipWithError("deflate failed");
        out_bytes = out.bytes;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    // Compressed size over input size, taken from the last iteration.
    state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(data.size());
}

void BM_DeflateText(benchmark::State& state) {
    run_level(state, text_data());
}
void BM_DeflateBinary(benchmark::State& state) {
    run_level(state, binary_data());
}
BENCHMARK(BM_DeflateText)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateBinary)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
