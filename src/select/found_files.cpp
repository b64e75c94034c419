// The found-file list: every disk name selected for adding passes through
// add_found_file, which merges it into an existing entry, appends it, or drops
// it; the include/exclude filters; the duplicate check; the name-line reader.
#include "select/found_files.h"

#include "select/selection.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/entry.h"
#include "archive/lookup.h"
#include "common/errors.h"
#include "common/wildcard.h"
#include "fs/names.h"

namespace kuv {

namespace {

// Longest name a list line may hold: what a path may be on this platform.
constexpr std::size_t NAME_LINE_LIMIT = PATH_MAX - 1;

// How much of an over-long line the warning quotes.
constexpr std::size_t QUOTED_PREFIX = 64;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The archive's own status, fetched once.  An archive written to standard
// output is recognised when standard output is a regular file.
void Selection::fetch_archive_status() {
    archive_status_ = ArchiveStatus::absent;
    const auto& name = archive_state_.name;
    if (!name) return;
    if (*name == "-") {
        if (fstat(STDOUT_FILENO, &archive_file_status_) == 0 &&
            S_ISREG(archive_file_status_.st_mode)) {
            archive_status_ = ArchiveStatus::present;
        }
        return;
    }
    if (stat(name->c_str(), &archive_file_status_) == 0) archive_status_ = ArchiveStatus::present;
}

// True when `name` is the archive file itself ("-" is standard input, never
// a file of that name).
bool Selection::is_archive_file(const std::string& name) {
    if (name == "-") return false;
    if (archive_status_ == ArchiveStatus::not_fetched) fetch_archive_status();
    if (archive_status_ != ArchiveStatus::present) return false;
    struct stat s;
    if (stat(name.c_str(), &s) != 0) return false;
    const struct stat& a = archive_file_status_;
    return s.st_dev == a.st_dev && s.st_ino == a.st_ino && s.st_mode == a.st_mode &&
           s.st_uid == a.st_uid && s.st_gid == a.st_gid && s.st_size == a.st_size &&
           same_time(s.st_mtim, a.st_mtim) && same_time(s.st_ctim, a.st_ctim);
}

// The name the patterns see: the full relative path, case kept, never in
// 8.3 form and never stripped of its directories.
std::string Selection::make_filter_name(const std::string& name, int is_directory) const {
    return archive_to_disk_name(disk_to_archive_name(name, is_directory, NameRules{}));
}

void Selection::report_skipped_archive() const {
    if (settings_.verbose) std::fputs("file matches kuv file -- skipping\n", messages_.stream);
}

int Selection::add_found_file(const std::string& name, int is_directory, bool is_volume_label) {
    int dos_only = 0;
    std::string stored =
        disk_to_archive_name(name, is_directory, settings_.name_rules(), &dos_only);
    // "/", ".", "./" and a directory under -j convert to nothing: there is no
    // entry to make for them.
    if (stored.empty()) return E_OK;

    std::string display = archive_to_disk_name(stored);
    std::string filter_name =
        (dos_only || !settings_.store_paths) ? make_filter_name(name, is_directory) : display;
    const bool filtered = !settings_.pattern_list.empty();

    if (ArchiveEntry* entry = find_entry(archive_state_, display)) {
        if (filtered && !name_passes_filters(filter_name)) {
            if (settings_.verbose)
                std::fprintf(messages_.stream, "excluding %s\n", shown_name(display).c_str());
            return E_OK;
        }
        // Never let the archive's own file stand in for one of its entries.
        if (!is_volume_label && is_archive_file(name)) {
            report_skipped_archive();
            return E_OK;
        }
        entry->selection = EntrySelection::act_on;
        entry->set_disk_name(name);
        entry->disk_name_from_archive = false;
        entry->dos_only = static_cast<int16_t>(dos_only);
        if (is_volume_label) entry->is_volume_label = true;
        return E_OK;
    }

    if (filtered && !name_passes_filters(filter_name)) return E_OK;
    if (!is_volume_label && is_archive_file(name)) {
        report_skipped_archive();
        return E_OK;
    }
    FoundFile& record = found_list.emplace_back();
    record.set_names(stored, name);
    record.dos_only = static_cast<int16_t>(dos_only);
    record.is_volume_label = is_volume_label;
    record.selection = EntrySelection::act_on;
    return E_OK;
}

bool Selection::name_passes_filters(std::string_view name) const {
    const auto& patterns = settings_.pattern_list;
    if (patterns.empty()) return true;
    bool include = settings_.include_count == 0;
    const auto slashes = [](std::string_view text) {
        return static_cast<std::ptrdiff_t>(std::count(text.begin(), text.end(), '/'));
    };
    for (const Pattern& pattern : patterns) {
        if (!pattern.name || pattern.name->empty()) continue;
        std::string_view candidate = name;
        if (pattern.select == 'R') {
            // As many trailing components as the pattern has.
            std::ptrdiff_t k = slashes(name) - slashes(*pattern.name);
            for (std::size_t i = 0; k > 0 && i < candidate.size(); ++i) {
                if (candidate[i] == '/' && --k == 0) candidate = candidate.substr(i + 1);
            }
        }
        if (match_name(*pattern.name, candidate, CASE_EXACT)) {
            if (pattern.select == 'x') return false;
            include = true;
        }
    }
    return include;
}

int Selection::check_duplicates() {
    if (found_list.empty()) return E_OK;
    using Record = std::list<FoundFile>::iterator;
    std::vector<Record> index;
    index.reserve(found_list.size());
    for (auto it = found_list.begin(); it != found_list.end(); ++it) index.push_back(it);

    // One record per disk name; the first one found survives.
    std::stable_sort(index.begin(), index.end(),
                     [](Record a, Record b) { return a->disk_name() < b->disk_name(); });
    std::vector<Record> survivors;
    survivors.reserve(index.size());
    for (Record r : index) {
        if (!survivors.empty() && survivors.back()->disk_name() == r->disk_name()) {
            free_found_file(r);
        } else {
            survivors.push_back(r);
        }
    }

    // Two different disk names stored under one archive name cannot both go in.
    std::stable_sort(survivors.begin(), survivors.end(),
                     [](Record a, Record b) { return a->stored_name() < b->stored_name(); });
    for (std::size_t i = 1; i < survivors.size(); ++i) {
        const FoundFile& first = *survivors[i - 1];
        const FoundFile& second = *survivors[i];
        if (first.stored_name() == second.stored_name()) {
            warn("  first full name: ", first.disk_name());
            warn(" second full name: ", second.disk_name());
            warn("name in kuv file repeated: ", second.stored_name());
            return E_BAD_ARGS;
        }
    }
    return E_OK;
}

std::list<FoundFile>::iterator Selection::free_found_file(std::list<FoundFile>::iterator record) {
    return found_list.erase(record);
}

std::optional<std::string> read_name_line(std::FILE* stream) {
    for (;;) {
        int c;
        do {
            c = std::getc(stream);
        } while (c == '\r' || c == '\n');
        if (c == EOF) {
            // A read cut short by an interrupt is not the end of the list.
            check_interrupt();
            return std::nullopt;
        }
        std::string name;
        bool too_long = false;
        bool holds_nul = false;
        while (c != EOF && c != '\r' && c != '\n') {
            if (name.size() < NAME_LINE_LIMIT) {
                // No file name holds a NUL: the system would see only the
                // part in front of it, and the archive would store it all.
                holds_nul = holds_nul || c == '\0';
                name += static_cast<char>(c == '\0' ? '?' : c);
            } else {
                too_long = true;
            }
            c = std::getc(stream);
        }
        if (c == EOF) check_interrupt();
        if (too_long) {
            warn("name too long, skipped: ", name.substr(0, QUOTED_PREFIX) + "...");
        } else if (holds_nul) {
            warn("name holds a NUL byte, skipped: ", name);
        } else {
            return name;
        }
        if (c == EOF) return std::nullopt;
    }
}

void Selection::reset_archive_status() {
    archive_status_ = ArchiveStatus::not_fetched;
}

}  // namespace kuv
