// vurt, the companion extractor: tests (-t), lists (-l), extracts, or pipes
// (-p) the entries of a ZIP archive.  The archiver runs "vurt -t ARCHIVE" or
// "vurt -tqq ARCHIVE" for its -T option and trusts exit status 0 only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/progress.h"
#include "common/screen_text.h"
#include "common/wildcard.h"
#include "vurt/vurt_archive.h"
#include "vurt/vurt_data.h"
#include "vurt/vurt_extract.h"
#include "vurt/vurt_workers.h"

namespace vurt {

namespace {

// Exit codes, from least to most serious among the per-entry ones; a run ends
// with the most serious one it met.
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_WARNING = 1,      // an entry was skipped, or a NAME matched nothing
    EXIT_DAMAGED = 2,      // damaged archive or failed test
    EXIT_UNSUPPORTED = 3,  // encryption, unknown method, several disks
    EXIT_WRITE = 4,        // an output file or directory could not be made
    EXIT_NO_ARCHIVE = 9,   // missing, unreadable, or not a ZIP archive
    EXIT_USAGE = 10,
};

constexpr const char* USAGE_TEXT =
    "vurt - tests, lists and extracts ZIP archives\n"
    "\n"
    "usage: vurt [-t | -l | -p] [-o] [-S] [-q[q]] [-C] [-d DIR] ARCHIVE [NAME...]\n"
    "            [-x PATTERN...]\n"
    "\n"
    "  (no mode)  extract all entries, or those matching a NAME, into the\n"
    "             current directory or DIR\n"
    "  -t         test: inflate every entry and check its CRC-32 and sizes\n"
    "  -l         list entries: size, compressed size, ratio, method, date,\n"
    "             time, CRC-32 and name, with totals and the archive comment\n"
    "  -p         write the entries' data to standard output\n"
    "  -d DIR     extract into DIR (created when missing)\n"
    "  -o         replace existing files once the new data proved good\n"
    "             (otherwise they are kept)\n"
    "  -S         sync: everything extracted is on the disk when vurt ends\n"
    "             (one sync at the end; without it the system writes it in\n"
    "             its own time)\n"
    "  -q         quieter: only problems and the summary; -qq: no output\n"
    "  -C         match NAMEs and PATTERNs without regard to case\n"
    "  -x PATTERN...  leave out the entries matching a PATTERN (the list ends\n"
    "             at the next option or --)\n"
    "  -h         show this help (also --help)\n"
    "  -v         show the version (also --version)\n"
    "  --         end of options: every later argument is ARCHIVE or a NAME\n"
    "\n"
    "Options may be combined (-tqq).  NAMEs may hold the wildcards * ? [...].\n"
    "An ARCHIVE that does not exist and has no dot in its last component is\n"
    "tried with \".kuv\" added.  Entries with absolute names, \"..\" components,\n"
    "or a symbolic link on their way are never extracted.\n"
    "\n"
    "exit codes:\n"
    "  0   success\n"
    "  1   warnings: an entry was skipped (existing file, unsafe name) or a\n"
    "      NAME matched nothing\n"
    "  2   damaged archive, failed test\n"
    "  3   unsupported archive or entry (several disks, encryption,\n"
    "      compression method)\n"
    "  4   a file or directory could not be created or written\n"
    "  9   archive missing, unreadable, or not a ZIP archive\n"
    "  10  bad usage\n";

enum class Mode { extract, test, list, pipe };

// The signal that asked this run to stop, 0 while none came.  The handler only
// records it; the data loops stop at the next piece, the file being written
// (or the temporary file that was to replace an existing one) is removed, and
// the run then ends by that signal.  A second signal ends the run at once.
// An atomic, not a volatile flag: the worker threads read it too.
std::atomic<int> interrupted = 0;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int signal) {
    if (interrupted != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    interrupted = signal;
}

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked write returns
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    // Past a file size limit a write fails with EFBIG, reported like any
    // write error, instead of the signal ending the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
}

struct Options {
    Mode mode = Mode::extract;
    bool mode_given = false;
    int quiet = 0;
    bool overwrite = false;
    bool sync = false;
    bool fold_case = false;
    bool help = false;
    bool version = false;
    std::string dir = ".";
    std::string archive;
    std::vector<std::string> names;
    std::vector<std::string> excluded;  // -x patterns
};

