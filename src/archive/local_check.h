// The checks of the regular reader behind the central directory: every
// local header against its central header, and the entries against each
// other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "archive/entry.h"
#include "common/run_settings.h"

namespace kuv {

// Reads and checks the local header of one entry read from the central
// directory, and completes the entry from it.  Sets `span_end` to where the
// entry's bytes end: its data, and the descriptor behind them.
[[nodiscard]] int check_local_header(std::FILE* f, uint64_t file_size, ArchiveEntry& e,
                                     const RunSettings& settings, uint64_t& span_end);

// Two entries whose data would be the same bytes cannot both be copied
// into a rewritten archive as distinct entries.
[[nodiscard]] int check_distinct_offsets(const ArchiveState& archive_state);

// Entries whose bytes (local header, data, descriptor) overlap are one set
// of bytes read as several entries: copied into a new archive each would
// become a copy of its own, so that a small archive could turn into a huge
// one.  `spans` holds each entry's start and end, in list order; the starts
// are distinct (check_distinct_offsets).
[[nodiscard]] int check_no_overlaps(const ArchiveState& archive_state,
                                    std::vector<std::pair<uint64_t, uint64_t>> spans);

}  // namespace kuv
