// The command line of vurt.
#include "vurt/vurt_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vurt/vurt_extract.h"

namespace vurt {

namespace {

// The exit codes listed here are the values of ExitCode in vurt_options.h.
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

// Returns EXIT_USAGE so that callers can hand its result straight back as the parse result.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "vurt: %s\nvurt: try \"vurt -h\" for help\n", text.c_str());
    return EXIT_USAGE;
}

#ifndef VURT_VERSION
#error "the build defines VURT_VERSION, the release this extractor belongs to"
#endif

void show_version() {
#if defined(__clang__)
    // The compiler description is chosen at build time from the compiler's own macros.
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
    // The pointer width in bits; 8-byte pointers give 64.
    std::printf("Compiled with %s for %s (%d-bit).\n", compiler, system,
                static_cast<int>(sizeof(void*) * 8));
    std::printf("Type \"vurt -h\" for the options; \"kuv -L\" shows the licence.\n");
}

// Takes the option letters of argv[i] (the word `arg`), and the word after it
// for -d; -1 to go on, else the exit code of a usage error.  `excluding` says
// the words that follow are -x patterns.
int take_letters(int argc, char** argv, int& i, const std::string& arg, Options& options,
                 bool& excluding) {
    // Walks every letter after the dash, so "-tqq" selects test mode and raises quiet to 2.
    for (std::size_t k = 1; k < arg.size(); ++k) {
        char c = arg[k];
        // Only a placeholder; letters other than t, l and p continue past the mode check below.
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
                // Takes the directory from the rest of the word ("-dout"), or else from the next
                // word, which `i` then skips.
                if (k + 1 < arg.size()) {
                    options.dir = arg.substr(k + 1);
                } else if (i + 1 < argc) {
                    options.dir = argv[++i];
                } else {
                    return usage_error("-d needs a directory");
                }
                // Catches an empty next word such as "".
                if (options.dir.empty()) return usage_error("-d needs a directory");
                // Ends the letter loop so that the directory's characters are not read as options.
                k = arg.size();
                continue;
            case 'x':
                // The rest of the word is the first pattern, and the
                // words up to the next option are more.
                if (k + 1 < arg.size()) options.excluded.push_back(arg.substr(k + 1));
                // Fails only when nothing is attached and the next word is missing or is an
                // option; a lone "-" counts as a pattern.
                if (k + 1 >= arg.size() &&
                    (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0'))) {
                    return usage_error("-x needs a pattern");
                }
                // Tells parse_options to treat the following non-option words as patterns.
                excluding = true;
                k = arg.size();
                continue;
            default:
                return usage_error(std::string("unknown option -") + c);
        }
        // Repeating the same mode, as in "-tt", is allowed; two different modes are not.
        if (options.mode_given && options.mode != mode) {
            return usage_error("choose one of -t, -l and -p");
        }
        options.mode = mode;
        options.mode_given = true;
    }
    return -1;
}

}  // namespace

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
        // A word shorter than 2 characters or without a leading dash continues the -x list; "--"
        // or another option ends the list and is handled below.
        if (excluding && !options_done && (arg.size() < 2 || arg[0] != '-')) {
            options.excluded.push_back(arg);
            continue;
        }
        excluding = false;
        // After "--", or for any non-option word, the first word names the archive and every later
        // one is a NAME; a lone "-" is such a word.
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
        int code = take_letters(argc, argv, i, arg, options, excluding);
        if (code >= 0) return code;
    }
    // Checked only after the whole command line is read, so "-h" shows help even without an
    // archive, but an earlier usage error returns first.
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

int open_archive_file(Options& options, uint64_t& size) {
    int fd =
        again([&] { return open(options.archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    // Only a missing file leads to the second try; other errors, such as a permission failure, are
    // reported as they are.
    if (fd < 0 && errno == ENOENT) {
        std::size_t slash = options.archive.rfind('/');
        std::string last = options.archive.substr(slash == std::string::npos ? 0 : slash + 1);
        // Example: "backups.d/arc" has the last component "arc" and tries "backups.d/arc.kuv";
        // "arc.zip" is not retried.
        if (last.find('.') == std::string::npos) {
            std::string with_suffix = options.archive + ".kuv";
            int alt =
                again([&] { return open(with_suffix.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
            if (alt >= 0) {
                // Later messages name the file that was actually opened.
                options.archive += ".kuv";
                fd = alt;
            } else {
                // Restores ENOENT so that the message reports the given name as missing, whatever
                // the second open failed with.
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
    // Directories, FIFOs and devices are refused here, and the descriptor is closed before
    // returning.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (options.quiet < 2) {
            std::fprintf(stderr, "vurt: %s: not a regular file\n", options.archive.c_str());
        }
        close(fd);
        return -1;
    }
    // The size comes from the same descriptor, so it describes the file that was opened.
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

}  // namespace vurt
