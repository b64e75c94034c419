// The command line: the option letters, the argument state machine, names
// read for -@, the -t/-tt dates, the include/exclude pattern pre-pass and the
// tests made after the arguments.  Only this module writes RunSettings.
#include "driver/command_line.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "archive/reader.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/unique_file.h"
#include "driver/finish.h"
#include "driver/run.h"
#include "driver/screens.h"
#include "fs/archive_lock.h"
#include "fs/file_times.h"
#include "fs/names.h"
#include "platform/host.h"
#include "select/found_files.h"

namespace kuv {

namespace {

[[noreturn]] void bad_args(std::string_view detail) {
    fatal_error(E_BAD_ARGS, detail);
}

bool archive_named(const Run& run) {
    return run.archive.name.has_value();
}

bool archive_is_stdout(const Run& run) {
    return run.archive.name && *run.archive.name == "-";
}

// ---------------------------------------------------------------------------
// Pattern pre-pass

enum : int { MODE_NONE = 0 };

void add_pattern(Run& run, const std::string& text, int select) {
    Pattern pattern;
    std::string archive_form = disk_to_archive_name(text, 0, run.settings.name_rules());
    if (!archive_form.empty()) pattern.name = archive_to_disk_name(archive_form);
    pattern.select = select;
    run.settings.pattern_list.push_back(std::move(pattern));
    if (select != 'x') ++run.settings.include_count;
}

// Every name of a pattern list file becomes a pattern with the given letter.
// The file is read exactly once, so a pipe serves as well as a file.
void read_pattern_file(Run& run, const std::string& path, int select) {
    UniqueFile file(std::fopen(path.c_str(), "r"));
    if (!file) fatal_error(E_FILE_NOT_FOUND, path);
    while (std::optional<std::string> name = read_name_line(file.get())) {
        add_pattern(run, *name, select);
    }
    check_interrupt();
    if (std::ferror(file.get())) fatal_error(E_FILE_NOT_FOUND, path);
}

// ---------------------------------------------------------------------------
// The argument loop

class ArgumentLoop {
  public:
    ArgumentLoop(Run& run, const std::vector<std::string>& args) : run_(run), args_(args) {}

    int run() {
        for (index_ = 1; index_ < args_.size(); ++index_) {
            const std::string& arg = args_[index_];
            bool go_on = true;
            if (!options_ended_ && arg == "--") {
                // Everything after "--" is a name, even when it starts with
                // '-'; the lone "-" still means standard input.
                options_ended_ = true;
            } else if (!options_ended_ && arg.size() > 1 && arg[0] == '-') {
                option_word(arg);
            } else if (arg == "-") {
                lone_dash();
            } else {
                go_on = plain_argument(arg);
            }
            if (!go_on) break;
        }
        // Names read for -@ were file names handled, whatever state a later
        // date or pattern list left behind: -u and -f must not take them for
        // a run without names and select every entry.
        if (run_.state.arguments.stdin_names_handled && state_ >= ARG_NAMES) return ARG_NAMES_SEEN;
        return state_;
    }

  private:
    // Takes the letters of one option word; a letter may end the word early.
    void option_word(const std::string& word) {
        word_ = &word;
        // The only long options are --help and --version, taken before the
        // arguments are: any other word of two dashes is named whole.
        if (word.size() > 2 && word[1] == '-') option_error("no such option: " + word);
        for (std::size_t at = 1; at < word.size(); ++at) {
            if (!option_letter(word, at)) break;
        }
        word_ = nullptr;
    }

    // An error in the option word being taken.  A word that names an
    // existing file was most likely meant as a name: the message says how
    // to give it.
    [[noreturn]] void option_error(const std::string& detail) {
        struct stat status;
        if (word_ != nullptr && ::stat(word_->c_str(), &status) == 0) {
            bad_args(detail + "; " + *word_ +
                     " is a file: put -- before names that begin with '-'");
        }
        bad_args(detail);
    }

