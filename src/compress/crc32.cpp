// CRC-32 (reflected polynomial 0xEDB88320).
#include "compress/crc32.h"

#include <array>

namespace kuv {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> TABLE = make_table();
static_assert(TABLE[1] == 0x77073096u && TABLE[128] == 0xEDB88320u);

}  // namespace

const uint32_t* crc32_table() { return TABLE.data(); }

uint32_t crc32_update(uint32_t crc, const uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr) return 0;
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = TABLE[(c ^ buffer[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace kuv
