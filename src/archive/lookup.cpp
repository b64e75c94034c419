// The sorted index of the existing archive's entries and the lookup by name.
#include "archive/lookup.h"

#include <algorithm>
#include <new>

#include "common/errors.h"
#include "common/wildcard.h"

namespace kuv {

int compare_entries(const ArchiveEntry* a, const ArchiveEntry* b) {
    return compare_names(a->stored_name(), b->stored_name());
}

int compare_entries_descending(const ArchiveEntry* a, const ArchiveEntry* b) {
    return compare_names(b->stored_name(), a->stored_name());
}

int compare_name_to_entry(std::string_view name, const ArchiveEntry* e) {
    return compare_names(name, e->display_name());
}

int build_sorted_entries(ArchiveState& archive_state) {
    auto& index = archive_state.sorted_entries;
    index.clear();
    try {
        index.reserve(archive_state.entry_list.size());
        for (ArchiveEntry& e : archive_state.entry_list) index.push_back(&e);
    } catch (const std::bad_alloc&) {
        index.clear();
        return E_NO_MEMORY;
    }
    std::sort(index.begin(), index.end(), [](const ArchiveEntry* a, const ArchiveEntry* b) {
        return compare_entries(a, b) < 0;
    });
    return E_OK;
}

ArchiveEntry* find_entry(const ArchiveState& archive_state, std::string_view name) {
    // The index covers the entries as read; the run appends new entries to
    // the list only, so they are never found here.
    if (entry_count(archive_state) == 0 || archive_state.sorted_entries.empty()) return nullptr;
    auto slot = search_sorted(
        name, archive_state.sorted_entries,
        [](std::string_view key, const ArchiveEntry* e) { return compare_name_to_entry(key, e); });
    return slot ? archive_state.sorted_entries[*slot] : nullptr;
}

}  // namespace kuv