    // One option letter at word[at]; may consume following letters by moving
    // `at`.  Returns false when the rest of the word is not to be taken.
    bool option_letter(const std::string& word, std::size_t& at) {
        char letter = word[at];
        if (field_letter(letter)) return true;
        if (letter >= '1' && letter <= '9') {
            run_.settings.level = letter - '0';
            return true;
        }
        switch (letter) {
            case '0':
                run_.settings.method = 0;
                run_.settings.level = 0;
                break;
            case 'b':
                run_.settings.temp_dir_given = 1;
                if (state_ != ARG_ARCHIVE) option_error("use -b before kuv file name");
                state_ = ARG_TEMP_DIR;
                break;
            case 'd':
                set_action(ACTION_DELETE);
                break;
            case 'e':
                option_error("encryption not supported");
            case 'f':
                set_action(ACTION_FRESHEN);
                break;
            case 'h':
            case 'H':
            case '?':
                show_help();
                end_after_screen(run_);
            case 'i':
            case 'x':
                // "-x@file": the pre-pass reads the list; the word ends here.
                if (at + 2 < word.size() && word[at + 1] == '@') return false;
                if (!archive_named(run_)) option_error("use -x or -i after name of kuvfile");
                state_ = ARG_PATTERNS;
                break;
            case 'L':
                show_licence();
                end_after_screen(run_);
            case 'n':
                run_.settings.store_suffixes.reset();
                break;
            case 'p':
                break;
            case 'P':
                if (state_ != ARG_ARCHIVE) option_error("use -P before kuv file name");
                option_error("encryption not supported");
            case 'l':
                eol_letter();
                break;
            case 'q':
            case 'v':
                message_letter(letter);
                break;
            case 'r':
            case 'R':
                recurse_letter(letter == 'r' ? Recurse::directories : Recurse::patterns);
                break;
            case 't':
                date_letter(word, at);
                break;
            case 'u':
                set_action(ACTION_UPDATE);
                break;
            case '@':
                names_letter();
                break;
            default:
                option_error(std::string("no such option: ") + letter);
        }
        return true;
    }

    // The letters whose whole effect is on one field of the settings: set
    // to 1, cleared, or counted.  True when `letter` is one of them.
    bool field_letter(char letter) {
        enum Effect { SET, CLEAR, COUNT };
        struct FieldLetter {
            char letter;
            int RunSettings::*field;
            Effect effect;
        };
        static constexpr FieldLetter FIELD_LETTERS[] = {
            {'A', &RunSettings::adjust_sfx, SET},      {'c', &RunSettings::entry_comments, SET},
            {'D', &RunSettings::no_dir_entries, SET},  {'F', &RunSettings::fix_mode, COUNT},
            {'g', &RunSettings::append_in_place, SET}, {'j', &RunSettings::store_paths, CLEAR},
            {'J', &RunSettings::junk_sfx, SET},        {'k', &RunSettings::dos_names, SET},
            {'m', &RunSettings::move_files, SET},      {'o', &RunSettings::latest_time, SET},
            {'S', &RunSettings::hidden_system, SET},   {'T', &RunSettings::test_after, SET},
            {'X', &RunSettings::no_extra_fields, SET}, {'y', &RunSettings::store_links, SET},
            {'z', &RunSettings::archive_comment, SET}, {'$', &RunSettings::volume_label, SET},
        };
        for (const FieldLetter& row : FIELD_LETTERS) {
            if (row.letter != letter) continue;
            int& field = run_.settings.*row.field;
            switch (row.effect) {
                case SET:
                    field = 1;
                    break;
                case CLEAR:
                    field = 0;
                    break;
                case COUNT:
                    ++field;
                    break;
            }
            return true;
        }
        return false;
    }

    // -q quiets the run and takes back one -v; -v counts and ends -q.  The
    // messages follow at once.
    void message_letter(char letter) {
        if (letter == 'q') {
            run_.settings.quiet = 1;
            if (run_.settings.verbose > 0) --run_.settings.verbose;
        } else {
            run_.settings.quiet = 0;
            ++run_.settings.verbose;
        }
        run_.follow_settings();
    }

