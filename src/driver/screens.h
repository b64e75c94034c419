// The help, version and licence screens.
#pragma once

#include <string>
#include <vector>

namespace kuv {

inline constexpr const char* KUV_VERSION = "2.3";
inline constexpr const char* KUV_RELEASE_DATE = "12 December 2026";

void show_help();
void show_version();
void show_licence();

// "--help" or "--version" as the first argument of the command line (before
// the default options are put in front): shows that screen, whatever standard
// input and output are, and returns true; the run then ends with 0.  Any
// other word that starts with "--" is taken as option letters, and fails.
[[nodiscard]] bool long_option_screen(const std::vector<std::string>& args);

}  // namespace kuv
