// Writing the archive's records and copying unchanged entries from the old
// archive into the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "archive/entry.h"

namespace kuv {

// Each writer returns E_OK, or E_TEMP_FILE when a part is written short.
// They leave the output position alone.  No writer puts a wrapped
// number into a 32-bit field: a value that does not fit is a broken
// invariant (internal_error), since the callers give such values a Zip64
// home first.

// The local header.  When the local extra field holds a Zip64 block of 16
// bytes or more and the entry uses it (local_zip64, or a size of 0xFFFFFFFF
// or more), both size fields hold the marker and the block the uncompressed
// and compressed sizes; a block that is there but not used gets the sizes
// too, so it never says something else than the header.
[[nodiscard]] int write_local_header(const ArchiveEntry& entry, std::FILE* out);
// The data descriptor: 24 bytes with 8-byte sizes when the local header has
// its Zip64 block in use (local_zip64) or a size needs 64 bits, else 16.
[[nodiscard]] int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out);
// The size write_data_descriptor gives the entry's descriptor.
[[nodiscard]] std::size_t data_descriptor_size(const ArchiveEntry& entry);
[[nodiscard]] int write_central_header(const ArchiveEntry& entry, std::FILE* out);

// Gives the entry's central header room for its values: a size or the local
// header offset of 0xFFFFFFFF or more becomes a marked field whose value lives
// in the central extra field's Zip64 block, which is made or widened for it
// (only marked fields, in their order; fields the block already held stay
// marked, so a copied entry keeps its block as it was read).  An entry that
// gains a marked field needs version 4.5.  Returns E_OK, or E_TOO_BIG when
// the central extra field would pass 65535 bytes.
[[nodiscard]] int prepare_central_zip64(ArchiveEntry& entry);

// Makes sure a local header written afresh can hold the entry's sizes: when
// a size needs 64 bits and the local extra field has no Zip64 block, one is
// put in front of it and local_zip64 is set.  Returns E_OK or E_TOO_BIG.
[[nodiscard]] int prepare_local_zip64(ArchiveEntry& entry);

// True when the end of the archive needs the Zip64 end record and locator:
// more than 65535 entries, or a central directory size or offset of
// 0xFFFFFFFF or more.
[[nodiscard]] bool needs_zip64_end(uint64_t count, uint64_t central_size, uint64_t central_start);
// The bytes the end records take: the end record and its comment, behind the
// Zip64 end record and locator when they are needed.
[[nodiscard]] uint64_t end_records_size(uint64_t count, uint64_t central_size,
                                        uint64_t central_start, std::size_t comment_size);
// Writes the end of the archive right behind the central directory: with
// needs_zip64_end, the Zip64 end record (at central_start + central_size)
// and its locator first, and the fields of the end record that do not fit
// hold the markers 0xFFFF and 0xFFFFFFFF; then the end record and comment.
[[nodiscard]] int write_end_record(uint64_t count, uint64_t central_size, uint64_t central_start,
                                   std::string_view comment, std::FILE* out);

// Copies one entry from the old archive `in` to `out`, which stands at
// `output_offset`; updates header_offset (and with fix_mode >= 3 name_length)
// and advances `output_offset`.  `fix_mode` is the count of -F: from 2 on the
// local header is written afresh from the entry.  Exactly the counted bytes are copied: an old
// archive that ends early gives E_UNEXPECTED_END.  Other results: the seek's
// E_READ_FAILED/E_UNEXPECTED_END, E_TEMP_FILE, or fcopy's result.
[[nodiscard]] int copy_entry(ArchiveEntry& entry, std::FILE* in, std::FILE* out,
                             uint64_t& output_offset, int fix_mode);

}  // namespace kuv
