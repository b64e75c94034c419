// The removal of moved files after -m: the files first, then the directories
// they leave empty, deepest first.
#include "driver/moved_files.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "archive/entry.h"
#include "archive/lookup.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/run.h"
#include "fs/names.h"
#include "fs/temp_files.h"

namespace kuv {

namespace {

// The identity of the archive file, so that -m never deletes the archive.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileIdentity identity_of(const std::string& name) {
    FileIdentity id;
    struct stat status;
    if (stat(name.c_str(), &status) == 0) {
        id.known = true;
        id.device = status.st_dev;
        id.inode = status.st_ino;
    }
    return id;
}

bool ends_in_slash(std::string_view name) {
    return !name.empty() && name.back() == '/';
}

// Entries whose disk files a move must never delete: standard input, the
// volume label, a file that failed to read, a disk name from the archive that
// is no safe relative path, and the archive itself.
bool must_keep(const ArchiveEntry& entry, const FileIdentity& archive) {
    if (entry.disk_name() == "-" || entry.is_volume_label || entry.read_failed) return true;
    if (entry.disk_name_from_archive && is_unsafe_archive_path(entry.disk_name())) return true;
    if (archive.known) {
        FileIdentity id = identity_of(entry.disk_name_text());
        if (id.known && id.device == archive.device && id.inode == archive.inode) return true;
    }
    return false;
}

}  // namespace

int remove_moved_files(Run& run) {
    FileIdentity archive;
    if (run.archive.name && *run.archive.name != "-") {
        archive = identity_of(*run.archive.name);
    }

    // First pass: delete the moved files; collect the directories they leave.
    std::vector<ArchiveEntry*> moved;
    std::size_t directory_count = 0;
    for (ArchiveEntry& entry : run.archive.entry_list) {
        if (entry.selection != EntrySelection::act_on && entry.delete_on_move == 0) continue;
        entry.selection = EntrySelection::act_on;
        if (must_keep(entry, archive)) continue;
        moved.push_back(&entry);
        if (ends_in_slash(entry.stored_name())) {
            ++directory_count;
            continue;
        }
        // Only a regular file's content is what the archive holds: a device
        // node or a FIFO would be lost, not moved.
        struct stat st;
        if (stat(entry.disk_name_text().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            warn("not a regular file, not deleted: ", entry.disk_name());
            continue;
        }
        if (run.settings.verbose) {
            std::fprintf(run.messages.stream, "kuv diagnostic: deleting file %s\n",
                         shown_name(entry.disk_name()).c_str());
        }
        if (delete_file(entry.disk_name_text()) != 0) warn("error deleting ", entry.disk_name());
        if (run.settings.no_dir_entries) {
            // Without directory entries the file stands for its parent.
            std::string parent = entry.disk_name_text();
            cut_at_last(parent, '/');
            std::string stored(entry.stored_name());
            cut_at_last(stored, '/');
            if (!stored.empty()) stored += '/';
            entry.set_stored_name(stored);
            entry.set_disk_name(parent);
            entry.name_length = static_cast<uint16_t>(entry.stored_name().size());
            if (entry.name_length != 0) ++directory_count;
        }
    }
    if (directory_count == 0) return E_OK;

    // Second pass: the directories, subdirectories before their parents.
    std::vector<ArchiveEntry*> directories;
    directories.reserve(directory_count);
    std::optional<std::string_view> previous;
    for (ArchiveEntry* entry : moved) {
        if (!ends_in_slash(entry->stored_name())) continue;
        if (previous && entry->disk_name() == *previous) continue;
        directories.push_back(entry);
        previous = entry->disk_name();
    }
    std::stable_sort(directories.begin(), directories.end(),
                     [](const ArchiveEntry* a, const ArchiveEntry* b) {
                         return compare_entries_descending(a, b) < 0;
                     });

    std::string last_removed;
    for (const ArchiveEntry* entry : directories) {
        std::string name = entry->disk_name_text();
        if (name.empty()) continue;
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        if (name == last_removed) continue;
        if (run.settings.verbose) {
            std::fprintf(run.messages.stream, "deleting directory %s (if empty)                \n",
                         shown_name(name).c_str());
        }
        (void)remove_directory(name);  // a directory still in use stays
        last_removed = name;
    }
    return E_OK;
}

}  // namespace kuv
