// What a run selects: the files found on disk for adding, the existing
// entries picked by name or pattern, and the volume label of -$.  One
// Selection per run, owned by the run; it reads the settings and changes the
// entries of the archive it was made for.  Its work is done in
// found_files.cpp (the found list, filters, duplicate check) and
// dir_scan.cpp (wildcards, the recursive walk, the label).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "fs/file_times.h"
#include "platform/dir_listing.h"
#include "select/found_files.h"

namespace kuv {

class Selection {
  public:
    Selection(const RunSettings& settings, const Messages& messages, ArchiveState& archive_state)
        : settings_(settings), messages_(messages), archive_state_(archive_state) {}
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    // The found files in insertion order; std::list erases in constant time.
    std::list<FoundFile> found_list;
    // The volume label that -$ added, and whether it was looked for already
    // (it is added once, by the first expansion).
    VolumeLabelState label;
    bool label_taken = false;
    // A directory could not be listed: the run ends with exit code 18.
    bool open_failed = false;

    // The label when `is_volume_label` is set (for query_file), else null.
    [[nodiscard]] const VolumeLabelState* label_if(bool is_volume_label) const {
        return is_volume_label ? &label : nullptr;
    }

    // ---- the found list (found_files.cpp)

    // Offers one disk name: selects the existing entry of that name (names
    // compare as bytes, case-sensitively), or appends a new FoundFile, or
    // drops it (a name that converts to nothing, one the patterns filter
    // out, or the archive file itself, recognised by its file status; with
    // the archive on standard output, by the status of standard output when
    // that is a regular file).  `is_directory` is 1 when the name names a
    // directory (it already ends in '/'); `is_volume_label` marks the -$
    // label, whose name is its text.  Returns E_OK (the list has no limit of
    // its own: past 65535 entries the archive gets a Zip64 end record).
    [[nodiscard]] int add_found_file(const std::string& name, int is_directory,
                                     bool is_volume_label = false);

    // True when the name is selected by the pattern list (exclusion wins;
    // 'R' patterns test the trailing components).  Patterns match
    // case-sensitively.
    [[nodiscard]] bool name_passes_filters(std::string_view name) const;

    // Removes repeated disk names and refuses two disk names with one stored
    // name (three warnings, E_BAD_ARGS).  Returns E_OK, E_NO_MEMORY or
    // E_BAD_ARGS.
    [[nodiscard]] int check_duplicates();

    // Removes a record from found_list; returns the iterator after it.
    std::list<FoundFile>::iterator free_found_file(std::list<FoundFile>::iterator record);

    // Forgets the cached status of the archive file (the archive-itself
    // test); the run calls it when the archive is named.
    void reset_archive_status();

    // ---- the directory scan (dir_scan.cpp)

    // Expands one argument (none: only the volume label is wanted).  A name
    // that exists is taken as it is, wildcard characters and all; otherwise
    // '*', '?' and '[...]' in any '/'-separated component are matched
    // case-sensitively against the directory listings (a backslash escapes
    // the next character; a colon is an ordinary character).  Returns E_OK,
    // E_NOT_MATCHED (also when a wildcard matched no entry of its
    // directory), E_NO_MEMORY or an error of add_named_file.
    [[nodiscard]] int expand_wildcard(const std::optional<std::string>& name);

    // One existing name, a directory (walked depth-first with -r/-R, each
    // directory's entry before its contents), or, when nothing of that name
    // exists, a pattern over the archive's entries: as given when exact_case
    // is 1 (-d, -f), else converted to the archive form first; matched
    // case-sensitively either way.  A directory that is already being walked
    // (a link back up the tree) is warned about and not entered; a directory
    // that cannot be listed is warned about and sets open_failed.  A FIFO,
    // device or socket is never added: it is warned about, and sets
    // open_failed when named (`examined` null).  A link that cannot be
    // followed, met in a walk, is warned about.  With -y a symbolic link is
    // added as itself and never walked.  Returns E_OK, E_NOT_MATCHED or
    // E_NO_MEMORY; errors inside the walk are fatal with the entry's path.
    // `examined`: the name's status (links followed, or not with -y), when
    // the caller has it already: the name was met in a listing.
    [[nodiscard]] int add_named_file(const std::optional<std::string>& name, int exact_case,
                                     const struct stat* examined = nullptr);

    // Expands wildcards in `whole` from position `tail` on (the part before
    // it is a directory already expanded).  `whole` is unchanged on return.
    [[nodiscard]] int expand_wildcard_path(std::string& whole, std::size_t tail);

    // Opens the listing of `directory` ("" the current directory): every
    // entry, system entries (devices, FIFOs, sockets) among them, so that the
    // scan can name what it leaves out; dot-files are ordinary files; with
    // -y links are examined as themselves.  Returns 0 when the listing is
    // open, -1 when the directory cannot be listed (scan.error() tells why).
    [[nodiscard]] int open_directory_scan(const std::string& directory, DirListing& scan) const;

    // Reads the volume label of the file system holding the current
    // directory (`drive` is the drive letter of the argument, 0 for none;
    // this platform has no drives) into `label`.  False when there is none.
    [[nodiscard]] bool read_volume_label(char drive);

  private:
    enum class ArchiveStatus { not_fetched, absent, present };

    // found_files.cpp
    void fetch_archive_status();
    [[nodiscard]] bool is_archive_file(const std::string& name);
    [[nodiscard]] std::string make_filter_name(const std::string& name, int is_directory) const;
    void report_skipped_archive() const;

    // dir_scan.cpp
    class WalkLevel;
    [[nodiscard]] bool on_walk(const struct stat& s) const;
    void report_unreadable(const std::string& directory, int error);
    // The status of a name: links followed, or with -y a link's own.
    [[nodiscard]] bool examine_name(const std::string& name, struct stat& status) const;
    [[nodiscard]] int select_entries_by_pattern(const std::string& name, int exact_case);
    [[nodiscard]] int walk_directory(const std::string& name, const std::string& prefix,
                                     int exact_case);

    const RunSettings& settings_;
    const Messages& messages_;
    ArchiveState& archive_state_;
    // The directories on the path being walked, by device and inode, so that
    // a link back up the tree is not followed round and round.
    std::vector<std::pair<dev_t, ino_t>> walk_stack_;
    // The archive file's own status, fetched once (the archive-itself test).
    ArchiveStatus archive_status_ = ArchiveStatus::not_fetched;
    struct stat archive_file_status_ {};
};

}  // namespace kuv
