// The end of a run: the -o time stamp, the -m deletion, releasing the lists.
#include "driver/finish.h"

#include <cstdio>
#include <cstdlib>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/moved_files.h"
#include "fs/archive_lock.h"
#include "fs/file_times.h"
#include "fs/temp_files.h"
#include "select/found_files.h"

namespace kuv {

namespace {

// The time of the newest entry that is not a directory: its Unix modification
// time when the extra field has one, else its MS-DOS time.  0 when there is
// none.
DosDateTime latest_entry_time() {
    DosDateTime latest = 0;
    for (const ArchiveEntry& e : archive_state.entry_list) {
        if (!e.stored_name.empty() && e.stored_name.back() == '/') continue;
        FileTimes times;
        DosDateTime t =
            (entry_unix_times(e, times) & 1) ? unix_to_dos_time(times.modification) : e.dos_time;
        if (t > latest) latest = t;
    }
    return latest;
}

void stamp_archive_time() {
    const std::string& name = *run_state.archive_name;
    if (archive_state.entry_list.empty()) {
        warn("kuv file is empty, can't make it as old as latest entry", "");
        return;
    }
    DosDateTime latest = latest_entry_time();
    if (latest == 0) {
        warn("kuv file has only directories, can't make it as old as latest entry", "");
        return;
    }
    if (set_file_time(name, latest) != 0) warn("could not set the time of kuv file: ", name);
}

// True when the archive's name refers to the archive this run left there:
// only then do the moved files stand in it.  Another run could have put its
// own archive there meanwhile (one that does not hold this run's files).
bool archive_is_still_ours() {
    const std::string& name = *run_state.archive_name;
    if (name == "-") return true;
    FileId now;
    if (!run_state.archive_id_known || !file_id_of(name, now)) return false;
    return now.device == run_state.archive_device && now.inode == run_state.archive_inode;
}

}  // namespace

void release_lists() {
    found_list.clear();
    archive_state.entry_list.clear();
    archive_state.sorted_entries.clear();
    settings.pattern_list.clear();
    settings.include_count = 0;
}

int finish_run(int code) {
    if (settings.latest_time && run_state.archive_name && *run_state.archive_name != "-") {
        stamp_archive_time();
    }
    // The moved files go only now: the archive is complete and in place.
    // After an interrupt they stay where they are.
    if (settings.move_files && run_state.archive_name) {
        check_interrupt();
        if (!archive_is_still_ours()) {
            warn("kuv file is not the one this run wrote, moved files kept: ",
                 *run_state.archive_name);
        } else {
            int r = remove_moved_files();
            if (r != E_OK) fatal_error(r, "was deleting moved files and directories");
        }
    }
    settings.temp_dir.reset();
    run_state.archive_name.reset();
    archive_state.archive_comment.clear();
    release_lists();
    return code;
}

void end_after_screen() {
    release_lists();
    std::fflush(stdout);
    std::exit(E_OK);
}

}  // namespace kuv
