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
[[nodiscard]] const uint8_t* find_zip64_block(ExtraBytes extra, std::size_t length,
                                              std::size_t& size);

// Scans an extra field for Unix times (the extended timestamp 0x5455, the
// old Unix field 0x5855) and the 64-bit NTFS times (0x000A), which win when
// present: all three of its times are taken, even from a central field.  `central` tells that the
// area is a central extra field (only the modification time is taken there).  Fills `times` (may be
// null) and returns bit 0 for the modification time, bit 1 for the access time, bit 2 for the third
// (creation) time, which goes into status_change.  Truncated blocks are ignored; the Unix fields'
// times are read as signed 32-bit values, the NTFS ones rounded down to the second.
[[nodiscard]] unsigned scan_extra_times(const uint8_t* area, std::size_t length, bool central,
                                        FileTimes* times);

// The Unix times of an entry from its extra fields: 0 at once while TZ is not
// known (`tz_known` false); else the scan of the local extra field, or, when
// that gives nothing, of a distinct central extra field.
[[nodiscard]] unsigned entry_unix_times(const ArchiveEntry& entry, FileTimes& times, bool tz_known);

// The NTFS tick count (100 ns since 1601-01-01 UTC) of a Unix time; times
// before 1601 give 0, times past the count's range its last second.
[[nodiscard]] uint64_t unix_to_ntfs(int64_t seconds);

// True when the 32-bit extended timestamp holds `seconds` without doubt:
// from 1970-01-01 to 2038-01-19 (readers differ on negative values).
[[nodiscard]] bool fits_extended_timestamp(int64_t seconds);

// Gives a new entry its time field as its local and central extra field (one
// buffer) when TZ is known: the 9-byte extended timestamp when the
// modification time fits it and the MS-DOS fields hold it (`dos_clamped`
// false), else the 36-byte NTFS field (0x000A) with that time as all three of
// its times.  Returns E_OK or E_NO_MEMORY.
[[nodiscard]] int add_time_extra_field(ArchiveEntry& entry, const FileTimes& times, bool tz_known,
                                       bool dos_clamped = false);

}  // namespace kuv
