// One run of the program and everything it owns: the settings the command
// line wrote, the messages, the archive read, the selection, the archive
// being written, and the state that ties them together.  Made once by
// main_run and handed to every phase; nothing of it lives at namespace scope.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/progress.h"
#include "common/run_settings.h"
#include "driver/compress_entry.h"
#include "driver/entry_context.h"
#include "driver/entry_workers.h"
#include "driver/output_archive.h"
#include "fs/archive_lock.h"
#include "select/selection.h"

namespace kuv {

// The state of a run that is neither a setting nor part of the archive.
struct RunState {
    // The local time zone is known: TZ set and not empty, or TZ unset and
    // /etc/localtime readable.
    bool tz_known = false;
    // Where comment lines are read from: standard input at the start, unset
    // once standard input carries entry data or names.
    std::FILE* comment_input = nullptr;
    bool comment_input_taken = false;  // stdin carries data or names
    bool console_tried = false;        // the console was opened for comments once
    // Index of the first file-name argument, 0 when there is none.
    int first_name_index = 0;
    // The program's own path as argument 0 gave it.
    std::string program_path;
    // Some file failed to open or read: the run ends with exit code 18 (so
    // does a directory that could not be listed, see Selection).
    bool open_failed = false;
    // The archive file that stands at the archive's name as this run left it
    // (the one it read and locked, then the one it wrote): -m deletes files
    // only while the name still refers to it.
    bool archive_id_known = false;
    uint64_t archive_device = 0;
    uint64_t archive_inode = 0;
    // What the argument loop noted for the tests made after it.
    struct Arguments {
        // The -t/-tt waiting for its date: true for -tt (before_time).
        bool date_for_before = false;
        // Some name came from standard input (-@); such names select as
        // file-name arguments do, though they leave first_name_index alone.
        bool stdin_names_handled = false;
        // Standard input is taken: names were read from it, or "-" named it
        // as the data of an entry.  One stream cannot serve both.
        bool stdin_names_read = false;
        bool stdin_is_data = false;
    } arguments;
};

struct Run {
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Written only by the command-line parser.
    RunSettings settings;
    // Follows settings.quiet and settings.verbose (the parser keeps it so);
    // the stream turns to standard error when the archive goes to standard
    // output.  Registered with common/errors for warn() and fatal_error().
    Messages messages;
    RunState state;
    ArchiveState archive;
    Selection selection{settings, messages, archive};
    OutputArchive output;
    // One run at a time on one archive, from before it is read to the end.
    ArchiveLock archive_lock;
    // The threads that may parse large entries, shared by every compressor.
    ThreadBudget parse_threads{compression_threads()};
    // What every new entry is made with, and the writer of the new entries
    // (which writes what the workers made of them too): both made once the
    // archive being written is open, and kept until it is closed.
    std::optional<EntryContext> entry_context;
    std::optional<EntryWriter> entry_writer;
    // Compress entries ahead of their turn when the run has several threads.
    EntryWorkers workers;
    // The status line while entries are written, if one is shown.
    Progress* progress = nullptr;

    // Sets messages.quiet and messages.verbose from the settings.
    void follow_settings() {
        messages.quiet = settings.quiet != 0;
        messages.verbose = settings.verbose != 0;
    }
};

}  // namespace kuv
