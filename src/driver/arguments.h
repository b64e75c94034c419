// Extending the argument vector before option parsing: arguments passed in
// the environment with a leading '~', and default options from KUVOPT or KUV.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv {

// When the first environment strings begin with '~', they replace the
// argument vector (each without its '~'; the first is the program name).
void take_tilde_arguments(std::vector<std::string>& args, char** environment);

// Inserts the words of the variable `first`, or when that is unset or blank of
// `second`, between the program name and the first argument.  No quoting.
void insert_env_options(std::vector<std::string>& args, const char* first, const char* second);

// The number of white-space separated words.
[[nodiscard]] int count_words(std::string_view text);

}  // namespace kuv
