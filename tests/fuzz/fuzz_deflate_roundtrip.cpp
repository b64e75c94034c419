// Compresses the fuzz input (after its first byte) at the level chosen by the
// first byte, to a seekable or a pipe-like output, with reads of a size also
// chosen by it, and checks that zlib inflates the result to the input, and
// that the search without its shortcuts gives the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "compress/deflater.h"

namespace {

struct Input : kuv::DeflateInput {
    const uint8_t* data;
    std::size_t size;
    std::size_t chunk;
    std::size_t pos = 0;
    uint32_t read(uint8_t* buffer, uint32_t want) override {
        std::size_t n = std::min({static_cast<std::size_t>(want), size - pos, chunk});
        if (n > 0) std::memcpy(buffer, data + pos, n);
        pos += n;
        return static_cast<uint32_t>(n);
    }
};

struct Output : kuv::DeflateOutput {
    std::vector<uint8_t> bytes;
    bool seekable = false;
    bool write(const uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return seekable; }
};

std::vector<uint8_t> inflate_raw(const std::vector<uint8_t>& in, std::size_t expected) {
    std::vector<uint8_t> out(expected + 1);
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) std::abort();
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&s, Z_FINISH);
    if (rc != Z_STREAM_END || s.avail_in != 0) std::abort();
    out.resize(out.size() - s.avail_out);
    inflateEnd(&s);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const int level = 1 + control % 9;
    const bool seekable = (control & 0x10) != 0;
    const std::size_t chunk = (control & 0x20) != 0 ? 1 + control % 97 : SIZE_MAX;

    static kuv::Deflater deflater;  // kept between inputs, as between entries
    Input in;
    in.data = data + 1;
    in.size = size - 1;
    in.chunk = chunk;
    Output out;
    out.seekable = seekable;
    uint16_t flags = 0, type = 0xFFFF, method = 8;
    kuv::DeflateResult r = deflater.deflate_entry(level, flags, type, method, in, out);
    if (r.code != kuv::E_OK || r.compressed_size != out.bytes.size()) std::abort();
    // The same entry with the plain search (reads of another size) must give
    // the same bytes.
    static kuv::Deflater plain;
    plain.set_search_shortcuts(false);
    Input again;
    again.data = data + 1;
    again.size = size - 1;
    again.chunk = chunk == SIZE_MAX ? 4093 : SIZE_MAX;
    Output plain_out;
    plain_out.seekable = seekable;
    uint16_t plain_flags = 0, plain_type = 0xFFFF, plain_method = 8;
    kuv::DeflateResult pr =
        plain.deflate_entry(level, plain_flags, plain_type, plain_method, again, plain_out);
    if (pr.code != kuv::E_OK || plain_out.bytes != out.bytes || plain_method != method) {
        std::abort();
    }
    std::vector<uint8_t> expected(data + 1, data + size);
    if (method == 0) {
        if (!seekable || out.bytes != expected) std::abort();
    } else if (method != 8 || inflate_raw(out.bytes, expected.size()) != expected) {
        std::abort();
    }
    return 0;
}
