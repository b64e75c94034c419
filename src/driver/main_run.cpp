// The main run: start-up, the arguments, the selection of what changes, then
// the new archive written front to back (preamble, old entries copied or
// recompressed, new files, comments, central directory, end record), tested,
// and put in the old one's place.
#include "driver/main_run.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "archive/lookup.h"
#include "archive/record_layout.h"
#include "archive/writer.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"
#include "driver/archive_verify.h"
#include "driver/arguments.h"
#include "driver/command_line.h"
#include "driver/comments.h"
#include "driver/compress_entry.h"
#include "driver/entry_workers.h"
#include "driver/finish.h"
#include "driver/old_entries.h"
#include "driver/run.h"
#include "driver/screens.h"
#include "fs/archive_lock.h"
#include "fs/file_times.h"
#include "fs/names.h"
#include "platform/host.h"
#include "select/changed.h"
#include "select/selection.h"

namespace kuv {

namespace {

// a + b; written out because g++ 12 at -O3 warns wrongly about operator+
// (-Wrestrict) on some of these concatenations.
std::string join(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    return text;
}

bool archive_exists(const Run& run) {
    return !run.archive.entry_list.empty() || run.archive.preamble_length != 0;
}

// Registered with fatal_error: removes the half-written output (or puts back
// an archive appended in place) and releases the run's memory.  `context` is
// the Run.
void clean_up_after_fatal(void* context) {
    Run& run = *static_cast<Run*>(context);
    run.workers.stop();
    run.output.discard();
    run.archive.name.reset();
    run.archive.archive_comment.clear();
    release_lists(run);
}

// ---------------------------------------------------------------- start-up

void start_up(Run& run, std::vector<std::string>& args, char** environment) {
    open_standard_descriptors();
    const char* tz = std::getenv("TZ");
    // The zone is known from TZ, or without TZ from the system's own zone.
    run.state.tz_known = time_zone_known(tz);
    tzset();
    take_tilde_arguments(args, environment);
    run.messages.stream = stdout;
    if (!args.empty()) run.state.program_path = args[0];
}

// The help and version screens shown for a bare command on a terminal.
bool quick_screens(const std::vector<std::string>& args) {
    if (!is_terminal(STDOUT_FILENO)) return false;
    if (args.size() <= 1) {
        show_help();
        return true;
    }
    if (args.size() == 2 && args[1] == "-v") {
        show_version();
        return true;
    }
    return false;
}

// ------------------------------------------------------- after the arguments

void add_volume_label_only(Run& run) {
    if (!run.settings.volume_label || run.selection.label_taken || !run.archive.name) return;
    if (run.settings.action == ACTION_ADD || run.settings.action == ACTION_UPDATE) {
        (void)run.selection.expand_wildcard(std::nullopt);
    } else {
        (void)run.selection.add_named_file(std::nullopt, 0);
    }
}

void standard_input_mode(Run& run, int& state) {
    if (state >= ARG_NAMES) return;
    use_standard_output_archive(run);
    run.state.comment_input_taken = true;
    int r = run.selection.add_named_file(std::string("-"), 0);
    if (r == E_NOT_MATCHED) {
        warn("name not matched: ", "-");
    } else if (r != E_OK) {
        fatal_error(r, "-");
    }
    state = ARG_NAMES_SEEN;
    if (run.settings.names_from_stdin) fatal_error(E_BAD_ARGS, "can't use - and -@ together");
}

void select_all_for_update(Run& run, int state) {
    if (state == ARG_NAMES_SEEN || run.state.first_name_index != 0) return;
    if (run.settings.action != ACTION_UPDATE && run.settings.action != ACTION_FRESHEN) return;
    for (ArchiveEntry& e : run.archive.entry_list) {
        // An entry made from standard input has no file to compare with:
        // only a "-" on the command line takes standard input again.
        if (e.disk_name() == "-") continue;
        const bool picked = run.settings.pattern_list.empty() ||
                            run.selection.name_passes_filters(e.display_name());
        e.selection = picked ? EntrySelection::act_on : EntrySelection::copy;
    }
}

void after_arguments(Run& run, int& state) {
    check_end_of_arguments(run, state);
    add_volume_label_only(run);
    check_nothing_to_select(run, state);
    standard_input_mode(run, state);
    select_all_for_update(run, state);
    int r = run.selection.check_duplicates();
    if (r == E_BAD_ARGS) fatal_error(E_BAD_ARGS, "cannot repeat names in kuv file");
    if (r != E_OK) fatal_error(r, "was processing list of files");
    run.archive.sorted_entries.clear();
    check_setting_conflicts(run);
    if (entry_count(run.archive) == 0 &&
        (run.settings.action != ACTION_ADD || run.settings.append_in_place)) {
        warn(*run.archive.name, " not found or empty");
    }
    run.output.aim(*run.archive.name, run.settings);
    if (!run.state.tz_known && run.settings.action != ACTION_DELETE) {
        warn("TZ environment variable not found, cannot use UTC times!!", "");
    }
}

// ------------------------------------------------------------ nothing to do

// Returns true when the run goes on to rewrite the archive; otherwise ends it.
[[nodiscard]] bool nothing_to_do(Run& run, const std::vector<std::string>& args, int* exit_code) {
    bool rewrite_anyway = run.settings.latest_time || run.settings.fix_mode ||
                          run.settings.adjust_sfx || run.settings.junk_sfx ||
                          run.settings.entry_comments || run.settings.archive_comment;
    if (!run.archive.entry_list.empty() && rewrite_anyway) return true;
    if (run.settings.test_after && archive_exists(run)) {
        run_test(run, *run.archive.name);
        *exit_code = finish_run(run, E_OK);
        return false;
    }
    if (run.settings.action == ACTION_UPDATE || run.settings.action == ACTION_FRESHEN) {
        *exit_code = finish_run(run, E_NOTHING_TO_DO);
        return false;
    }
    if (run.archive.entry_list.empty() && (run.settings.latest_time || run.settings.fix_mode ||
                                           run.settings.adjust_sfx || run.settings.junk_sfx)) {
        fatal_error(E_NO_ARCHIVE, *run.archive.name);
    }
    int first = run.state.first_name_index;
    if (run.settings.recurse != Recurse::none && run.settings.pattern_list.empty() && first > 0) {
        std::string hint = "try: kuv";
        for (int i = 1; i < first && i < static_cast<int>(args.size()); ++i) {
            hint.append(" ").append(args[i]);
        }
        hint.append(" . -i");
        for (std::size_t i = static_cast<std::size_t>(first); i < args.size(); ++i) {
            hint.append(" ").append(args[i]);
        }
        fatal_error(E_NOTHING_TO_DO, hint);
    }
    fatal_error(E_NOTHING_TO_DO, *run.archive.name);
}

// ------------------------------------------------------------------ opening

void open_output(Run& run, bool append) {
    const bool had_archive = archive_exists(run);
    if (run.settings.junk_sfx) run.archive.preamble_length = 0;
    run.output.open(*run.archive.name, run.archive, run.settings, append, had_archive);
}

void copy_preamble(Run& run, bool append) {
    if (append || *run.archive.name == "-") return;
    if (run.archive.preamble_length == 0) return;
    run.output.copy_preamble(*run.archive.name, run.archive.preamble_length);
}

// ----------------------------------------------------------- writing entries

void print_progress(Run& run, const char* format, std::string_view name) {
    if (run.settings.quiet) return;
    std::string shown = shown_name(name);
    if (run.progress != nullptr) run.progress->begin_item(name, std::strlen(format) + shown.size());
    std::fprintf(run.messages.stream, format, shown.c_str());
    std::fflush(run.messages.stream);
}

void end_progress_line(Run& run) {
    if (run.settings.quiet) return;
    std::fputc('\n', run.messages.stream);
    std::fflush(run.messages.stream);
}

void copy_old_entry(Run& run, ArchiveEntry& e) {
    uint64_t offset = run.output.offset();
    int r =
        copy_entry(e, run.output.old_archive(), run.output.stream(), offset, run.settings.fix_mode);
    run.output.move_to(offset);
    if (r != E_OK) fatal_error(r, join("was copying ", shown_name(e.display_name())));
}

void report_open_failure(Run& run, int r, std::string_view name, const char* errno_prefix) {
    int saved = errno;
    run.state.open_failed = true;
    end_progress_line(run);
    if (r == E_FILE_NOT_FOUND) {
        std::fprintf(stderr, "%s: %s\n", shown_name(errno_prefix).c_str(), std::strerror(saved));
        warn("could not open for reading: ", name);
    } else {
        warn("file and directory with the same name: ", name);
    }
}

// True when the entry's data may be deflated: the others are stored
// whatever their content (-0, a suffix of -n, a directory, the volume label),
// and storing is a copy that workers would only slow down.
bool may_deflate(const Run& run, std::string_view disk_name, std::string_view stored_name,
                 bool is_volume_label) {
    if (run.settings.method == METHOD_STORE || is_volume_label) return false;
    if (!stored_name.empty() && stored_name.back() == '/') return false;
    return !(run.settings.store_suffixes &&
             has_store_suffix(disk_name, *run.settings.store_suffixes));
}

// With more than one thread, the workers start on every entry that is to be
// compressed, in the order they are written, unless every one of them is
// stored.  They take the entries from the run's lists as they go: the old
// entries to update, then the found files.
void start_workers(Run& run) {
    const unsigned threads = compression_threads();
    if (threads < 2) return;
    const bool update_old = run.settings.action != ACTION_DELETE;
    std::size_t count = 0;
    bool deflating = false;
    if (update_old) {
        for (const ArchiveEntry& e : run.archive.entry_list) {
            if (e.selection != EntrySelection::act_on) continue;
            ++count;
            deflating =
                deflating || may_deflate(run, e.disk_name(), e.stored_name(), e.is_volume_label);
        }
    }
    for (const FoundFile& found : run.selection.found_list) {
        ++count;
        deflating = deflating ||
                    may_deflate(run, found.disk_name(), found.stored_name(), found.is_volume_label);
    }
    if (!deflating) return;
    // The lists are std::lists: the positions held here stay valid while the
    // run writes (and drops) the entries before them.
    auto old_entry = run.archive.entry_list.begin();
    auto old_end = run.archive.entry_list.end();
    if (!update_old) old_entry = old_end;
    auto found = run.selection.found_list.begin();
    auto feed = [old_entry, old_end, found]() mutable -> const ArchiveEntry& {
        while (old_entry != old_end) {
            const ArchiveEntry& e = *old_entry++;
            if (e.selection == EntrySelection::act_on) return e;
        }
        return *found++;
    };
    run.workers.start(*run.entry_context, run.parse_threads, count, std::move(feed), threads);
}

// The context of the new entries and their writer, once the output is open.
void begin_new_entries(Run& run) {
    EntryContext& context = run.entry_context.emplace();
    context.settings = run.settings;
    context.tz_known = run.state.tz_known;
    context.output_seekable = run.output.seekable();
    context.volume_label = run.selection.label;
    run.entry_writer.emplace(context, run.output, run.messages, run.state.open_failed,
                             &run.parse_threads);
}

// compress_entry, from what a worker made when there are workers.
int compress(Run& run, ArchiveEntry& e, std::FILE* out) {
    if (!run.workers.active()) return run.entry_writer->compress_entry(e, out);
    int r = run.entry_writer->compress_entry(e, out, run.workers.next(e));
    run.workers.done(e);
    return r;
}

void write_old_entries(Run& run, bool append) {
    std::FILE* out = run.output.stream();
    auto& list = run.archive.entry_list;
    for (auto it = list.begin(); it != list.end();) {
        check_interrupt();
        ArchiveEntry& e = *it;
        if (e.selection == EntrySelection::act_on && run.settings.action == ACTION_DELETE) {
            if (!run.settings.quiet) {
                std::fprintf(run.messages.stream, "deleting: %s\n",
                             shown_name(e.display_name()).c_str());
                std::fflush(run.messages.stream);
            }
            it = list.erase(it);
            continue;
        }
        if (e.selection == EntrySelection::act_on) {
            print_progress(
                run, run.settings.action == ACTION_FRESHEN ? "freshening: %s" : "updating: %s",
                e.display_name());
            int r = compress(run, e, out);
            if (r == E_FILE_NOT_FOUND || r == E_KIND_MISMATCH || r == E_INPUT_FAILED) {
                if (r != E_INPUT_FAILED) {
                    report_open_failure(run, r, e.display_name(),
                                        std::string(e.display_name()).c_str());
                }
                warn("will just copy entry over: ", e.display_name());
                copy_old_entry(run, e);
                e.selection = EntrySelection::copy;
            } else if (r != E_OK) {
                end_progress_line(run);
                fatal_error(run.output.failure_code(r),
                            join("was kuvping ", shown_name(e.disk_name())));
            }
            // Its bytes were counted as they were read.
            if (run.progress != nullptr) run.progress->end_item(0);
        } else if (!append) {
            copy_old_entry(run, e);
            if (run.progress != nullptr) run.progress->add(e.compressed_size);
        }
        ++it;
    }
}

void write_new_entries(Run& run) {
    std::FILE* out = run.output.stream();
    auto& found_list = run.selection.found_list;
    while (!found_list.empty()) {
        check_interrupt();
        ArchiveEntry& e = found_list.front();
        print_progress(run, "  adding: %s", e.display_name());
        int r = compress(run, e, out);
        if (r == E_OK) {
            // The found file's node is the new entry: it moves as it is.
            auto& entries = run.archive.entry_list;
            entries.splice(entries.end(), found_list, found_list.begin());
        } else if (r == E_FILE_NOT_FOUND || r == E_KIND_MISMATCH) {
            report_open_failure(run, r, e.display_name(), "kuv warning");
            found_list.pop_front();
        } else if (r == E_INPUT_FAILED) {  // already reported; the file is left out
            found_list.pop_front();
        } else {
            end_progress_line(run);
            fatal_error(run.output.failure_code(r),
                        join("was kuvping ", shown_name(e.display_name())));
        }
        if (run.progress != nullptr) run.progress->end_item(0);  // counted as read
    }
}

void write_central_directory(Run& run, bool append) {
    std::FILE* out = run.output.stream();
    const std::string& temp_name = run.output.name();
    uint64_t start = run.output.offset();
    uint64_t offset = start;
    uint64_t total_uncompressed = 0, total_compressed = 0;
    std::size_t count = 0;
    for (ArchiveEntry& e : run.archive.entry_list) {
        // Sizes and offsets past 32 bits go into the entry's Zip64 block.
        if (prepare_central_zip64(e) != E_OK) {
            fatal_error(E_TOO_BIG, join("extra field too long for Zip64 fields: ",
                                        shown_name(e.display_name())));
        }
        int r = write_central_header(e, out);
        if (r != E_OK) fatal_error(run.output.failure_code(r), temp_name);
        offset += CENTRAL_HEADER_SIZE + uint64_t{e.name_length} + e.central_extra_length +
                  e.comment_length;
        total_uncompressed += e.uncompressed_size;
        total_compressed += e.compressed_size;
        ++count;
    }
    if (count == 0) warn("kuv file empty", "");
    if (run.settings.verbose) {
        std::fprintf(run.messages.stream, "total bytes=%llu, compressed=%llu -> %d%% savings\n",
                     static_cast<unsigned long long>(total_uncompressed),
                     static_cast<unsigned long long>(total_compressed),
                     savings_percent(total_uncompressed, total_compressed));
    }
    // More than 65535 entries or a central directory past 32 bits: the Zip64
    // end record and locator come first.
    int r = write_end_record(count, offset - start, start, run.archive.archive_comment, out);
    if (r != E_OK) fatal_error(run.output.failure_code(r), temp_name);
    run.output.move_to(offset + end_records_size(count, offset - start, start,
                                                 run.archive.archive_comment.size()));
    // A shorter archive than the file held before must leave no stale tail:
    // the archive appended to, standard output opened on an existing file
    // without truncating it, or bytes of an entry taken back after its input
    // failed.
    if (append || run.output.seekable()) run.output.cut_at_end();
}

// The archive file the run leaves at the archive's name: -m deletes files
// only while the name still refers to it.
void note_archive_file(Run& run, const FileId& id) {
    run.state.archive_id_known = true;
    run.state.archive_device = id.device;
    run.state.archive_inode = id.inode;
}

void close_output(Run& run, bool append) {
    if (std::optional<FileId> id = run.output.close(append)) note_archive_file(run, *id);
    run.entry_writer.reset();
}

void put_in_place(Run& run, bool append) {
    if (std::optional<FileId> id = run.output.put_in_place(*run.archive.name, append)) {
        note_archive_file(run, *id);
    }
}

// The bytes the run will read: the files it adds or updates, and the old
// entries it copies as they are.
void set_progress_total(const Run& run, Progress& progress, bool append) {
    // The names to read, each ended by a NUL byte, in one buffer made to size.
    uint64_t copied = 0;
    std::size_t size = 0;
    auto for_each_name = [&run](auto&& take) {
        for (const ArchiveEntry& e : run.archive.entry_list) {
            if (e.selection == EntrySelection::act_on && run.settings.action != ACTION_DELETE)
                take(e.disk_name());
        }
        for (const FoundFile& found : run.selection.found_list) take(found.disk_name());
    };
    for (const ArchiveEntry& e : run.archive.entry_list) {
        if (e.selection != EntrySelection::act_on && !append) copied += e.compressed_size;
    }
    for_each_name([&size](std::string_view name) { size += name.size() + 1; });
    std::string files;
    files.reserve(size);
    for_each_name([&files](std::string_view name) {
        files += name;
        files += '\0';
    });
    progress.set_total_from_files(std::move(files), copied);
}

int write_archive(Run& run, bool append) {
    open_output(run, append);
    copy_preamble(run, append);
    begin_new_entries(run);
    start_workers(run);
    // A status line on a terminal, below the entries' own lines when they go there too.
    Progress progress("kuv", !run.settings.quiet, fileno(run.messages.stream));
    if (progress.shown()) {
        run.progress = &progress;
        set_progress_total(run, progress, append);
    }
    write_old_entries(run, append);
    write_new_entries(run);
    run.progress = nullptr;
    progress.end();
    run.workers.stop();
    if (run.settings.entry_comments) read_entry_comments(run);
    if (run.settings.archive_comment) read_archive_comment(run);
    write_central_directory(run, append);
    close_output(run, append);
    if (run.settings.test_after) run_test(run, run.output.name());
    // A signal that came while the archive was closed (fsync can take long)
    // still stops the run before the old archive is replaced.
    check_interrupt();
    put_in_place(run, append);
    // A repair that lost data says so, even though the archive it wrote
    // holds only entries that passed their check.
    if (run.archive.repair_lost_data) return finish_run(run, E_BAD_STRUCTURE);
    const bool open_failed = run.state.open_failed || run.selection.open_failed;
    return finish_run(run, open_failed ? E_FILE_NOT_FOUND : E_OK);
}

int run_main(Run& run, std::vector<std::string>& args, char** environment) {
    start_up(run, args, environment);
    if (long_option_screen(args) || quick_screens(args)) return E_OK;
    insert_env_options(args, "KUVOPT", "KUV");

    install_signal_handlers();
    set_fatal_cleanup(clean_up_after_fatal, &run);
    build_pattern_list(run, args);

    int state = process_arguments(run, args);
    after_arguments(run, state);

    std::size_t change_count = select_old_entries(run);
    prune_found_list(run);
    if (change_count == 0 && run.selection.found_list.empty()) {
        int exit_code = E_OK;
        if (!nothing_to_do(run, args, &exit_code)) return exit_code;
    }
    bool append = run.settings.append_in_place && change_count == 0 && archive_exists(run) &&
                  !run.settings.fix_mode && !run.settings.junk_sfx;
    return write_archive(run, append);
}

}  // namespace

int main_run(int argc, char** argv, char** environment) {
    std::vector<std::string> args(argv, argv + argc);
    Run run;
    set_messages(&run.messages);
    try {
        int code = run_main(run, args, environment);
        set_fatal_cleanup(nullptr);
        set_messages(nullptr);
        return code;
    } catch (const std::bad_alloc&) {
        fatal_error(E_NO_MEMORY, "out of memory");
    }
}

}  // namespace kuv
