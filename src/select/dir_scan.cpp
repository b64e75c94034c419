// The directory scan: expanding wildcards against directory listings, the
// recursive walk of -r and -R, the volume label, and names that select
// archive entries by pattern.
//
// A wildcard may stand in any component of a path.  The expansion lists the
// deepest directory of the path that can be listed, matches the first
// component after it against the listing, and for every match goes on with
// the rest of the path one level down.
#include "select/selection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/wildcard.h"
#include "fs/file_times.h"
#include "fs/names.h"
#include "platform/file_status.h"
#include "platform/volume_label.h"

namespace kuv {

// One directory on the walk's stack while its contents are walked.
class Selection::WalkLevel {
  public:
    WalkLevel(std::vector<std::pair<dev_t, ino_t>>& stack, const struct stat& s) : stack_(stack) {
        stack_.emplace_back(s.st_dev, s.st_ino);
    }
    ~WalkLevel() { stack_.pop_back(); }
    WalkLevel(const WalkLevel&) = delete;
    WalkLevel& operator=(const WalkLevel&) = delete;

  private:
    std::vector<std::pair<dev_t, ino_t>>& stack_;
};

bool Selection::on_walk(const struct stat& s) const {
    for (const auto& level : walk_stack_) {
        if (level.first == s.st_dev && level.second == s.st_ino) return true;
    }
    return false;
}

// Warns about a directory that exists but could not be listed (fully); the
// archive will miss what it holds, so the run must not end as a success.  A
// failure for want of resources ends the run before anything is written.
void Selection::report_unreadable(const std::string& directory, int error) {
    if (error == ENOENT || error == ENOTDIR) return;
    std::string shown = directory.empty() ? std::string(".") : directory;
    if (!failure_means_absent(error)) {
        errno = error;
        std::string detail = "was reading directory " + shown;
        if (error == ENOMEM) fatal_error(E_NO_MEMORY, detail + ": " + std::strerror(error));
        fatal_error(E_READ_FAILED, detail);
    }
    warn("could not read directory: ", shown);
    open_failed = true;
}

namespace {

// A path made of a directory text and an entry name.  "-" alone would mean
// standard input, so a file of that name is reached as "./-".
std::string entry_path(const std::string& directory, const std::string& entry) {
    if (directory.empty() && entry == "-") return "./-";
    return directory + entry;
}

bool is_directory_entry(const DirEntry& entry) {
    return (entry.attributes & DOS_DIRECTORY) != 0;
}

}  // namespace

// Selects the archive's entries whose stored names match `name` as a pattern:
// as given when exact_case is 1 (-d, -f), else converted to the archive form
// first.  The match itself is always case-sensitive.
int Selection::select_entries_by_pattern(const std::string& name, int exact_case) {
    std::string pattern = exact_case ? name : disk_to_archive_name(name, 0, settings_.name_rules());
    bool matched = false;
    for (ArchiveEntry& entry : archive_state_.entry_list) {
        if (!match_name(pattern, entry.stored_name(), CASE_EXACT)) continue;
        matched = true;
        const bool picked =
            settings_.pattern_list.empty() || name_passes_filters(entry.display_name());
        entry.selection = picked ? EntrySelection::act_on : EntrySelection::copy;
        if (settings_.verbose) {
            std::fprintf(messages_.stream, "kuv diagnostic: %scluding %s\n", picked ? "in" : "ex",
                         shown_name(entry.disk_name()).c_str());
        }
    }
    return matched ? E_OK : E_NOT_MATCHED;
}

// Walks the contents of a directory for -r/-R.  `prefix` is what each entry
// name is appended to ("" for the current directory).
int Selection::walk_directory(const std::string& name, const std::string& prefix, int exact_case) {
    DirListing scan;
    if (open_directory_scan(name, scan) != 0) {
        report_unreadable(name, scan.error());
        return E_OK;
    }
    DirEntry entry;
    while (scan.next(entry)) {
        check_interrupt();
        std::string path = entry_path(prefix, entry.name);
        if (!entry.followed) {
            // A link to nothing, or one of a loop of links: nothing to store,
            // but the user is told.
            warn(entry.error == ELOOP ? "symbolic link loop, left out: "
                                      : "dangling symbolic link, left out: ",
                 path);
            continue;
        }
        // The listing examined the name already (through the same links).
        int r = add_named_file(path, exact_case, &entry.status);
        if (r == E_NOT_MATCHED) {
            warn("name not matched: ", path);
        } else if (r != E_OK) {
            fatal_error(r, path);
        }
    }
    if (scan.error() != 0) report_unreadable(name, scan.error());
    return E_OK;
}

int Selection::open_directory_scan(const std::string& directory, DirListing& scan) const {
    // System entries are listed whatever -S says: they are never stored, and
    // never passed over without a word.
    return scan.open(directory, SCAN_MASK_SYSTEM, settings_.keeps_links()) == 0 ? 0 : -1;
}

bool Selection::examine_name(const std::string& name, struct stat& status) const {
    if (settings_.keeps_links() && lstat(name.c_str(), &status) == 0) return true;
    return stat(name.c_str(), &status) == 0;
}

bool Selection::read_volume_label(char drive) {
    (void)drive;  // no drives here: the label of the current directory's file system
    std::optional<VolumeLabel> found = volume_label_of("");
    if (!found || found->text.empty()) return false;
    label.name = found->text;
    label.time = unix_to_dos_time(found->modified);
    label.attributes = DOS_VOLUME_LABEL;
    label.unix_time = dos_to_unix_time(label.time);
    return true;
}

int Selection::expand_wildcard(const std::optional<std::string>& name) {
    if (settings_.volume_label && !label_taken) {
        label_taken = true;
        // No drives here: "C:" is an ordinary name, so the label is always
        // that of the current directory's file system.
        if (read_volume_label(0)) (void)add_found_file(label.name, 0, true);
    }
    if (!name) return E_OK;
    if (*name == "-") return add_found_file("-", 0);

    // A name that exists is taken as it is, colons and all, and so are the
    // '[', '*' and '?' this file system allows in names: otherwise a file
    // such as "a[1].txt" could never be named.
    struct stat status;
    if (!name->empty() && examine_name(*name, status)) return add_named_file(name, 0);

    // Only '/' separates; a backslash stays the matcher's escape and a colon
    // is an ordinary character.
    std::string copy = *name;
    return expand_wildcard_path(copy, 0);
}

int Selection::expand_wildcard_path(std::string& whole, std::size_t tail) {
    if (!has_wildcard(std::string_view(whole).substr(tail))) {
        struct stat status;
        if (!examine_name(whole, status)) return E_NOT_MATCHED;
        return add_named_file(whole, 0);
    }

    // The deepest directory of the path that can be listed.  `cut` is where
    // the pattern part starts.
    const auto previous_slash_end = [&](std::size_t limit) -> std::size_t {
        // Just after the last '/' in whole[tail, limit), or tail.
        for (std::size_t i = limit; i > tail; --i) {
            if (whole[i - 1] == '/') return i;
        }
        return tail;
    };
    std::size_t cut = whole.size() > tail ? previous_slash_end(whole.size() - 1) : tail;
    DirListing scan;
    for (;;) {
        const std::string directory = whole.substr(0, cut);
        if (open_directory_scan(directory, scan) == 0) break;
        report_unreadable(directory, scan.error());
        if (cut == tail) return E_NOT_MATCHED;
        cut = previous_slash_end(cut - 1);
    }

    const std::string directory = whole.substr(0, cut);
    const std::size_t slash = whole.find('/', cut);
    const std::string component =
        whole.substr(cut, slash == std::string::npos ? std::string::npos : slash - cut);
    const std::optional<std::string> rest =
        slash == std::string::npos ? std::nullopt : std::optional(whole.substr(slash + 1));
    if (!has_wildcard(component)) return E_NOT_MATCHED;

    bool matched = false;
    DirEntry entry;
    while (scan.next(entry)) {
        check_interrupt();
        if (!match_name(component, entry.name, CASE_EXACT)) continue;
        int r;
        if (rest) {
            // Only a directory can hold the rest of the path.
            if (!is_directory_entry(entry)) continue;
            std::string working = directory + entry.name + "/";
            const std::size_t next_tail = working.size();
            working += *rest;
            r = expand_wildcard_path(working, next_tail);
        } else if (!entry.followed) {
            warn(entry.error == ELOOP ? "symbolic link loop, left out: "
                                      : "dangling symbolic link, left out: ",
                 entry_path(directory, entry.name));
            r = E_OK;
        } else {
            // A name matched in a listing is met, not named: a FIFO or a
            // device among them is left out with a warning only.
            r = add_named_file(entry_path(directory, entry.name), 0, &entry.status);
        }
        if (r == E_OK) {
            matched = true;
        } else if (r != E_NOT_MATCHED) {
            return r;
        }
    }
    if (scan.error() != 0) report_unreadable(directory, scan.error());
    return matched ? E_OK : E_NOT_MATCHED;
}

int Selection::add_named_file(const std::optional<std::string>& name_arg, int exact_case,
                              const struct stat* examined) {
    if (!name_arg) return E_OK;
    const std::string& name = *name_arg;
    if (name == "-") return add_found_file("-", 0);
    if (name.empty()) return E_NOT_MATCHED;

    struct stat status;
    if (examined != nullptr) {
        status = *examined;
    } else if (!examine_name(name, status)) {
        return select_entries_by_pattern(name, exact_case);
    }

    if (is_special_file(status.st_mode) && settings_.action != ACTION_DELETE) {
        // Reading a FIFO, a device or a socket would store whatever it gives
        // (or never end), as if it were a file.  Named by the user, its
        // absence makes the run fail as a file that cannot be read does.
        // (-d reads nothing: the name only selects the entry it names.)
        warn("not a regular file, left out: ", name);
        if (examined == nullptr) open_failed = true;
        return E_OK;
    }
    if (!S_ISDIR(status.st_mode)) return add_found_file(name, 0);

    std::string prefix;
    if (name == "/.") {
        prefix = "/";
    } else if (name != ".") {
        prefix = name;
        if (prefix.back() != '/') prefix += '/';
    }
    if (settings_.recurse != Recurse::none && on_walk(status)) {
        warn("directory loop, not entered again: ", name);
        return E_OK;
    }
    if (!prefix.empty() && !settings_.no_dir_entries) {
        int r = add_found_file(prefix, 1);
        if (r != E_OK) return r;
    }
    if (settings_.recurse == Recurse::none) return E_OK;
    WalkLevel level(walk_stack_, status);
    return walk_directory(name, prefix, exact_case);
}

}  // namespace kuv
