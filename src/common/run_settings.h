// The run-wide settings that the command line fills (one program-wide
// RunSettings), and the run-wide state of the main run (one RunState).  Only
// the command-line parser writes the settings; everything else reads them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kuv {

enum Action : int {
    ACTION_DELETE = 0,
    ACTION_ADD = 1,
    ACTION_UPDATE = 2,
    ACTION_FRESHEN = 3,
};

// An include ('i'), exclude ('x') or recursion ('R') pattern.  The name is in
// the form the filters compare (converted to archive form and back); it is
// unset when the conversion gave nothing, and such a pattern is ignored.
struct Pattern {
    std::optional<std::string> name;
    int select = 0;
};

inline constexpr const char* DEFAULT_STORE_SUFFIXES = ".Z:.kuv:.zoo:.arc:.lzh:.arj";

struct RunSettings {
    int action = ACTION_ADD;
    int level = 6;
    int method = -1;  // -1 best, 0 store only (-0)
    int store_paths = 1;
    int recurse = 0;  // 1 for -r, 2 for -R
    int move_files = 0;
    int dos_names = 0;
    int verbose = 0;
    int quiet = 0;
    int fix_mode = 0;
    int adjust_sfx = 0;
    int junk_sfx = 0;
    int eol_mode = 0;  // 1 LF to CR LF, 2 CR LF to LF
    int hidden_system = 0;
    int volume_label = 0;  // 1 asked for, 2 added
    int no_dir_entries = 0;
    int no_extra_fields = 0;
    std::optional<std::string> store_suffixes = std::string(DEFAULT_STORE_SUFFIXES);
    std::optional<std::string> temp_dir;
    int temp_dir_given = 0;
    int entry_comments = 0;
    int archive_comment = 0;
    int latest_time = 0;
    int test_after = 0;
    uint32_t since_time = 0;   // DosDateTime; files at or after it
    uint32_t before_time = 0;  // DosDateTime; files before it, 0 for no limit
    int append_in_place = 0;
    int names_from_stdin = 0;

    std::vector<Pattern> pattern_list;  // pattern_count is its size
    std::size_t include_count = 0;      // patterns whose select is not 'x'
};

extern RunSettings settings;

// Run-wide state that ties the subsystems together.
struct RunState {
    // The archive's file name after normalisation, or "-" for standard
    // output; unset until the archive argument is seen.
    std::optional<std::string> archive_name;
    // The archive being written: a temporary name, "-", or (appending in
    // place) the archive itself, told by `temp_is_archive`.
    std::optional<std::string> temp_archive_name;
    bool temp_is_archive = false;
    std::FILE* temp_archive_file = nullptr;
    // Progress messages: standard output, or standard error when the archive
    // itself goes to standard output.
    std::FILE* message_stream = nullptr;
    // TZ is set and not empty.
    bool tz_known = false;
    // Where comment lines are read from: standard input at the start, unset
    // once standard input carries entry data or names.
    std::FILE* comment_input = nullptr;
    bool comment_input_taken = false;  // stdin carries data or names
    // Index of the first file-name argument, 0 when there is none.
    int first_name_index = 0;
    // The program's own path as argument 0 gave it.
    std::string program_path;
    // Some file failed to open or read, or a directory could not be listed:
    // the run ends with exit code 18.
    bool open_failed = false;
    // The archive being written can seek back (decided when it is opened;
    // standard output only when it is a regular file at offset 0 opened
    // without O_APPEND).  Otherwise data descriptors follow the entries.
    bool output_seekable = true;
    // The archive file that stands at the archive's name as this run left it
    // (the one it read and locked, then the one it wrote): -m deletes files
    // only while the name still refers to it.
    bool archive_id_known = false;
    uint64_t archive_device = 0;
    uint64_t archive_inode = 0;
    // A second temporary file (the copy of the new archive to another file
    // system), deleted by the fatal clean-up while it is set.
    std::optional<std::string> second_temp_name;
};

extern RunState run_state;

// The message stream, standard output until the run sets another.
std::FILE* message_stream();

}  // namespace kuv
