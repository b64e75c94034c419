// CRC-32 of ISO 3309 / ITU-T V.42, the check value of every ZIP entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

// The CRC of the data covered by `crc` followed by `length` bytes of `buffer`
// (pre- and post-inversion inside, so chained calls equal one call).  A null
// buffer returns 0; a length of 0 returns `crc` unchanged.  Uses carry-less
// multiplication when the processor has it, the tables otherwise; both give
// the same value.
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const uint8_t* buffer, std::size_t length);

// The same value computed with the tables alone, on every processor.
[[nodiscard]] uint32_t crc32_update_table(uint32_t crc, const uint8_t* buffer, std::size_t length);

// Whether this processor can run the carry-less multiplication form.
[[nodiscard]] bool crc32_clmul_supported();

// The same value computed with carry-less multiplication; may only be called
// when crc32_clmul_supported() holds.
[[nodiscard]] uint32_t crc32_update_clmul(uint32_t crc, const uint8_t* buffer, std::size_t length);

// The 256-entry table of the reflected polynomial 0xEDB88320.
[[nodiscard]] const uint32_t* crc32_table();

}  // namespace kuv