    // -l, and a second -l (or more) for the other direction.
    void eol_letter() {
        run_.settings.eol_mode =
            run_.settings.eol_mode == EolMode::none ? EolMode::lf_to_crlf : EolMode::crlf_to_lf;
    }

    // -r and -R exclude each other.
    void recurse_letter(Recurse recurse) {
        if (run_.settings.recurse != Recurse::none && run_.settings.recurse != recurse) {
            option_error("do not specify both -r and -R");
        }
        run_.settings.recurse = recurse;
    }

    // -t, or -tt when the next letter is a 't' (taken here): the next
    // argument is the date.
    void date_letter(const std::string& word, std::size_t& at) {
        run_.state.arguments.date_for_before = at + 1 < word.size() && word[at + 1] == 't';
        if (run_.state.arguments.date_for_before) ++at;
        uint32_t target = run_.state.arguments.date_for_before ? run_.settings.before_time
                                                               : run_.settings.since_time;
        if (target != 0) {
            option_error(run_.state.arguments.date_for_before ? "can only have one -tt"
                                                              : "can only have one -t");
        }
        state_ = ARG_DATE;
    }

    // -@: names come from standard input, now or once the names begin.
    void names_letter() {
        run_.state.comment_input = nullptr;
        run_.state.comment_input_taken = true;
        if (state_ < ARG_NAMES) {
            run_.settings.names_from_stdin = 1;
        } else {
            names_from_stdin_now();
        }
    }

    void set_action(Action action) {
        if (run_.settings.action != ACTION_ADD) option_error("specify just one action");
        run_.settings.action = action;
    }

    // The lone argument "-".
    void lone_dash() {
        switch (state_) {
            case ARG_ARCHIVE:
                use_standard_output_archive(run_);
                state_ = ARG_NAMES;
                if (run_.settings.names_from_stdin) bad_args("can't use - and -@ together");
                // As after a named archive: with -R the next plain argument
                // starts the recursive scan.
                if (run_.settings.recurse == Recurse::patterns) state_ = ARG_RECURSE_PATTERNS;
                break;
            case ARG_TEMP_DIR:
                bad_args("invalid path");
            case ARG_DATE:
                bad_args("invalid time");
            case ARG_NAMES:
            case ARG_NAMES_SEEN:
                if (run_.state.arguments.stdin_names_read) bad_args("can't use - and -@ together");
                run_.state.arguments.stdin_is_data = true;
                run_.state.comment_input = nullptr;
                run_.state.comment_input_taken = true;
                file_name_argument("-");
                break;
            default:
                break;
        }
    }

    // An argument that does not begin with '-'.  Returns false when argument
    // processing ends with it.
    bool plain_argument(const std::string& arg) {
        if (!run_.settings.store_suffixes) {
            run_.settings.store_suffixes = arg;
            return true;
        }
        switch (state_) {
            case ARG_PATTERNS:
                return false;
            case ARG_RECURSE_PATTERNS:
                handle_file_name(run_, ".");
                if (run_.state.first_name_index == 0) {
                    run_.state.first_name_index = static_cast<int>(index_);
                }
                return false;
            case ARG_ARCHIVE:
                archive_argument(arg);
                break;
            case ARG_TEMP_DIR:
                run_.settings.temp_dir = arg;
                restore_state();
                break;
            case ARG_DATE: {
                DosDateTime date = parse_date(arg, run_.state.arguments.date_for_before);
                (run_.state.arguments.date_for_before ? run_.settings.before_time
                                                      : run_.settings.since_time) = date;
                restore_state();
                // -@ met while the date was awaited, after the archive name.
                if (run_.settings.names_from_stdin && archive_named(run_)) {
                    run_.settings.names_from_stdin = 0;
                    names_from_stdin_now();
                }
                break;
            }
            case ARG_NAMES:
            case ARG_NAMES_SEEN:
                file_name_argument(arg);
                break;
            default:
                internal_error("bad argument state");
        }
        return true;
    }

