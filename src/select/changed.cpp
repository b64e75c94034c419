// The change test of -u, -f and -m.
#include "select/changed.h"

#include <cstdint>

#include "archive/extra_fields.h"

namespace kuv {

namespace {

// Three-way order of the entry's value against the file's: -1 when the entry's is smaller (file
// newer), 1 when larger, 0 when equal.
template <typename T>
int order_of(T entry, T file) {
    return entry < file ? -1 : (entry > file ? 1 : 0);
}

}  // namespace

int compare_with_file(const ArchiveEntry& entry, const FileFacts& file, bool tz_known,
                      bool sizes_comparable) {
    FileTimes entry_times;
    int order;
    bool same_slot;
    // With the low bit of entry_unix_times's result set, the Unix modification times are compared;
    // otherwise the MS-DOS times are, and equal MS-DOS times count as one slot.
    if ((entry_unix_times(entry, entry_times, tz_known) & 1) != 0) {
        order = order_of(entry_times.modification, file.times.modification);
        // Rounded up to an even second, as MS-DOS times are.
        same_slot =
            round_up_even(entry_times.modification) == round_up_even(file.times.modification);
    } else {
        order = order_of(entry.dos_time, file.dos_time);
        same_slot = order == 0;
    }
    // A stored name ending in '/' is a directory, whose size is never compared.
    const bool is_directory = !entry.stored_name().empty() && entry.stored_name().back() == '/';
    if (same_slot && sizes_comparable && !is_directory && file.size.known() &&
        file.size.bytes != entry.uncompressed_size) {
        // Same slot, different size: changed, whatever `order` says.
        return -1;
    }
    return order;
}

}  // namespace kuv
