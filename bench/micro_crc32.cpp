// CRC-32 throughput: the form the run chooses (carry-less multiplication
// where the processor has it), the slicing-by-8 tables and the
// byte-at-a-time rule they must equal, over buffers of the sizes the entry
// reader hands them.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "compress/crc32.h"

namespace {

std::vector<uint8_t> random_buffer(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc32(benchmark::State& state) {
    auto buf = random_buffer(static_cast<std::size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = kuv::crc32_update(crc, buf.data(), buf.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(2048)->Arg(32768)->Arg(262144);

void BM_Crc32Table(benchmark::State& state) {
    auto buf = random_buffer(static_cast<std::size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = kuv::crc32_update_table(crc, buf.data(), buf.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32Table)->Arg(2048)->Arg(32768);

void BM_Crc32ByteAtATime(benchmark::State& state) {
    auto buf = random_buffer(static_cast<std::size_t>(state.range(0)));
    const uint32_t* table = kuv::crc32_table();
    uint32_t crc = 0;
    for (auto _ : state) {
        uint32_t c = ~crc;
        for (uint8_t b : buf) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        crc = ~c;
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32ByteAtATime)->Arg(32768);

}  // namespace
