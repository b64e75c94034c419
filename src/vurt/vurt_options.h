// vurt's command line: its options, the help and version screens, the exit
// codes, and the archive file a run reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vurt {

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

enum class Mode { extract, test, list, pipe };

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

// Fills `options`; returns -1 to go on, else the exit code (after the help
// or version screen, or a usage message).
[[nodiscard]] int parse_options(int argc, char** argv, Options& options);

// Opens the archive file, trying ".kuv" added when the name has no dot in its
// last component and does not exist.  -1 with a message printed on failure.
// Opened without waiting: a FIFO without a writer is refused, not waited on.
[[nodiscard]] int open_archive_file(Options& options, uint64_t& size);

}  // namespace vurt
