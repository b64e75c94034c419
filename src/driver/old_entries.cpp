// Which old entries a run replaces, and which found files it adds.
#include "driver/old_entries.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"
#include "driver/run.h"
#include "fs/file_times.h"
#include "fs/names.h"
#include "select/changed.h"
#include "select/selection.h"

namespace kuv {

namespace {

struct TimeWindow {
    const RunSettings& settings;
    bool contains(DosDateTime t) const {
        return t != 0 && t >= settings.since_time &&
               (settings.before_time == 0 || t < settings.before_time);
    }
};

}  // namespace

// Decides for each selected old entry whether it is replaced (or deleted);
// returns how many are.
std::size_t select_old_entries(Run& run) {
    std::size_t change_count = 0;
    const TimeWindow window{run.settings};
    for (ArchiveEntry& e : run.archive.entry_list) {
        if (e.selection == EntrySelection::copy) continue;
        if (run.settings.action == ACTION_DELETE) {
            ++change_count;
            continue;
        }
        FileFacts file;
        DosDateTime& t = file.dos_time;
        if (e.disk_name_from_archive && is_unsafe_archive_path(e.disk_name())) {
            warn("unsafe name in kuv file, entry kept as it is: ", e.display_name());
        } else {
            t = query_file(e.disk_name_text(), nullptr, &file.size, &file.times,
                           run.selection.label_if(e.is_volume_label), run.settings.keeps_links());
        }
        bool in_window = window.contains(t);
        // Older, newer or the same age as its file, or changed in size within
        // the same 2-second slot (a missing file is outside every window).
        const int order = t == 0 ? 1
                                 : compare_with_file(e, file, run.state.tz_known,
                                                     run.settings.eol_mode == EolMode::none);
        bool replace = in_window && (run.settings.action == ACTION_ADD || order < 0);
        if (replace) {
            ++change_count;
            continue;
        }
        e.selection =
            run.settings.entry_comments ? EntrySelection::copy_and_comment : EntrySelection::copy;
        e.delete_on_move = in_window && order == 0;
        if (run.settings.verbose) {
            std::fprintf(run.messages.stream, "kuv diagnostic: %s %s\n",
                         shown_name(e.display_name()).c_str(),
                         e.delete_on_move ? "up to date" : "missing or early");
        }
    }
    return change_count;
}

// Drops found files outside the -t/-tt window, and the archive itself.
// Without a window the files on disk are not examined again: the scan found
// each one there a moment ago, and one that has gone since is told about
// when it cannot be opened.  Standard input is examined as before.
void prune_found_list(Run& run) {
    const TimeWindow window{run.settings};
    const bool windowed = run.settings.since_time != 0 || run.settings.before_time != 0;
    const std::string& archive = *run.archive.name;
    for (auto it = run.selection.found_list.begin(); it != run.selection.found_list.end();) {
        bool drop = run.settings.action == ACTION_DELETE || run.settings.action == ACTION_FRESHEN;
        if (!drop && (windowed || it->disk_name() == "-")) {
            DosDateTime t = query_file(it->disk_name_text(), nullptr, nullptr, nullptr,
                                       run.selection.label_if(it->is_volume_label));
            drop = !window.contains(t);
        }
        if (!drop) drop = archive != "-" && compare_names(it->display_name(), archive) == 0;
        it = drop ? run.selection.free_found_file(it) : std::next(it);
    }
}

}  // namespace kuv
