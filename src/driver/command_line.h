// The command line: option letters, the argument state machine, -@ names,
// the -t/-tt dates, the include/exclude pattern pre-pass, and the tests made
// after the arguments.  Only this module writes RunSettings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/entry.h"
#include "driver/run.h"

namespace kuv {

enum ArgState : int {
    ARG_ARCHIVE = 0,
    ARG_TEMP_DIR = 1,
    ARG_DATE = 2,
    ARG_NAMES = 3,
    ARG_NAMES_SEEN = 4,
    ARG_PATTERNS = 5,
    ARG_RECURSE_PATTERNS = 6,
};

// The pattern pre-pass over args[1..]: fills settings.pattern_list and
// include_count.  Each @listfile is read once.
void build_pattern_list(Run& run, const std::vector<std::string>& args);

// The argument loop over args[1..]: option words, the archive argument (which
// is read at once), file names and -@ names.  Returns the final state.
[[nodiscard]] int process_arguments(Run& run, const std::vector<std::string>& args);

// A date of -t/-tt ("yyyy-mm-dd" or "mmddyyyy"); fatal E_BAD_ARGS when
// invalid.  `before` selects the -tt message.
[[nodiscard]] DosDateTime parse_date(std::string_view text, bool before);

// Handles one file name as the argument loop does: expand_wildcard under
// add/update, add_named_file(name, 1) otherwise; warns "name not matched: ".
void handle_file_name(Run& run, const std::string& name);

// The archive goes to standard output (archive argument "-", or no archive).
void use_standard_output_archive(Run& run);

// The tests after the arguments, at the places the main run calls them.
void check_end_of_arguments(const Run& run, int state);   // a missing -b path
void check_nothing_to_select(const Run& run, int state);  // patterns without names
void check_setting_conflicts(Run& run);                   // suffix list, -d, -F/-A, -T, stdout

}  // namespace kuv