    void archive_argument(const std::string& arg) {
        run_.archive.name = normalise_archive_name(arg, run_.settings.adjust_sfx != 0);
        run_.selection.reset_archive_status();
        // Another run on the same archive finishes first; this one then reads
        // what that one left.
        FileId locked;
        run_.state.archive_id_known = run_.archive_lock.lock(*run_.archive.name, locked);
        run_.state.archive_device = locked.device;
        run_.state.archive_inode = locked.inode;
        if (int r = read_archive(run_.archive, run_.settings, run_.messages); r != E_OK)
            fatal_error(r, *run_.archive.name);
        state_ = ARG_NAMES;
        if (run_.settings.names_from_stdin) {
            read_stdin_names();
            run_.settings.names_from_stdin = 0;
        }
        if (run_.settings.recurse == Recurse::patterns) state_ = ARG_RECURSE_PATTERNS;
    }

    void file_name_argument(const std::string& name) {
        handle_file_name(run_, name);
        if (state_ == ARG_NAMES) {
            run_.state.first_name_index = static_cast<int>(index_);
            state_ = ARG_NAMES_SEEN;
        }
    }

    // -@ after the archive name: standard input cannot carry names when it
    // carries an entry's data, and not with the archive on standard output.
    void names_from_stdin_now() {
        if (archive_is_stdout(run_) || run_.state.arguments.stdin_is_data)
            bad_args("can't use - and -@ together");
        read_stdin_names();
    }

    // Names from standard input, one per line, each handled like a file-name
    // argument (first_name_index is left alone).
    void read_stdin_names() {
        run_.state.arguments.stdin_names_read = true;
        while (std::optional<std::string> name = read_name_line(stdin)) {
            // "-" would be standard input's data, which is this very list.
            if (*name == "-" && run_.settings.action != ACTION_DELETE) {
                bad_args("can't use - and -@ together");
            }
            state_ = ARG_NAMES_SEEN;
            run_.state.arguments.stdin_names_handled = true;
            handle_file_name(run_, *name);
        }
        check_interrupt();
        if (std::ferror(stdin)) {
            fatal_error(E_READ_FAILED, "was reading names from standard input");
        }
    }

    void restore_state() {
        if (!archive_named(run_)) {
            state_ = ARG_ARCHIVE;
        } else {
            state_ = run_.state.first_name_index > 0 ? ARG_NAMES_SEEN : ARG_NAMES;
        }
    }

    Run& run_;
    const std::vector<std::string>& args_;
    std::size_t index_ = 1;
    // The option word being taken, for its errors.
    const std::string* word_ = nullptr;
    int state_ = ARG_ARCHIVE;
    bool options_ended_ = false;
};

}  // namespace

void build_pattern_list(Run& run, const std::vector<std::string>& args) {
    run.settings.pattern_list.clear();
    run.settings.include_count = 0;
    int mode = MODE_NONE;
    std::optional<std::string> list_file;
    bool ordinary_seen = false;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && arg == "--") {
            // The names after "--" are never option words, so they never
            // start or end a pattern list.
            options_ended = true;
            continue;
        }
        bool is_option = !options_ended && !arg.empty() && arg[0] == '-';
        if (is_option) {
            std::size_t found = arg.find_first_of("ix", 1);
            if (found != std::string::npos) {
                mode = arg[found];
                // The list file name follows "@"; a bare "@" names none (the
                // argument loop takes it as -@).
                if (found + 2 < arg.size() && arg[found + 1] == '@') {
                    list_file = arg.substr(found + 2);
                } else {
                    list_file.reset();
                }
            } else if (arg.find('R', 1) != std::string::npos) {
                mode = 'R';
                list_file.reset();
            } else if (mode != 'R') {
                mode = MODE_NONE;
            }
        }
        if (mode == MODE_NONE || (!ordinary_seen && !list_file)) {
            // Before the first ordinary argument only a list file counts.
            ordinary_seen = true;
            if (mode != 'R') mode = MODE_NONE;
        } else if (list_file) {
            read_pattern_file(run, *list_file, mode);
            mode = MODE_NONE;
            list_file.reset();
        } else if (!is_option) {
            add_pattern(run, arg, mode);
        }
    }
}