int usage_error(const std::string& text) {
    std::fprintf(stderr, "vurt: %s\nvurt: try \"vurt -h\" for help\n", text.c_str());
    return EXIT_USAGE;
}

#ifndef VURT_VERSION
#error "the build defines VURT_VERSION, the release this extractor belongs to"
#endif

void show_version() {
#if defined(__clang__)
    const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
    const char* compiler = "gcc " __VERSION__;
#else
    const char* compiler = "an unknown compiler";
#endif
    std::printf("vurt %s, the extractor that tests, lists and extracts the archives of kuv\n",
                VURT_VERSION);
#if defined(__linux__)
    const char* system = "Linux";
#else
    const char* system = "Unix";
#endif
    std::printf("Compiled with %s for %s (%d-bit).\n", compiler, system,
                static_cast<int>(sizeof(void*) * 8));
    std::printf("Type \"vurt -h\" for the options; \"kuv -L\" shows the licence.\n");
}

// Fills `options`; returns -1 to go on, else the exit code.
int parse_options(int argc, char** argv, Options& options) {
    // The two long words count only as the first argument.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE_TEXT, stdout);
        return EXIT_OK;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        show_version();
        return EXIT_OK;
    }
    bool options_done = false;
    bool excluding = false;  // the words after -x are patterns
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (excluding && !options_done && (arg.size() < 2 || arg[0] != '-')) {
            options.excluded.push_back(arg);
            continue;
        }
        excluding = false;
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (options.archive.empty()) {
                options.archive = arg;
            } else {
                options.names.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        for (std::size_t k = 1; k < arg.size(); ++k) {
            char c = arg[k];
            Mode mode = Mode::extract;
            switch (c) {
                case 't':
                    mode = Mode::test;
                    break;
                case 'l':
                    mode = Mode::list;
                    break;
                case 'p':
                    mode = Mode::pipe;
                    break;
                case 'o':
                    options.overwrite = true;
                    continue;
                case 'S':
                    options.sync = true;
                    continue;
                case 'q':
                    ++options.quiet;
                    continue;
                case 'C':
                    options.fold_case = true;
                    continue;
                case 'h':
                    options.help = true;
                    continue;
                case 'v':
                    options.version = true;
                    continue;
                case 'd':
                    if (k + 1 < arg.size()) {
                        options.dir = arg.substr(k + 1);
                    } else if (i + 1 < argc) {
                        options.dir = argv[++i];
                    } else {
                        return usage_error("-d needs a directory");
                    }
                    if (options.dir.empty()) return usage_error("-d needs a directory");
                    k = arg.size();
                    continue;
                case 'x':
                    // The rest of the word is the first pattern, and the
                    // words up to the next option are more.
                    if (k + 1 < arg.size()) options.excluded.push_back(arg.substr(k + 1));
                    if (k + 1 >= arg.size() &&
                        (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0'))) {
                        return usage_error("-x needs a pattern");
                    }
                    excluding = true;
                    k = arg.size();
                    continue;
                default:
                    return usage_error(std::string("unknown option -") + c);
            }
            if (options.mode_given && options.mode != mode) {
                return usage_error("choose one of -t, -l and -p");
            }
            options.mode = mode;
            options.mode_given = true;
        }
    }
    if (options.help) {
        std::fputs(USAGE_TEXT, stdout);
        return EXIT_OK;
    }
    if (options.version) {
        show_version();
        return EXIT_OK;
    }
    if (options.archive.empty()) return usage_error("no archive named");
    return -1;
}

