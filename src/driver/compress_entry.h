// Compressing one file into one new entry of the archive being written:
// store or deflate, line-end translation, CRC, header rewrite or data
// descriptor, and the statistics line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "archive/entry.h"

namespace kuv {

// Writes the entry's file into `out`, which stands at output_offset.  Returns
// E_OK; E_FILE_NOT_FOUND when the file cannot be examined or opened;
// E_KIND_MISMATCH when a directory meets a file name or the reverse (in both
// cases no field of the entry has been changed); E_NO_MEMORY; E_TEMP_FILE;
// E_READ_FAILED; or a writer's error.  Some failures end the run inside.
[[nodiscard]] int compress_entry(ArchiveEntry& entry, std::FILE* out);

// Releases the compressor's memory; called when the output is closed.
void deflate_free();

// True when `name` ends in one of the suffixes of `list` (':' or ';'
// separated, case-insensitive; an empty element matches every name).
[[nodiscard]] bool has_store_suffix(std::string_view name, std::string_view list);

// The space saved in per cent, rounded half up; 0 when compressed >= total.
[[nodiscard]] int savings_percent(uint64_t total, uint64_t compressed);

}  // namespace kuv
