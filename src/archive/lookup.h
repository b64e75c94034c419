// The sorted index of the existing archive's entries and the lookup by name,
// byte for byte, case-sensitively (through compare_names).
#pragma once

#include <string_view>

#include "archive/entry.h"

namespace kuv {

// compare_names of the stored names, ascending and descending.
[[nodiscard]] int compare_entries(const ArchiveEntry* a, const ArchiveEntry* b);
[[nodiscard]] int compare_entries_descending(const ArchiveEntry* a, const ArchiveEntry* b);
// compare_names of a name with the entry's display name.
[[nodiscard]] int compare_name_to_entry(std::string_view name, const ArchiveEntry* e);

// Builds archive_state.sorted_entries from entry_list.  Returns E_OK or
// E_NO_MEMORY.
[[nodiscard]] int build_sorted_entries(ArchiveState& archive_state);

// The entry of the existing archive with this name, or nullptr.  Entries added
// by the run are never found.
[[nodiscard]] ArchiveEntry* find_entry(const ArchiveState& archive_state, std::string_view name);

}  // namespace kuv
