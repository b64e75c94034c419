// The extra fields of entries: the Unix times they carry, the Zip64 block of
// a local header, and the extended timestamp of a new entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/entry.h"

namespace kuv {

// The data of the first Zip64 block (0x0001) among the first `length` bytes
// of `extra`, and its size in `size`; null when there is none or the blocks
// run past the field.
[[nodiscard]] const uint8_t* find_zip64_block(const std::vector<uint8_t>& extra, std::size_t length,
                                              std::size_t& size);

// Scans an extra field for Unix times.  `central` tells that the area is a
// central extra field (only the modification time is taken there).  Fills
// `times` (may be null) and returns bit 0 for the modification time, bit 1 for
// the access time, bit 2 for the third (creation) time, which goes into
// status_change.  Truncated blocks are ignored; times are read as signed
// 32-bit values.
[[nodiscard]] unsigned scan_extra_times(const uint8_t* area, std::size_t length, bool central,
                                        FileTimes* times);

// The Unix times of an entry from its extra fields: 0 at once while TZ is not
// known (`tz_known` false); else the scan of the local extra field, or, when
// that gives nothing, of a distinct central extra field.
[[nodiscard]] unsigned entry_unix_times(const ArchiveEntry& entry, FileTimes& times, bool tz_known);

// Gives a new entry the 9-byte extended timestamp as its local and central
// extra field (one buffer) when TZ is known and the modification time fits a
// signed 32-bit value.  Returns E_OK or E_NO_MEMORY.
[[nodiscard]] int add_time_extra_field(ArchiveEntry& entry, const FileTimes& times, bool tz_known);

}  // namespace kuv
