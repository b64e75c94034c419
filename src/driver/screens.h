// The help, version and licence screens.
#pragma once

namespace kuv {

inline constexpr const char* KUV_VERSION = "2.3";
inline constexpr const char* KUV_RELEASE_DATE = "12 December 2026";

void show_help();
void show_version();
void show_licence();

}  // namespace kuv
