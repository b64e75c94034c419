// CRC-32 (reflected polynomial 0xEDB88320), computed by slicing-by-8.
//
// The byte-at-a-time rule is c = T0[(c ^ b) & 0xFF] ^ (c >> 8).  Slicing-by-8
// folds eight such steps into one: table Tk[i] is the CRC contribution of byte
// value i followed by k zero bytes, so eight lookups into eight tables and one
// 64-bit load advance the register by eight bytes.  The result is bit for bit
// that of the byte rule; the head and the tail of the buffer use the byte rule.
#include "compress/crc32.h"

#include <array>
#include <cstring>

namespace kuv {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES[0][1] == 0x77073096u && TABLES[0][128] == 0xEDB88320u);

inline uint32_t byte_step(uint32_t c, uint8_t b) {
    return TABLES[0][(c ^ b) & 0xFF] ^ (c >> 8);
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

const uint32_t* crc32_table() {
    return TABLES[0].data();
}

uint32_t crc32_update(uint32_t crc, const uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr) return 0;
    uint32_t c = crc ^ 0xFFFFFFFFu;
    const uint8_t* p = buffer;
    // Byte steps up to an 8-byte boundary keep the wide loads aligned.
    while (length > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
        c = byte_step(c, *p++);
        --length;
    }
    while (length >= 8) {
        uint64_t w = load_le64(p) ^ c;
        c = TABLES[7][w & 0xFF] ^ TABLES[6][(w >> 8) & 0xFF] ^ TABLES[5][(w >> 16) & 0xFF] ^
            TABLES[4][(w >> 24) & 0xFF] ^ TABLES[3][(w >> 32) & 0xFF] ^
            TABLES[2][(w >> 40) & 0xFF] ^ TABLES[1][(w >> 48) & 0xFF] ^ TABLES[0][w >> 56];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) c = byte_step(c, *p++);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace kuv
