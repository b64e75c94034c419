// CRC-32 of ISO 3309 / ITU-T V.42, the check value of every ZIP entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

// The CRC of the data covered by `crc` followed by `length` bytes of `buffer`
// (pre- and post-inversion inside, so chained calls equal one call).  A null
// buffer returns 0; a length of 0 returns `crc` unchanged.
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const uint8_t* buffer, std::size_t length);

// The 256-entry table of the reflected polynomial 0xEDB88320.
[[nodiscard]] const uint32_t* crc32_table();

}  // namespace kuv