int process_arguments(Run& run, const std::vector<std::string>& args) {
    run.state.arguments = {};
    ArgumentLoop loop(run, args);
    int state = loop.run();
    // A wildcard that matched the entry made from standard input does not
    // name standard input: under -f only "-" itself takes it again.
    if (run.settings.action == ACTION_FRESHEN && !run.state.arguments.stdin_is_data) {
        for (ArchiveEntry& e : run.archive.entry_list) {
            if (e.disk_name() == "-" && e.selection == EntrySelection::act_on) {
                e.selection = EntrySelection::copy;
            }
        }
    }
    return state;
}

DosDateTime parse_date(std::string_view text, bool before) {
    std::string copy(text);
    int year = 0, month = 0, day = 0;
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3 &&
        std::sscanf(copy.c_str(), "%2d%2d%4d", &month, &day, &year) != 3) {
        month = 0;  // fails below
    }
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        bad_args(before ? "invalid date entered for -tt option"
                        : "invalid date entered for -t option");
    }
    return make_dos_time(year, month, day, 0, 0, 0);
}

void handle_file_name(Run& run, const std::string& name) {
    int r = run.settings.action == ACTION_ADD || run.settings.action == ACTION_UPDATE
                ? run.selection.expand_wildcard(name)
                : run.selection.add_named_file(name, 1);
    if (r == E_NOT_MATCHED) {
        warn("name not matched: ", name);
    } else if (r != E_OK) {
        fatal_error(r, name);
    }
}

void use_standard_output_archive(Run& run) {
    run.messages.stream = stderr;
    if (is_terminal(1)) bad_args("cannot write kuv file to terminal");
    run.archive.name = "-";
    run.selection.reset_archive_status();
    if (int r = read_archive(run.archive, run.settings, run.messages); r != E_OK)
        fatal_error(r, *run.archive.name);
}

void check_end_of_arguments(const Run& run, int state) {
    if (state == ARG_TEMP_DIR) bad_args("missing argument for -b or -P");
    // A -t or -tt without its date is an error, not a run without an archive.
    if (state == ARG_DATE)
        bad_args(run.state.arguments.date_for_before ? "missing date for -tt"
                                                     : "missing date for -t");
}

void check_nothing_to_select(const Run& run, int state) {
    if (run.settings.pattern_list.empty() || run.state.first_name_index != 0) return;
    if (run.state.arguments.stdin_names_handled) return;
    if (state < ARG_NAMES ||
        (run.settings.action != ACTION_UPDATE && run.settings.action != ACTION_FRESHEN)) {
        bad_args("nothing to select from");
    }
}

void check_setting_conflicts(Run& run) {
    if (!run.settings.store_suffixes) bad_args("missing suffix list");
    if (run.settings.level == 9 || *run.settings.store_suffixes == ";" ||
        *run.settings.store_suffixes == ":") {
        run.settings.store_suffixes.reset();
    }
    if (run.settings.action == ACTION_DELETE &&
        (run.settings.method != -1 || run.settings.move_files ||
         run.settings.recurse != Recurse::none || run.settings.entry_comments ||
         run.settings.archive_comment)) {
        warn("invalid option(s) used with -d; ignored.");
        run.settings.method = -1;
        run.settings.move_files = 0;
        run.settings.recurse = Recurse::none;
        run.settings.entry_comments = 0;
        run.settings.archive_comment = 0;
    }
    if (run.settings.store_links && run.settings.dos_names) {
        warn("can't store links as links with -k, -y ignored");
    }
    if (run.settings.fix_mode && run.settings.adjust_sfx) {
        warn("can't use -F with -A, -F ignored");
        run.settings.fix_mode = 0;
    }
    if (run.settings.test_after && archive_is_stdout(run)) {
        run.settings.test_after = 0;
        warn("can't use -T on stdout, -T ignored");
    }
    if (archive_is_stdout(run) &&
        (run.settings.action != ACTION_ADD || run.settings.append_in_place)) {
        bad_args("can't use -d,-f,-u or -g on stdout\n");
    }
}

}  // namespace kuv