// Opens the archive file, trying ".kuv" added when the name has no dot in its
// last component and does not exist.  -1 with a message printed on failure.
// Opened without waiting: a FIFO without a writer is refused, not waited on.
int open_archive_file(Options& options, uint64_t& size) {
    int fd =
        again([&] { return open(options.archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0 && errno == ENOENT) {
        std::size_t slash = options.archive.rfind('/');
        std::string last = options.archive.substr(slash == std::string::npos ? 0 : slash + 1);
        if (last.find('.') == std::string::npos) {
            std::string with_suffix = options.archive + ".kuv";
            int alt =
                again([&] { return open(with_suffix.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
            if (alt >= 0) {
                options.archive += ".kuv";
                fd = alt;
            } else {
                errno = ENOENT;
            }
        }
    }
    if (fd < 0) {
        if (options.quiet < 2) {
            std::fprintf(stderr, "vurt: cannot open %s: %s\n", options.archive.c_str(),
                         std::strerror(errno));
        }
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (options.quiet < 2) {
            std::fprintf(stderr, "vurt: %s: not a regular file\n", options.archive.c_str());
        }
        close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// A text as it may go to a terminal (common/screen_text.h): control
// characters and bytes that are not UTF-8 become '?', so that a crafted name
// cannot drive the terminal.  Comments keep their line ends and tabs.
std::string shown(const std::string& text, bool comment = false) {
    return kuv::screen_text(text,
                            comment ? kuv::ScreenLines::multiline : kuv::ScreenLines::one_line);
}

// A sum of 64-bit sizes: 128 bits hold the sum of any number of entries an
// archive can count, so a listing's totals never wrap.
__extension__ typedef unsigned __int128 SizeTotal;

// The decimal digits of a total.
std::string total_text(SizeTotal v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

// The ratio of saved space in per cent; negative when the entry grew.  Sizes
// run to 64 bits (totals past that), so the arithmetic is done in floating
// point.
int saved_percent(SizeTotal size, SizeTotal compressed) {
    if (size == 0) return 0;
    long double saved = (static_cast<long double>(size) - static_cast<long double>(compressed)) *
                        100 / static_cast<long double>(size);
    if (saved < -999) return -999;
    return static_cast<int>(saved);
}

std::string method_name(const Entry& e) {
    if (e.method == METHOD_STORED) return "Stored";
    if (e.method == METHOD_DEFLATED) {
        static constexpr const char* speeds[4] = {"Defl:N", "Defl:X", "Defl:F", "Defl:S"};
        return speeds[(e.flags >> 1) & 3];
    }
    char text[16];
    std::snprintf(text, sizeof text, "Unk:%03u", e.method);
    return text;
}

std::string dos_date_text(uint32_t dos) {
    unsigned date = dos >> 16;
    unsigned time = dos & 0xFFFF;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", ((date >> 9) & 0x7F) + 1980,
                  (date >> 5) & 0x0F, date & 0x1F, (time >> 11) & 0x1F, (time >> 5) & 0x3F);
    return text;
}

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

void report(const Options& o, const char* kind, const std::string& name, const std::string& why) {
    if (o.quiet >= 2) return;
    std::fflush(stdout);
    std::fprintf(stderr, "vurt %s: %s: %s\n", kind, shown(name).c_str(), shown(why).c_str());
}

// What one entry's turn produced: the lines it printed, in order, and the
// exit code it raised.  Entries are worked on by several threads, and these
// are written out in entry order, so that the output is that of one thread.
struct Line {
    bool to_stderr = false;
    std::string text;
};

const char* const NOT_OVERWRITTEN = "exists, not overwritten (use -o)";

// One entry's job.
struct Task {
    enum class Kind { none, test, file, link, directory };
    const Entry* entry = nullptr;
    Kind kind = Kind::none;
    std::vector<std::string> parts;
    DataPlace place;
    std::vector<Line> lines;
    int code = EXIT_OK;
    // Testing: how the entry's data turned out.
    DataStatus status = DataStatus::ok;
    std::string why;
    bool stopped = false;  // an interrupt came while it was worked on
    // Extracting: the file written, which takes its name when the entry's
    // turn comes, and the directory made.
    NewFile file;
    bool made_directory = false;

    void raise(int c) { code = std::max(code, c); }
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void report(const Options& o, const char* kind, const std::string& name,
                const std::string& why);
    // Says why the entry's path was not made, with the exit code to match;
    // false when it was made.  `exists` is what to say of a name taken
    // already.
    bool refused(const Options& o, Outcome outcome, const std::string& why,
                 const std::string& exists);
};

bool Task::refused(const Options& o, Outcome outcome, const std::string& why,
                   const std::string& exists) {
    switch (outcome) {
        case Outcome::done:
            return false;
        case Outcome::exists:
            report(o, "warning", entry->name, exists);
            raise(EXIT_WARNING);
            return true;
        case Outcome::unsafe:
            report(o, "warning", entry->name, "skipped: " + why);
            raise(EXIT_WARNING);
            return true;
        case Outcome::failed:
            report(o, "error", entry->name, "cannot create: " + why);
            raise(EXIT_WRITE);
            return true;
    }
    return true;
}

void Task::say(const char* format, ...) {
    char small[512];
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        lines.push_back(Line{false, std::string(small, static_cast<std::size_t>(n))});
        return;
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.pop_back();
    lines.push_back(Line{false, std::move(text)});
}

void Task::report(const Options& o, const char* kind, const std::string& name,
                  const std::string& why) {
    if (o.quiet >= 2) return;
    lines.push_back(
        Line{true, std::string("vurt ") + kind + ": " + shown(name) + ": " + shown(why) + "\n"});
}

// Writes out what a task printed; a message on standard error comes after
// everything before it on standard output.
void write_lines(const Task& task) {
    for (const Line& line : task.lines) {
        if (line.to_stderr) {
            std::fflush(stdout);
            std::fputs(line.text.c_str(), stderr);
        } else {
            std::fputs(line.text.c_str(), stdout);
        }
    }
}

class Run {
  public:
    Run(Options& options, Source& source, Archive& archive, OutputTree* tree)
        : o_(options),
          source_(source),
          archive_(archive),
          tree_(tree),
          matched_(options.names.size(), false) {}

    int test();
    int list();
    int extract();

  private:
    bool selected(const Entry& e);
    // The same as selected, without counting NAMEs as matched.
    [[nodiscard]] bool chosen(const Entry& e) const;
    void raise(int code) { code_ = std::max(code_, code); }
    // The bytes one tested entry takes: header to end of data, and whether a
    // data descriptor follows.
    struct TakenSpan {
        uint64_t begin = 0;
        uint64_t end = 0;
        bool descriptor = false;
    };
    std::size_t report_oddities(std::vector<TakenSpan> spans);
    int unmatched_names();
    void note_shift();
    // The archive as this thread reads it: through a read-ahead window of
    // its own.
    Source& reader();
    // Finds the entry's data and claims its bytes; false with the error
    // reported in the task.
    bool locate(Task& task);
    void extract_file(Task& task);
    void extract_link(Task& task);
    void make_directory(Task& task);
    void finish_directories();
    // True when the entries to extract may be written in any order: no two
    // of them name the same path (or, in case a file system folds case, the
    // same path but for case), none is a link, and none is a file on the
    // way to another.  Otherwise one thread does them all in order.
    bool order_free() const;
    // Runs the tasks of the selected entries with `threads` threads.
    void run_tasks(unsigned threads, const std::function<void(Task&)>& prepare,
                   const std::function<void(Task&)>& work,
                   const std::function<void(Task&)>& finish);

    Options& o_;
    Source& source_;
    Archive& archive_;
    OutputTree* tree_;  // none when piping to standard output
    std::vector<bool> matched_;
    ClaimedSpans claimed_;  // bytes of the entries read so far
    int code_ = EXIT_OK;
    kuv::Progress* progress_ = nullptr;  // while entries are worked on
    // Directories made, with their times, set once their contents are written.
    struct MadeDirectory {
        std::vector<std::string> parts;
        const Entry* entry;
    };
    std::vector<MadeDirectory> directories_;
};

bool Run::chosen(const Entry& e) const {
    bool any = o_.names.empty();
    for (const std::string& name : o_.names) {
        if (any) break;
        any = kuv::match_name(name, e.name, o_.fold_case ? 0 : 1);
    }
    if (!any) return false;
    for (const std::string& pattern : o_.excluded) {
        if (kuv::match_name(pattern, e.name, o_.fold_case ? 0 : 1)) return false;
    }
    return true;
}

bool Run::selected(const Entry& e) {
    bool any = o_.names.empty();
    for (std::size_t i = 0; i < o_.names.size(); ++i) {
        if (kuv::match_name(o_.names[i], e.name, o_.fold_case ? 0 : 1)) {
            matched_[i] = true;
            any = true;
        }
    }
    if (!any) return false;
    // A NAME that matched an entry it excludes has still matched.
    for (const std::string& pattern : o_.excluded) {
        if (kuv::match_name(pattern, e.name, o_.fold_case ? 0 : 1)) return false;
    }
    return true;
}

int Run::unmatched_names() {
    for (std::size_t i = 0; i < o_.names.size(); ++i) {
        if (matched_[i]) continue;
        if (o_.quiet < 2) {
            std::fprintf(stderr, "vurt warning: %s not matched\n", shown(o_.names[i]).c_str());
        }
        raise(EXIT_WARNING);
    }
    return code_;
}

void Run::note_shift() {
    if (archive_.shift != 0 && o_.quiet == 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "vurt: %llu bytes in front of the archive data (offsets adjusted)\n",
                     static_cast<unsigned long long>(archive_.shift));
    }
}

// After a test of every entry: what the file holds besides them (a second
// end record, bytes behind the end record, bytes between entries that no
// entry takes), as warnings.  Returns how many.
std::size_t Run::report_oddities(std::vector<TakenSpan> spans) {
    std::vector<std::string> oddities = archive_.oddities;
    // Only when every entry was tested: one left out would leave a gap.
    if (o_.names.empty() && o_.excluded.empty() && !archive_.walked && !spans.empty()) {
        // From the first entry to the directory; a data descriptor (at most
        // 24 bytes) behind an entry that has one belongs to it.
        std::sort(spans.begin(), spans.end(),
                  [](const TakenSpan& a, const TakenSpan& b) { return a.begin < b.begin; });
        spans.push_back(TakenSpan{archive_.central_start, archive_.central_start, false});
        uint64_t gaps = 0;
        for (std::size_t i = 1; i < spans.size(); ++i) {
            const TakenSpan& before = spans[i - 1];
            uint64_t gap = spans[i].begin > before.end ? spans[i].begin - before.end : 0;
            if (!(before.descriptor && gap <= 24)) gaps += gap;
        }
        if (gaps != 0)
            oddities.push_back(std::to_string(gaps) + " bytes between the entries belong to none");
    }
    for (const std::string& text : oddities) {
        if (o_.quiet < 2) {
            std::fflush(stdout);
            std::fprintf(stderr, "vurt warning: %s: %s\n", shown(o_.archive).c_str(), text.c_str());
        }
    }
    if (!oddities.empty()) raise(EXIT_WARNING);
    return oddities.size();
}

Source& Run::reader() {
    thread_local std::unique_ptr<ReadAhead> ahead;
    thread_local const Source* below = nullptr;
    if (!ahead || below != &source_) {
        ahead = std::make_unique<ReadAhead>(source_);
        below = &source_;
    }
    return *ahead;
}

bool Run::locate(Task& task) {
    if (locate_data(reader(), archive_, *task.entry, task.place, task.why) &&
        claim_entry(claimed_, archive_, *task.entry, task.place, task.why)) {
        return true;
    }
    return false;
}

void Run::run_tasks(unsigned threads, const std::function<void(Task&)>& prepare,
                    const std::function<void(Task&)>& work,
                    const std::function<void(Task&)>& finish) {
    // Entries prepared ahead of the one whose turn it is, per thread: enough
    // to keep every thread busy behind a large entry, few enough that their
    // messages and names take little memory.
    constexpr std::size_t AHEAD_PER_THREAD = 64;
    std::size_t ahead = threads <= 1 ? 1 : AHEAD_PER_THREAD * threads;
    std::vector<Task> slots(ahead);
    // Not while the data itself goes to the terminal.
    kuv::Progress progress("vurt", o_.quiet == 0 && (tree_ != nullptr || o_.mode == Mode::test ||
                                                     isatty(STDOUT_FILENO) == 0));
    if (progress.shown()) {
        uint64_t total = 0;
        for (const Entry& e : archive_.entries) {
            if (chosen(e)) total += e.uncompressed_size;
        }
        progress.set_total(total);
        progress_ = &progress;
    }
    OrderedJobs jobs;
    jobs.prepare = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        task = Task{};
        task.entry = &archive_.entries[i];
        if (selected(*task.entry)) prepare(task);
    };
    jobs.work = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        if (task.kind != Task::Kind::none) {
            if (progress_ != nullptr) progress_->set_name(task.entry->name);
            work(task);
        }
        if (interrupted != 0) task.stopped = true;
    };
    jobs.finish = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        finish(task);
        if (progress.shown() && !task.lines.empty()) {
            progress.pause();
            write_lines(task);
            std::fflush(stdout);
            progress.resume();
        } else {
            write_lines(task);
        }
        raise(task.code);
        task.lines.clear();
    };
    jobs.stop = [] { return interrupted != 0; };
    jobs.cancel = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        std::string why;
        if (tree_ != nullptr && !tree_->discard_file(task.file, why)) {
            progress.pause();
            report(o_, "error", task.entry->name, why);
            raise(EXIT_WRITE);
        }
    };
    run_ordered(archive_.entries.size(), threads, ahead, jobs);
    progress.end();
    progress_ = nullptr;
}

int Run::test() {
    if (o_.quiet == 0) std::printf("Archive:  %s\n", shown(o_.archive).c_str());
    note_shift();
    unsigned long errors = 0;
    bool damaged = false;
    std::vector<TakenSpan> taken;
    run_tasks(
        worker_threads(),
        [&](Task& task) {
            task.kind = Task::Kind::test;
            task.status = DataStatus::bad;
            if (!locate(task)) {
                task.kind = Task::Kind::none;
                return;
            }
            taken.push_back(TakenSpan{archive_.shift + task.entry->header_offset,
                                      task.place.offset + task.entry->compressed_size,
                                      (task.place.local_flags & 0x0008) != 0});
        },
        [&](Task& task) {
            DataResult r =
                read_entry_data(reader(), archive_, *task.entry, task.place,
                                [](const uint8_t*, std::size_t) { return interrupted == 0; });
            task.status = r.status;
            task.why = r.why;
        },
        [&](Task& task) {
            const Entry& e = *task.entry;
            if (task.kind == Task::Kind::none && task.why.empty()) return;
            if (task.status == DataStatus::ok) {
                if (o_.quiet == 0) task.say("    testing: %-24s OK\n", shown(e.name).c_str());
                return;
            }
            ++errors;
            if (task.status == DataStatus::unsupported) {
                task.raise(EXIT_UNSUPPORTED);
            } else {
                damaged = true;
            }
            if (o_.quiet < 2) {
                task.say("    testing: %-24s %s\n", shown(e.name).c_str(), shown(task.why).c_str());
            }
        });
    // Stopped part way: no summary that could read as a verdict.
    if (interrupted != 0) return code_;
    if (damaged) raise(EXIT_DAMAGED);
    unmatched_names();
    std::size_t warnings = report_oddities(std::move(taken));
    if (o_.quiet < 2) {
        if (archive_.walked) {
            // Never a verdict of "no errors" on an archive that lost its end.
            std::printf("%lu error%s in the complete entries of %s, which is cut or damaged\n",
                        errors, errors == 1 ? "" : "s", shown(o_.archive).c_str());
        } else if (errors == 0 && warnings != 0) {
            std::printf("No errors detected in the entries of %s, but %zu warning%s\n",
                        shown(o_.archive).c_str(), warnings, warnings == 1 ? "" : "s");
        } else if (errors == 0) {
            std::printf("No errors detected in %s.\n", shown(o_.archive).c_str());
        } else {
            std::printf("%lu error%s in %s\n", errors, errors == 1 ? "" : "s",
                        shown(o_.archive).c_str());
        }
    }
    return code_;
}

int Run::list() {
    if (o_.quiet < 2) {
        std::printf("Archive:  %s\n", shown(o_.archive).c_str());
        if (!archive_.comment.empty()) std::printf("%s\n", shown(archive_.comment, true).c_str());
    }
    note_shift();
    if (o_.quiet == 0) {
        std::printf("%10s  %-6s  %10s %4s  %-16s  %-8s  %s\n", "Length", "Method", "Size", "Cmpr",
                    "Date    Time", "CRC-32", "Name");
        std::printf("----------  ------  ---------- ----  ----------------  --------  ----\n");
    }
    SizeTotal total_size = 0;
    SizeTotal total_compressed = 0;
    unsigned long count = 0;
    for (const Entry& e : archive_.entries) {
        if (!selected(e)) continue;
        ++count;
        total_size += e.uncompressed_size;
        total_compressed += e.compressed_size;
        if (o_.quiet < 2) {
            std::printf("%10llu  %-6s  %10llu %3d%%  %-16s  %08x  %s\n",
                        static_cast<unsigned long long>(e.uncompressed_size),
                        method_name(e).c_str(), static_cast<unsigned long long>(e.compressed_size),
                        saved_percent(e.uncompressed_size, e.compressed_size),
                        dos_date_text(e.dos_time).c_str(), e.crc, shown(e.name).c_str());
            if (!e.comment.empty() && o_.quiet == 0) {
                std::printf("  %s\n", shown(e.comment, true).c_str());
            }
        }
    }
    if (o_.quiet < 2) {
        if (o_.quiet == 0) {
            std::printf("----------          ---------- ----                              ----\n");
        }
        std::printf("%10s          %10s %3d%%                              %lu file%s\n",
                    total_text(total_size).c_str(), total_text(total_compressed).c_str(),
                    saved_percent(total_size, total_compressed), count, count == 1 ? "" : "s");
    }
    return unmatched_names();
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

// Extracts one file entry into the tree, or to standard output when piping.
// The file written keeps its temporary name: it takes the entry's name in
// the entry's turn (see Run::extract).
void Run::extract_file(Task& task) {
    const Entry& e = *task.entry;
    const std::vector<std::string>& parts = task.parts;
    std::string why;
    if ((e.flags & FLAG_ENCRYPTED) != 0 ||
        (e.method != METHOD_STORED && e.method != METHOD_DEFLATED)) {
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
            task.say("%s: %s\n", e.method == METHOD_STORED ? " extracting" : "  inflating",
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

namespace {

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

int run(int argc, char** argv) {
    Options options;
    int code = parse_options(argc, argv, options);
    if (code >= 0) return code;
    install_interrupt_handlers();

    uint64_t size = 0;
    int fd = open_archive_file(options, size);
    if (fd < 0) return EXIT_NO_ARCHIVE;
    FileSource source(fd, size);
    Archive archive;
    std::string why;
    OpenStatus status = open_archive(source, archive, why);
    bool cut = status == OpenStatus::cut;
    if (cut && options.quiet < 2) {
        // What can still be had is offered, and the run ends saying the
        // archive is damaged.
        std::fprintf(stderr, "vurt: %s: %s\n", shown(options.archive).c_str(), why.c_str());
        std::size_t found = archive.entries.size();
        std::fprintf(stderr,
                     "vurt warning: %s: %zu complete entr%s found by walking the local headers\n",
                     shown(options.archive).c_str(), found, found == 1 ? "y" : "ies");
        for (const auto& [name, reason] : archive.unusable) {
            std::fprintf(stderr, "vurt warning: %s: %s\n", shown(name).c_str(), reason.c_str());
        }
    }
    if (status != OpenStatus::ok && !cut) {
        close(fd);
        if (options.quiet < 2)
            std::fprintf(stderr, "vurt: %s: %s\n", shown(options.archive).c_str(), why.c_str());
        switch (status) {
            case OpenStatus::ok:
            case OpenStatus::cut:
                break;
            case OpenStatus::not_an_archive:
                return EXIT_NO_ARCHIVE;
            case OpenStatus::read_error:
                return EXIT_NO_ARCHIVE;
            case OpenStatus::unsupported:
                return EXIT_UNSUPPORTED;
            case OpenStatus::damaged:
                return EXIT_DAMAGED;
        }
        return EXIT_DAMAGED;
    }

    OutputTree tree;
    if (options.mode == Mode::extract && !tree.open(options.dir, why)) {
        close(fd);
        if (options.quiet < 2) {
            std::fprintf(stderr, "vurt: cannot use directory %s: %s\n", options.dir.c_str(),
                         why.c_str());
        }
        return EXIT_WRITE;
    }
    Run run(options, source, archive, options.mode == Mode::extract ? &tree : nullptr);
    switch (options.mode) {
        case Mode::test:
            code = run.test();
            break;
        case Mode::list:
            code = run.list();
            break;
        case Mode::extract:
        case Mode::pipe:
            code = run.extract();
            break;
    }
    close(fd);
    if (cut) code = std::max<int>(code, EXIT_DAMAGED);
    if (std::fflush(stdout) != 0 && code < EXIT_WRITE) code = EXIT_WRITE;
    if (interrupted != 0) {
        int signal = interrupted;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return code;
}

}  // namespace

}  // namespace vurt

int main(int argc, char** argv) {
    return vurt::run(argc, argv);
}
