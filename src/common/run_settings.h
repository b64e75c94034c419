// The run-wide settings that the command line fills.  The run owns one
// RunSettings; only the command-line parser writes it, and everything below
// the run reads it (or the few fields it needs) through a const reference.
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

// -r walks the directories named; -R walks the current directory and
// selects by the patterns of the names.
enum class Recurse : int { none = 0, directories = 1, patterns = 2 };

// -l turns LF into CR LF, -ll (or more) CR LF into LF.
enum class EolMode : int { none = 0, lf_to_crlf = 1, crlf_to_lf = 2 };

// An include ('i'), exclude ('x') or recursion ('R') pattern.  The name is in
// the form the filters compare (converted to archive form and back); it is
// unset when the conversion gave nothing, and such a pattern is ignored.
struct Pattern {
    std::optional<std::string> name;
    int select = 0;
};

inline constexpr const char* DEFAULT_STORE_SUFFIXES = ".Z:.kuv:.zoo:.arc:.lzh:.arj";

// How disk names become archive names: -k (MS-DOS 8.3 names) and -j (the
// last component only, store_paths false).
struct NameRules {
    bool dos_names = false;
    bool store_paths = true;
};

struct RunSettings {
    Action action = ACTION_ADD;
    int level = 6;
    int method = -1;  // -1 best, 0 store only (-0)
    int store_paths = 1;
    Recurse recurse = Recurse::none;
    int move_files = 0;
    int dos_names = 0;
    int verbose = 0;
    int quiet = 0;
    int fix_mode = 0;
    int adjust_sfx = 0;
    int junk_sfx = 0;
    EolMode eol_mode = EolMode::none;
    int hidden_system = 0;
    int volume_label = 0;  // 1: -$, add the volume label
    int no_dir_entries = 0;
    int no_extra_fields = 0;
    int store_links = 0;  // 1: -y, a symbolic link is stored as a link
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

    [[nodiscard]] NameRules name_rules() const { return {dos_names != 0, store_paths != 0}; }
    // Links are kept as links (-y): never with -k, whose MS-DOS entries
    // cannot say that an entry is a link.
    [[nodiscard]] bool keeps_links() const { return store_links != 0 && dos_names == 0; }
};

}  // namespace kuv
