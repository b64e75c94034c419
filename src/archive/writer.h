// Writing the archive's records and copying unchanged entries from the old
// archive into the new one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "archive/entry.h"

namespace kuv {

// Each writer returns E_OK, or E_TEMP_FILE when a part is written short.
// They leave the output position alone.
[[nodiscard]] int write_local_header(const ArchiveEntry& entry, std::FILE* out);
[[nodiscard]] int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out);
[[nodiscard]] int write_central_header(const ArchiveEntry& entry, std::FILE* out);
[[nodiscard]] int write_end_record(uint16_t count, uint32_t central_size, uint32_t central_start,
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
