// Extraction: files, links and directories made below the target, or the
// data piped to standard output.
#include "vurt/vurt_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "vurt/vurt_workers.h"

namespace vurt {

namespace {

// The modification time to give an extracted file: the extended timestamp of
// the local or the central extra field, else the MS-DOS time as local time.
bool entry_mtime(const Entry& e, const DataPlace& place, time_t& when) {
    int64_t seconds = 0;
    if (timestamp_from_extra(place.local_extra, seconds) ||
        timestamp_from_extra(e.extra, seconds)) {
        when = static_cast<time_t>(seconds);
        return true;
    }
    if (e.dos_time == 0) return false;
    // Entries of one archive share few times, and mktime looks at the time
    // zone file each time it is called.
    thread_local uint32_t last_dos = 0;
    thread_local time_t last_when = 0;
    if (e.dos_time == last_dos) {
        when = last_when;
        return when != static_cast<time_t>(-1);
    }
    unsigned date = e.dos_time >> 16;
    unsigned time = e.dos_time & 0xFFFF;
    struct tm tm {};
    tm.tm_year = static_cast<int>(((date >> 9) & 0x7F) + 80);
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_hour = static_cast<int>((time >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>((time & 0x1F) * 2);
    tm.tm_isdst = -1;
    when = mktime(&tm);
    last_dos = e.dos_time;
    last_when = when;
    return when != static_cast<time_t>(-1);
}

constexpr unsigned HOST_UNIX = 3;
constexpr unsigned UNIX_TYPE_MASK = 0170000;
constexpr unsigned UNIX_TYPE_LINK = 0120000;

bool made_on_unix(const Entry& e) {
    return (e.version_made_by >> 8) == HOST_UNIX;
}

// An entry made on Unix from a symbolic link: its data are the target.
bool is_link_entry(const Entry& e) {
    return made_on_unix(e) && ((e.external_attributes >> 16) & UNIX_TYPE_MASK) == UNIX_TYPE_LINK;
}

// The permission bits recorded by an entry made on Unix, less the umask;
// never setuid, setgid or sticky.  -1 when the entry records none.
int unix_permissions(const Entry& e, mode_t umask_bits) {
    unsigned permissions = (e.external_attributes >> 16) & 0777;
    if (!made_on_unix(e) || permissions == 0) return -1;
    return static_cast<int>(permissions & ~umask_bits);
}

// Permission bits to give an extracted file: those recorded on Unix, else
// a new file's with write permission taken away for the MS-DOS read-only
// attribute, else a new file's.
mode_t entry_mode(const Entry& e, mode_t new_file_mode, mode_t umask_bits) {
    int unix_mode = unix_permissions(e, umask_bits);
    if (unix_mode >= 0) return static_cast<mode_t>(unix_mode);
    if ((e.external_attributes & 0x01) != 0) return new_file_mode & ~0222u;
    return new_file_mode;
}

// A name that is the extraction directory itself ("./", as bsdtar writes).
bool names_the_target(const std::string& name) {
    return !name.empty() && name[0] == '.' && name.find_first_not_of("./") == std::string::npos &&
           name.find("..") == std::string::npos;
}

bool write_all(int fd, const uint8_t* data, std::size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR && interrupted == 0) continue;
        if (put <= 0) return false;
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// A 64-bit hash of a path with ASCII letters folded to lower case.
uint64_t folded_hash(const std::vector<std::string>& parts, std::size_t count) {
    uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < count; ++i) {
        for (char c : parts[i]) {
            auto byte = static_cast<unsigned char>(c);
            if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte + 32);
            h = (h ^ byte) * 1099511628211ULL;
        }
        h = (h ^ '/') * 1099511628211ULL;
    }
    return h;
}

}  // namespace

// Extracts one file entry into the tree, or to standard output when piping.
// The file written keeps its temporary name: it takes the entry's name in
// the entry's turn (see Run::extract).
void Run::extract_file(Task& task) {
    const Entry& e = *task.entry;
    const std::vector<std::string>& parts = task.parts;
    std::string why;
    if ((e.flags & FLAG_ENCRYPTED) != 0 || !kuv::is_known_method(e.method)) {
        DataResult r = read_entry_data(reader(), archive_, e, task.place, Sink());
        task.report(o_, "warning", e.name, "skipped: " + r.why);
        task.raise(EXIT_UNSUPPORTED);
        return;
    }
    int fd = STDOUT_FILENO;
    NewFile& file = task.file;
    if (tree_ != nullptr) {
        const mode_t mode = entry_mode(e, tree_->new_file_mode(), tree_->umask_bits());
        Outcome outcome = tree_->create_file(parts, o_.overwrite, mode, file, why);
        fd = file.fd;
        if (task.refused(o_, outcome, why, NOT_OVERWRITTEN)) return;
        if (o_.quiet == 0) {
            task.say("%s: %s\n", e.method == kuv::METHOD_STORE ? " extracting" : "  inflating",
                     shown(e.name).c_str());
        }
    }
    int write_errno = 0;
    kuv::Progress* progress = progress_;
    DataResult r =
        read_entry_data(reader(), archive_, e, task.place,
                        [fd, &write_errno, progress](const uint8_t* data, std::size_t length) {
                            if (interrupted != 0) return false;
                            if (progress != nullptr) progress->add(length);
                            if (write_all(fd, data, length)) return true;
                            write_errno = errno;
                            return false;
                        });
    bool good = true;
    if (interrupted != 0) {
        good = false;
    } else if (r.status == DataStatus::sink_failed) {
        task.report(o_, "error", e.name,
                    std::string("write failed: ") + std::strerror(write_errno));
        task.raise(EXIT_WRITE);
        good = false;
    } else if (r.status != DataStatus::ok) {
        task.report(o_, "error", e.name, r.why);
        task.raise(EXIT_DAMAGED);
        good = false;
    }
    if (tree_ == nullptr) return;

    if (good) {
        time_t when = 0;
        if (entry_mtime(e, task.place, when)) {
            struct timespec times[2] = {{when, 0}, {when, 0}};
            futimens(fd, times);
        }
        // A temporary file others could write to is 0600 while written; it
        // ends as a new file would, or with the entry's own mode.
        if (!file.has_mode) {
            fchmod(fd, entry_mode(e, tree_->new_file_mode(), tree_->umask_bits()));
        }
        // Closed here, named in the entry's turn.
        if (!tree_->close_file(file, why)) {
            task.report(o_, "error", e.name, "cannot put in place: " + why);
            task.raise(EXIT_WRITE);
        }
        return;
    }
    // A file whose data failed its check, was cut short or interrupted never
    // takes the entry's name; a file it was to replace stays as it was.
    if (!tree_->discard_file(file, why)) {
        task.report(o_, "error", e.name, why);
        task.raise(EXIT_WRITE);
    }
}

// Gives the directories made their recorded times and modes, now that
// nothing more is written into them: the deepest first, so that a directory
// that its mode closes has nothing left to do inside it.
void Run::finish_directories() {
    std::stable_sort(directories_.begin(), directories_.end(),
                     [](const MadeDirectory& a, const MadeDirectory& b) {
                         return a.parts.size() > b.parts.size();
                     });
    for (const MadeDirectory& made : directories_) {
        int fd = tree_->open_directory(made.parts);
        if (fd < 0) continue;
        DataPlace place;
        std::string why;
        time_t when = 0;
        if (locate_data(source_, archive_, *made.entry, place, why) &&
            entry_mtime(*made.entry, place, when)) {
            struct timespec times[2] = {{when, 0}, {when, 0}};
            futimens(fd, times);
        }
        int mode = unix_permissions(*made.entry, tree_->umask_bits());
        if (mode >= 0) fchmod(fd, static_cast<mode_t>(mode));
        close(fd);
    }
}

// Makes a symbolic link for a link entry made on Unix, when its target stays
// inside the extraction directory; else skips it with a warning.
void Run::extract_link(Task& task) {
    const Entry& e = *task.entry;
    const std::vector<std::string>& parts = task.parts;
    std::string why;
    constexpr std::size_t LONGEST_TARGET = 4096;
    std::string target;
    DataResult r = read_entry_data(reader(), archive_, e, task.place,
                                   [&target](const uint8_t* data, std::size_t length) {
                                       if (interrupted != 0) return false;
                                       if (target.size() + length > LONGEST_TARGET) return false;
                                       target.append(reinterpret_cast<const char*>(data), length);
                                       return true;
                                   });
    if (interrupted != 0) return;
    if (r.status == DataStatus::unsupported) {
        task.report(o_, "warning", e.name, "skipped: " + r.why);
        task.raise(EXIT_UNSUPPORTED);
        return;
    }
    if (r.status == DataStatus::sink_failed) {
        task.report(o_, "warning", e.name, "skipped: link target longer than the system allows");
        task.raise(EXIT_WARNING);
        return;
    }
    if (r.status != DataStatus::ok) {
        task.report(o_, "error", e.name, r.why);
        task.raise(EXIT_DAMAGED);
        return;
    }
    if (!link_stays_inside(target, parts.size() - 1, why)) {
        task.report(o_, "warning", e.name, "skipped: " + why);
        task.raise(EXIT_WARNING);
        return;
    }
    Outcome outcome = tree_->create_link(parts, target, o_.overwrite, why);
    if (!task.refused(o_, outcome, why, NOT_OVERWRITTEN) && o_.quiet == 0) {
        task.say("    linking: %s -> %s\n", shown(e.name).c_str(), shown(target).c_str());
    }
}

void Run::make_directory(Task& task) {
    const Entry& e = *task.entry;
    std::string why;
    // A name taken by something else is skipped, as an unsafe one is.
    if (task.refused(o_, tree_->make_directory(task.parts, why), why, "skipped: " + why)) return;
    if (o_.quiet == 0) task.say("   creating: %s\n", shown(e.name).c_str());
    task.made_directory = true;
}

bool Run::order_free() const {
    // Hashes stand for the paths: a collision only costs the threads.
    std::unordered_set<uint64_t> files;
    std::unordered_set<uint64_t> directories;
    std::vector<std::string> parts;
    std::string why;
    for (const Entry& e : archive_.entries) {
        if (names_the_target(e.name) || !split_entry_name(e.name, parts, why)) continue;
        if (is_link_entry(e)) return false;
        for (std::size_t n = 1; n < parts.size(); ++n) directories.insert(folded_hash(parts, n));
        uint64_t whole = folded_hash(parts, parts.size());
        if (is_directory_name(e.name)) {
            directories.insert(whole);
        } else if (!files.insert(whole).second) {
            return false;
        }
    }
    for (uint64_t h : files) {
        if (directories.count(h) != 0) return false;
    }
    return true;
}

int Run::extract() {
    if (o_.quiet == 0 && tree_ != nullptr) std::printf("Archive:  %s\n", shown(o_.archive).c_str());
    note_shift();
    unsigned threads = tree_ != nullptr && order_free() ? worker_threads() : 1;
    run_tasks(
        threads,
        [&](Task& task) {
            const Entry& e = *task.entry;
            std::string why;
            if (tree_ != nullptr && names_the_target(e.name)) return;
            if (tree_ != nullptr && !split_entry_name(e.name, task.parts, why)) {
                task.report(o_, "warning", e.name, "skipped: " + why);
                task.raise(EXIT_WARNING);
                return;
            }
            if (tree_ != nullptr && is_link_entry(e)) {
                task.kind = Task::Kind::link;
            } else if (!is_directory_name(e.name)) {
                task.kind = Task::Kind::file;
            } else if (tree_ != nullptr) {
                task.kind = Task::Kind::directory;
                return;
            } else {
                return;
            }
            if (!locate(task)) {
                task.report(o_, "error", e.name, task.why);
                task.raise(EXIT_DAMAGED);
                task.kind = Task::Kind::none;
            }
        },
        [&](Task& task) {
            switch (task.kind) {
                case Task::Kind::file:
                    extract_file(task);
                    break;
                case Task::Kind::link:
                    extract_link(task);
                    break;
                case Task::Kind::directory:
                    make_directory(task);
                    break;
                case Task::Kind::none:
                case Task::Kind::test:
                    break;
            }
        },
        [&](Task& task) {
            if (task.made_directory) directories_.push_back(MadeDirectory{task.parts, task.entry});
            if (!task.file.dir) return;
            // Only now does the file take its name (or a replaced file give
            // way): names appear in entry order.
            std::string why;
            if (!tree_->finish_file(task.file, why)) {
                task.report(o_, "error", task.entry->name, "cannot put in place: " + why);
                task.raise(EXIT_WRITE);
            }
        });
    if (tree_ != nullptr) {
        finish_directories();
        // Asked for durability: one sync for all, once everything is in
        // place, also after a failed entry (what did land stays).
        std::string why;
        if (o_.sync && interrupted == 0 && !tree_->sync_all(why)) {
            if (o_.quiet < 2) {
                std::fflush(stdout);
                std::fprintf(stderr,
                             "vurt error: cannot sync the extracted files to the disk: %s\n",
                             why.c_str());
            }
            raise(EXIT_WRITE);
        }
    }
    return unmatched_names();
}

}  // namespace vurt
