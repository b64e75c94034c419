// Which old entries a run replaces, and which found files it adds: the
// selection after the arguments, before anything is written.
#pragma once

#include <cstddef>

namespace kuv {

struct Run;

// Decides for each selected old entry whether it is replaced (or deleted);
// returns how many are.
[[nodiscard]] std::size_t select_old_entries(Run& run);

// Drops found files outside the -t/-tt window, and the archive itself.
void prune_found_list(Run& run);

}  // namespace kuv
