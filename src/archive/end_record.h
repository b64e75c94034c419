// Finding and reading the end record of an archive, with its comment and the
// Zip64 end record a locator points at.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/entry.h"

namespace kuv {

// What the end record tells the reader.
struct EndRecord {
    uint64_t offset = 0;  // where the end record begins
    uint64_t entries_on_disk = 0;
    uint64_t central_size = 0;
    uint64_t stored_central_offset = 0;
    // Where the central directory ends: the Zip64 end record when there is
    // one, else the end record.
    uint64_t directory_end = 0;
    bool zip64 = false;
};

// Finds and reads the end record, the archive comment and the Zip64 end
// record when a locator stands before the end record.  Sets the preamble
// length to the end record's offset.  Returns E_OK, E_BAD_STRUCTURE or a read
// error.
[[nodiscard]] int read_end_record(std::FILE* f, uint64_t file_size, EndRecord& record,
                                  ArchiveState& archive_state);

}  // namespace kuv
