// The MS-DOS date and time of the archive records and the Unix times kept
// beside them: the types every layer passes around.
#pragma once

#include <cstdint>

namespace kuv {

// MS-DOS date (high 16 bits) and time (low 16 bits); compares chronologically
// as an unsigned number; 0 means no time.
using DosDateTime = uint32_t;

// Calendar times in seconds since 1970-01-01 00:00 UTC.  Kept in 64 bits in
// memory; the extended-timestamp field stores signed 32-bit values.
struct FileTimes {
    int64_t access = 0;
    int64_t modification = 0;
    int64_t status_change = 0;
};

}  // namespace kuv
