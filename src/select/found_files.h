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
// The names are kept as an entry keeps them (archive/entry.h): the display
// name is the stored name, and the disk name is kept apart only where it
// differs from the stored name.
struct FoundFile {
    std::string stored_name;  // archive form, written into the headers
    std::string disk_path;    // the disk name where it differs, else empty
    int dos_only = 0;
    bool is_volume_label = false;

    // External form; messages and lookups.
    [[nodiscard]] const std::string& display_name() const { return stored_name; }
    // As passed to add_found_file; what is opened.
    [[nodiscard]] const std::string& disk_name() const {
        return disk_path.empty() ? stored_name : disk_path;
    }
};

// Reads the next name from `stream`: CR and LF end a name, empty lines are
// skipped, no trimming.  Names up to PATH_MAX bytes; a longer line is skipped
// with a warning naming its start, and so is a line holding a NUL byte.  None
// at end of input (after checking the interrupt flag).
[[nodiscard]] std::optional<std::string> read_name_line(std::FILE* stream);

}  // namespace kuv
