// One file found on disk and selected for adding (the Selection keeps the
// list of them), and the reader of one name per line.
#pragma once

#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "archive/entry.h"

namespace kuv {

// One file found on disk, not yet in the archive: already the new entry it
// becomes, to be acted on, with its names (the disk name kept apart only where
// it differs from the stored name), dos_only and is_volume_label set.  Writing
// it moves the list's node into the archive's list as it is: a run of a
// million files then holds a million entries at its peak, not a million
// entries and the records they were made from.
using FoundFile = ArchiveEntry;

// Reads the next name from `stream`: CR and LF end a name, empty lines are
// skipped, no trimming.  Names up to PATH_MAX bytes; a longer line is skipped
// with a warning naming its start, and so is a line holding a NUL byte.  None
// at end of input (after checking the interrupt flag).
[[nodiscard]] std::optional<std::string> read_name_line(std::FILE* stream);

}  // namespace kuv
