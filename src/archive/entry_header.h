// The rules of a new entry's local header: which version the entry needs,
// where its Zip64 fields go, the header written ahead of the data and made
// true after it (rewritten in place, or followed by a data descriptor), and
// the header of data that is all in hand before it is written.
//
// Sizes and offsets are counted in 64 bits.  An entry gets Zip64 fields only
// where a value reaches 0xFFFFFFFF; the rule for sizes not known in advance:
//  - the local header gets a 20-byte Zip64 block when the file's size, as
//    examined, is 0xFFFFFFFF or more (on an output that cannot seek as well:
//    the block then says that the descriptor has 8-byte sizes);
//  - on a seekable output, a header without that block whose sizes turn out
//    too big (a pipe, a growing file, line-end translation, deflate data
//    larger than the file) is rewritten as the header of an entry with a
//    data descriptor, zeros in its sizes, and a 24-byte descriptor follows
//    the data;
//  - on an output that cannot seek, the descriptor has 8-byte sizes when the
//    sizes passed 32 bits.
// The central header and the end of the archive take Zip64 fields from the
// final values (archive/writer.h), so a wrapped number never reaches the
// archive.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/entry.h"

namespace kuv {

// True when a value needs a Zip64 field: 0xFFFFFFFF itself is the marker.
[[nodiscard]] inline bool needs_zip64(uint64_t value) {
    return value >= 0xFFFFFFFFu;
}

// The version needed for the entry's headers: 4.5 with Zip64 fields in use.
[[nodiscard]] uint16_t version_needed_for(const ArchiveEntry& entry, uint16_t method);

// The bytes the entry's local header takes.
[[nodiscard]] uint64_t local_header_size(const ArchiveEntry& entry);

// Gives a file whose size, as examined, needs 64 bits the local Zip64 block
// for its sizes: 20 bytes behind the local extra field, values written with
// the header; the central extra field stays as it was.  On an output that
// cannot seek the sizes are announced in front of the data, so the block is
// in use at once (local_zip64) and the descriptor gets 8-byte sizes.
// Returns whether the block was reserved.
bool reserve_local_zip64(ArchiveEntry& entry, uint64_t file_size, bool output_seekable);

// What an entry's data came to: its CRC and sizes.
struct DataSums {
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
};

// Writes the local header of an entry whose sizes are made true after its
// data (complete_local_header) at `offset`, which becomes its header_offset.
// Returns E_OK or the writer's error.
[[nodiscard]] int write_open_local_header(ArchiveEntry& entry, std::FILE* out, uint64_t offset);

// Writes the local header of an entry whose data is all in hand (sizes of
// 32 bits, no reserved Zip64 block) at `offset`, as complete_local_header
// would have made it after the data: the final method, CRC and sizes, no data
// descriptor.  Returns E_OK or the writer's error.
[[nodiscard]] int write_closed_local_header(ArchiveEntry& entry, std::FILE* out, uint64_t offset,
                                            const DataSums& sums, uint16_t method);

// Makes the headers true once the data is written; the entry's data ends at
// `entry_end`.  With `rewrite` (a seekable output, the stream standing at the
// local header) the local header is rewritten in place and the stream goes
// back to `entry_end`; sizes past 32 bits go into the local Zip64 block when
// `zip64_reserved`, and without it the header becomes one of an entry with a
// descriptor (zeros for its CRC and sizes), and a 24-byte descriptor follows
// the data.  Without `rewrite` a data descriptor follows the data, and the
// central header keeps the local flags (no level bits).  `next_offset` gets
// where the archive's next byte goes.  Returns E_OK, a writer's error or
// E_WRITE_FAILED (the stream could not go back to the end).
[[nodiscard]] int complete_local_header(ArchiveEntry& entry, std::FILE* out, const DataSums& sums,
                                        uint16_t final_method, bool rewrite, bool zip64_reserved,
                                        uint64_t entry_end, uint64_t& next_offset);

}  // namespace kuv
