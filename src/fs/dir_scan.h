// Turning file arguments into found files: wildcards in any path component,
// recursion for -r and -R, the volume label for -$, and names that select
// existing entries by pattern (for -d and -f).
#pragma once

#include <optional>
#include <string>

namespace kuv {

// Expands one argument (none: only the volume label is wanted).  Returns
// E_OK, E_NOT_MATCHED, E_NO_MEMORY or an error of add_named_file.
[[nodiscard]] int expand_wildcard(const std::optional<std::string>& name);

// One existing name, a directory (walked with -r/-R), or a pattern over the
// archive's entries.  Returns E_OK, E_NOT_MATCHED or E_NO_MEMORY.
[[nodiscard]] int add_named_file(const std::optional<std::string>& name, int exact_case);

// Expands wildcards in `whole` from position `tail` on.
[[nodiscard]] int expand_wildcard_path(std::string& whole, std::size_t tail);

}  // namespace kuv
