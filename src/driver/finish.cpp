// The end of a run: the -o time stamp, the -m deletion, releasing the lists.
#include "driver/finish.h"

#include <cstdio>
#include <cstdlib>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/moved_files.h"
#include "driver/run.h"
#include "fs/archive_lock.h"
#include "fs/file_times.h"
#include "fs/temp_files.h"

namespace kuv {

namespace {

// The time of the newest entry that is not a directory: its Unix modification
// time when the extra field has one, else its MS-DOS time.  0 when there is
// none.
DosDateTime latest_entry_time(const Run& run) {
    DosDateTime latest = 0;
    for (const ArchiveEntry& e : run.archive.entry_list) {
        if (!e.stored_name().empty() && e.stored_name().back() == '/') continue;
        FileTimes times;
        DosDateTime t = (entry_unix_times(e, times, run.state.tz_known) & 1)
                            ? unix_to_dos_time(times.modification)
                            : e.dos_time;
        if (t > latest) latest = t;
    }
    return latest;
}

void stamp_archive_time(const Run& run) {
    const std::string& name = *run.archive.name;
    if (run.archive.entry_list.empty()) {
        warn("kuv file is empty, can't make it as old as latest entry", "");
        return;
    }
    DosDateTime latest = latest_entry_time(run);
    if (latest == 0) {
        warn("kuv file has only directories, can't make it as old as latest entry", "");
        return;
    }
    if (set_file_time(name, latest) != 0) warn("could not set the time of kuv file: ", name);
}

// True when the archive's name refers to the archive this run left there:
// only then do the moved files stand in it.  Another run could have put its
// own archive there meanwhile (one that does not hold this run's files).
bool archive_is_still_ours(const Run& run) {
    const std::string& name = *run.archive.name;
    if (name == "-") return true;
    FileId now;
    if (!run.state.archive_id_known || !file_id_of(name, now)) return false;
    return now.device == run.state.archive_device && now.inode == run.state.archive_inode;
}

}  // namespace

void release_lists(Run& run) {
    run.selection.found_list.clear();
    run.archive.entry_list.clear();
    run.archive.sorted_entries.clear();
}

int finish_run(Run& run, int code) {
    if (run.settings.latest_time && run.archive.name && *run.archive.name != "-") {
        stamp_archive_time(run);
    }
    // The moved files go only now: the archive is complete and in place.
    // After an interrupt they stay where they are.
    if (run.settings.move_files && run.archive.name) {
        check_interrupt();
        if (!archive_is_still_ours(run)) {
            warn("kuv file is not the one this run wrote, moved files kept: ", *run.archive.name);
        } else {
            int r = remove_moved_files(run);
            if (r != E_OK) fatal_error(r, "was deleting moved files and directories");
        }
    }
    run.output.release();
    run.archive.name.reset();
    run.archive.archive_comment.clear();
    release_lists(run);
    return code;
}

void end_after_screen(Run& run) {
    release_lists(run);
    std::fflush(stdout);
    std::exit(E_OK);
}

}  // namespace kuv
