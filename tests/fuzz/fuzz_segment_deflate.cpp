// Compresses an input on one thread and parsed in segments on several, and
// requires the same bytes, flags, slide calls and reads.
//
// The fuzz input is a short program that grows into a long input (segments
// are at least 64 KB): the first bytes choose the level, the threads, the
// segment size and how far a parse reaches past its segment; then each
// command appends noise, a run, a copy of earlier bytes, or its own bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "compress/deflater.h"

namespace {

struct Input : kuv::DeflateInput {
    const std::vector<uint8_t>& data;
    std::size_t pos = 0;
    std::size_t reads = 0;
    explicit Input(const std::vector<uint8_t>& d) : data(d) {}
    uint32_t read(uint8_t* buffer, uint32_t want) override {
        ++reads;
        std::size_t n = std::min<std::size_t>(want, data.size() - pos);
        if (n > 0) std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        return static_cast<uint32_t>(n);
    }
    uint64_t known_size() override { return data.size(); }
};

struct Output : kuv::DeflateOutput {
    std::vector<uint8_t> bytes;
    bool seekable = false;
    std::vector<uint64_t> at_slides;  // where each slide fell, and the bytes written by then
    bool write(const uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return seekable; }
};

constexpr std::size_t LONGEST_INPUT = 1 << 20;

std::vector<uint8_t> grow(const uint8_t* p, std::size_t size) {
    std::vector<uint8_t> v;
    uint32_t noise = 0x9E3779B9u;
    std::size_t i = 0;
    while (i + 3 <= size && v.size() < LONGEST_INPUT) {
        const uint8_t op = p[i];
        const std::size_t n = (std::size_t{p[i + 1]} << 8 | p[i + 2]) + 1;
        i += 3;
        switch (op % 4) {
            case 0:  // noise over an alphabet of 2 to 256 bytes
                for (std::size_t k = 0; k < n; ++k) {
                    noise = noise * 1664525u + 1013904223u;
                    v.push_back(static_cast<uint8_t>((noise >> 24) % (2 + op % 255)));
                }
                break;
            case 1:  // a run
                v.insert(v.end(), n, op);
                break;
            case 2:  // a copy from as far back as the next byte says
                if (!v.empty() && i < size) {
                    std::size_t back = 1 + (std::size_t{p[i++]} * 331) % v.size();
                    for (std::size_t k = 0; k < n * 4; ++k) v.push_back(v[v.size() - back]);
                }
                break;
            default: {  // its own bytes, repeated
                std::size_t take = std::min(size - i, std::size_t{1} + op % 64);
                for (std::size_t r = 0; r < n / 16 + 1; ++r) v.insert(v.end(), p + i, p + i + take);
                i += take;
            }
        }
    }
    v.resize(std::min(v.size(), LONGEST_INPUT));
    return v;
}

struct Made {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> at_slides;
    kuv::DeflateResult result;
    uint16_t flags = 0, type = 0xFFFF, method = 8;
    std::size_t reads = 0;
};

Made make(const std::vector<uint8_t>& data, int level, unsigned threads, uint64_t segment,
          uint32_t reach, bool seekable) {
    Made m;
    kuv::Deflater z;
    z.set_threads(threads);
    z.set_segment_layout(segment, reach, 0);
    Output out;
    out.seekable = seekable;
    z.set_slide_callback(
        [](void* o, uint64_t position) {
            auto* output = static_cast<Output*>(o);
            output->at_slides.push_back(position);
            output->at_slides.push_back(output->bytes.size());
        },
        &out);
    Input in(data);
    m.result = z.deflate_entry(level, m.flags, m.type, m.method, in, out);
    m.bytes = std::move(out.bytes);
    m.at_slides = std::move(out.at_slides);
    m.reads = in.reads;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int level = 4 + data[0] % 6;
    const unsigned threads = 2 + data[1] % 3;
    const uint64_t segment = uint64_t{32768} * (2 + data[2] % 4);
    const uint32_t reach = 1 + static_cast<uint32_t>(data[3]) * 124;
    const bool seekable = (data[0] & 0x80) != 0;
    std::vector<uint8_t> input = grow(data + 4, size - 4);

    Made one = make(input, level, 1, segment, reach, seekable);
    Made many = make(input, level, threads, segment, reach, seekable);
    if (one.result.code != kuv::E_OK || many.result.code != kuv::E_OK) std::abort();
    if (one.bytes != many.bytes || one.at_slides != many.at_slides || one.reads != many.reads ||
        one.flags != many.flags || one.type != many.type || one.method != many.method ||
        one.result.compressed_size != many.result.compressed_size) {
        std::abort();
    }
    return 0;
}
