// The files found on disk and selected for adding, the include/exclude
// filters, the duplicate check, and the reader of one name per line.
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

// The found files in insertion order; std::list erases in constant time.
extern std::list<FoundFile> found_list;

// Offers one disk name: selects the existing entry of that name (names
// compare as bytes, case-sensitively), or appends a new FoundFile, or drops it (a name that
// converts to nothing, one the patterns filter out, or the archive file
// itself, recognised by its file status; with the archive on standard output,
// by the status of standard output when that is a regular file).
// `is_directory` is 1 when the name names a directory (it already ends in
// '/'); `is_volume_label` marks the -$ label, whose name is its text.  Returns
// E_OK (the list has no limit of its own: past 65535 entries the archive
// gets a Zip64 end record).
[[nodiscard]] int add_found_file(const std::string& name, int is_directory,
                                 bool is_volume_label = false);

// True when the name is selected by settings.pattern_list (exclusion wins;
// 'R' patterns test the trailing components).  Patterns match case-sensitively.
[[nodiscard]] bool name_passes_filters(std::string_view name);

// Removes repeated disk names and refuses two disk names with one stored name
// (three warnings, E_BAD_ARGS).  Returns E_OK, E_NO_MEMORY or E_BAD_ARGS.
[[nodiscard]] int check_duplicates();

// Removes a record from found_list; returns the iterator after it.
std::list<FoundFile>::iterator free_found_file(std::list<FoundFile>::iterator record);

// Reads the next name from `stream`: CR and LF end a name, empty lines are
// skipped, no trimming.  Names up to PATH_MAX bytes; a longer line is skipped
// with a warning naming its start, and so is a line holding a NUL byte.  None
// at end of input (after checking the interrupt flag).
[[nodiscard]] std::optional<std::string> read_name_line(std::FILE* stream);

// Forgets the cached status of the archive file (the archive-itself test);
// the run calls it when the archive is named.
void reset_archive_status();

}  // namespace kuv
