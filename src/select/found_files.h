// One file found on disk and selected for adding (the Selection keeps the
// list of them), and the reader of one name per line.
#pragma once

#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace kuv {

// One file found on disk, not yet in the archive.
struct FoundFile {
    std::string disk_name;     // as passed to add_found_file; what is opened
    std::string stored_name;   // archive form, written into the headers
    std::string display_name;  // external form; messages and lookups
    int dos_only = 0;
    bool is_volume_label = false;
};

// Reads the next name from `stream`: CR and LF end a name, empty lines are
// skipped, no trimming.  Names up to PATH_MAX bytes; a longer line is skipped
// with a warning naming its start, and so is a line holding a NUL byte.  None
// at end of input (after checking the interrupt flag).
[[nodiscard]] std::optional<std::string> read_name_line(std::FILE* stream);

}  // namespace kuv
