// The command line: the -t/-tt date parser, the option letters and the
// argument state machine, the pattern pre-pass, and the tests after the
// arguments.  Fatal errors are observed through a throwing exit hook.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/command_line.h"
#include "select/found_files.h"
#include "support/capture.h"
#include "support/fatal_trap.h"
#include "support/run_objects.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

using test::FatalExit;

// The exact standard-error text the tests expect for an E_BAD_ARGS fatal error: a leading newline,
// the fixed prefix, the detail in parentheses and a final newline.
std::string bad_args_line(const std::string& detail) {
    return "\nkuv error: Invalid command arguments (" + detail + ")\n";
}

class CommandLineTest : public ::testing::Test, protected test::RunObjects {
  protected:
    // The hook turns a fatal error into a thrown FatalExit carrying the exit code, so a test can
    // catch it and check the code instead of the process ending; no fatal cleanup callback is
    // registered.
    void SetUp() override {
        set_fatal_exit_hook(&test::throw_fatal_exit);
        set_fatal_cleanup(nullptr);
    }

    // Removes the throwing hook once the test is over.
    void TearDown() override { set_fatal_exit_hook(nullptr); }

    // Creates or overwrites the file in the current directory; the temporary ofstream is flushed
    // and closed at the end of the statement, so the file is complete before the next line runs.
    static void touch(const std::string& name, const std::string& text = "data\n") {
        std::ofstream(name) << text;
    }

    // The pre-pass, the argument loop and the tests after it, in the order of
    // the main run (without the standard-input mode).
    int run_all(std::vector<std::string> words) {
        // Index 0 must be a program name, as in argv; the functions below skip it, and
        // first_name_index counts positions from it.
        words.insert(words.begin(), "kuv");
        // The pattern pre-pass reads the whole vector before the argument loop, so the -x, -i and
        // -R lists exist before process_arguments reaches the words that make them.
        build_pattern_list(run, words);
        // The final state of the argument loop goes to both end checks and is returned, so a test
        // can compare it with an ARG_* constant.
        int state = process_arguments(run, words);
        check_end_of_arguments(run, state);
        check_nothing_to_select(run, state);
        check_setting_conflicts(run);
        return state;
    }

    // Runs the words, expects a fatal error with `code`, and returns what was
    // printed on standard error.
    std::string run_fatal(const std::vector<std::string>& words, int code) {
        // got stays -1 when no fatal error happens, so the expectation then fails and prints
        // whatever was written to standard error.
        testing::internal::CaptureStderr();
        int got = -1;
        try {
            (void)run_all(words);
        } catch (const FatalExit& e) {
            got = e.code;
        }
        // The capture is always ended here, also after a caught FatalExit; a capture left open
        // would swallow the output of later tests.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, code) << "stderr: " << err;
        return err;
    }

    // Declared before in_dir_ so the temporary directory exists when in_dir_ is built from its
    // path; files such as "f1" and list files are then made inside it.
    test::TempDir dir_;
    test::CurrentDirectory in_dir_{dir_.path()};
};

// ------------------------------------------------------------------- dates

TEST_F(CommandLineTest, DatesInBothFormsAgree) {
    // 2021-03-04: year 41 since 1980, month 3, day 4, at 00:00:00.
    constexpr DosDateTime expected = ((41u << 9) | (3u << 5) | 4u) << 16;
    // Both accepted forms give the same value: yyyy-mm-dd and mmddyyyy. Traced: (41 << 9) | (3 <<
    // 5) | 4 = 20992 + 96 + 4 = 21092, moved to the upper 16 bits, with a zero time in the lower
    // 16.
    EXPECT_EQ(parse_date("2021-03-04", false), expected);
    EXPECT_EQ(parse_date("03042021", false), expected);
    // The second argument does not change the parsed value; it only chooses which option the error
    // message names.
    EXPECT_EQ(parse_date("03042021", true), expected);
    // Text after the third number is not read.
    EXPECT_EQ(parse_date("03042021x", false), expected);
    // "2021-03-04T12" parses as the same day, because reading stops after the day number.
    EXPECT_EQ(parse_date("2021-03-04T12", false), expected);
    // Years before 1980 give 1 January 1980.
    constexpr DosDateTime first_day = ((0u << 9) | (1u << 5) | 1u) << 16;
    // Years before 1980 are clamped: both forms of 1975-06-01 give year 0, month 1, day 1.
    EXPECT_EQ(parse_date("1975-06-01", false), first_day);
    EXPECT_EQ(parse_date("06011975", false), first_day);
}

TEST_F(CommandLineTest, InvalidDatesFailWithTheirOptionsMessage) {
    // Each text fails under both -t and -tt: month 13, day 32, month 0, no digits, a missing day,
    // too few digits and a wrong separator.
    struct Case {
        const char* text;
    } cases[] = {{"2021-13-01"}, {"13012021"}, {"2021-01-32"}, {"01322021"},  {"2021-00-10"},
                 {"abc"},        {"2021-03"},  {"0304"},       {"2021/03/04"}};
    for (const Case& c : cases) {
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (before ? " -tt" : " -t"));
            // Capturing per iteration lets the test compare the whole message of each case on its
            // own.
            testing::internal::CaptureStderr();
            int code = -1;
            try {
                (void)parse_date(c.text, before);
            } catch (const FatalExit& e) {
                code = e.code;
            }
            std::string err = testing::internal::GetCapturedStderr();
            // The detail names -t or -tt according to the flag, while the exit code is the same
            // for both.
            EXPECT_EQ(code, E_BAD_ARGS);
            EXPECT_EQ(err, bad_args_line(before ? "invalid date entered for -tt option"
                                                : "invalid date entered for -t option"));
        }
    }
}

// ------------------------------------------------------- option letters

// 2020-01-02 and 2021-02-03 at 00:00:00.
constexpr DosDateTime jan2 = ((40u << 9) | (1u << 5) | 2u) << 16;
// Year 41 (2021 - 1980), month 2, day 3, time zero; jan2 above uses year 40.
constexpr DosDateTime feb3 = ((41u << 9) | (2u << 5) | 3u) << 16;

// Each case runs the whole pipeline on a fresh run and then checks only the fields in its lambda;
// standard error is captured but not compared here, and any fatal error fails the case.
TEST_F(CommandLineTest, OptionWordsSetTheSettings) {
    struct Case {
        std::vector<std::string> words;
        std::function<void()> check;
    } cases[] = {
        {{"-0", "-9", "a"},
         [this] {
             // -0 sets the method to 0 and a later -9 changes only the level, not the method.
             EXPECT_EQ(settings.method, 0);
             EXPECT_EQ(settings.level, 9);
         }},
        {{"-9", "-1", "a"},
         [this] {
             // -9 then -1: the later digit gives the level, and the method stays -1 because
             // neither digit is -0.
             EXPECT_EQ(settings.method, -1);
             EXPECT_EQ(settings.level, 1);
         }},
        {{"-FF", "a"}, [this] { EXPECT_EQ(settings.fix_mode, 2); }},
        {{"-F", "-F", "a"}, [this] { EXPECT_EQ(settings.fix_mode, 2); }},
        {{"-ll", "a"}, [this] { EXPECT_EQ(settings.eol_mode, EolMode::crlf_to_lf); }},
        {{"-l", "a", "-l"}, [this] { EXPECT_EQ(settings.eol_mode, EolMode::crlf_to_lf); }},
        {{"-v", "-q", "a"},
         [this] {
             // Given as two words, the later of -v and -q clears the other: here -q ends with
             // quiet 1 and verbose 0.
             EXPECT_EQ(settings.verbose, 0);
             EXPECT_EQ(settings.quiet, 1);
         }},
        {{"-q", "-v", "a"},
         [this] {
             EXPECT_EQ(settings.verbose, 1);
             EXPECT_EQ(settings.quiet, 0);
         }},
        {{"-vvq", "a"},
         [this] {
             // In one word, -vvq keeps both verbose and quiet at 1, unlike the two-word cases
             // above.
             EXPECT_EQ(settings.verbose, 1);
             EXPECT_EQ(settings.quiet, 1);
         }},
        {{"-r9q", "a"},
         [this] {
             // Letters after -r in the same word are still read as options: 9 sets the level and q
             // sets quiet.
             EXPECT_EQ(settings.recurse, Recurse::directories);
             EXPECT_EQ(settings.level, 9);
             EXPECT_EQ(settings.quiet, 1);
         }},
        {{"-R", "a", "f1"}, [this] { EXPECT_EQ(settings.recurse, Recurse::patterns); }},
        {{"-AJkjDSXmocTgz$", "a"},
         [this] {
             // Every letter of this one word sets its own setting; store_paths is the one the word
             // clears to 0, every other field checked becomes 1.
             EXPECT_EQ(settings.adjust_sfx, 1);
             EXPECT_EQ(settings.junk_sfx, 1);
             EXPECT_EQ(settings.dos_names, 1);
             EXPECT_EQ(settings.store_paths, 0);
             EXPECT_EQ(settings.no_dir_entries, 1);
             EXPECT_EQ(settings.hidden_system, 1);
             EXPECT_EQ(settings.no_extra_fields, 1);
             EXPECT_EQ(settings.move_files, 1);
             EXPECT_EQ(settings.latest_time, 1);
             EXPECT_EQ(settings.entry_comments, 1);
             EXPECT_EQ(settings.test_after, 1);
             EXPECT_EQ(settings.append_in_place, 1);
             EXPECT_EQ(settings.archive_comment, 1);
             EXPECT_EQ(settings.volume_label, 1);
         }},
        {{"-d", "a"}, [this] { EXPECT_EQ(settings.action, ACTION_DELETE); }},
        {{"-u", "a"}, [this] { EXPECT_EQ(settings.action, ACTION_UPDATE); }},
        {{"-f", "a"}, [this] { EXPECT_EQ(settings.action, ACTION_FRESHEN); }},
        {{"-p", "a"},
         [this] {
             // -p is accepted but leaves action, level, method and the suffix list as a default
             // RunSettings has them.
             RunSettings defaults;
             EXPECT_EQ(settings.action, defaults.action);
             EXPECT_EQ(settings.level, defaults.level);
             EXPECT_EQ(settings.method, defaults.method);
             EXPECT_EQ(settings.store_suffixes, defaults.store_suffixes);
         }},
        {{"-tt", "2020-01-02", "a"},
         [this] {
             // Only -tt was given, so the since time keeps its default of 0.
             EXPECT_EQ(settings.before_time, jan2);
             EXPECT_EQ(settings.since_time, 0u);
         }},
        {{"-t", "01022020", "-tt", "2021-02-03", "a"},
         [this] {
             // A date in either form is accepted after each option, and the two times are kept
             // apart.
             EXPECT_EQ(settings.since_time, jan2);
             EXPECT_EQ(settings.before_time, feb3);
         }},
        // A -t directly followed by -tt: the date goes to the -tt.
        {{"-t", "-tt", "2020-01-02", "a"},
         [this] {
             // The -t gets no date of its own, so since_time stays 0 and no "missing date" error
             // is raised.
             EXPECT_EQ(settings.before_time, jan2);
             EXPECT_EQ(settings.since_time, 0u);
         }},
        // -n takes the next plain argument, even the would-be archive name.
        {{"-n", "a", "b"},
         [this] {
             // "a" becomes the suffix list, so "b" is the archive name and gets ".kuv" appended.
             EXPECT_EQ(settings.store_suffixes, std::optional<std::string>("a"));
             EXPECT_EQ(run.archive.name, std::optional<std::string>("b.kuv"));
         }},
        {{"-b", "/tmp", "a"},
         [this] {
             // -b takes the next word as the temporary directory, and the word after it is the
             // archive name "a", given ".kuv".
             EXPECT_EQ(settings.temp_dir_given, 1);
             EXPECT_EQ(settings.temp_dir, std::optional<std::string>("/tmp"));
             EXPECT_EQ(run.archive.name, std::optional<std::string>("a.kuv"));
         }},
        // After -x and a pattern the loop stops: the -r is never taken.
        {{"a", "f1", "-x", "p", "-r"}, [this] { EXPECT_EQ(settings.recurse, Recurse::none); }},
        // A list file ends its word: the letters after "-x@" are its name.
        {{"a", "f1", "-x@f1"}, [this] { EXPECT_EQ(settings.action, ACTION_ADD); }},
        // The suffix list is dropped with -9 or a lone separator.
        {{"-9", "a"}, [this] { EXPECT_FALSE(settings.store_suffixes.has_value()); }},
        {{"-n", ":", "a"}, [this] { EXPECT_FALSE(settings.store_suffixes.has_value()); }},
        {{"-n", ";", "a"}, [this] { EXPECT_FALSE(settings.store_suffixes.has_value()); }},
        {{"-n", ".gz", "a"},
         [this] { EXPECT_EQ(settings.store_suffixes, std::optional<std::string>(".gz")); }},
    };
    // Every case starts from a fresh run, and "f1" is written again so that name always matches a
    // file.
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        fresh_run();
        touch("f1", "zz\n");
        testing::internal::CaptureStderr();
        try {
            (void)run_all(c.words);
        } catch (const FatalExit& e) {
            ADD_FAILURE() << "fatal error " << e.code;
        }
        // The captured text is only taken to end the capture; this test does not check it.
        std::string err = testing::internal::GetCapturedStderr();
        c.check();
    }
}

TEST_F(CommandLineTest, ArgumentErrorsGiveTheirDetail) {
    // Every case must end with E_BAD_ARGS; the cases cover conflicting actions, unknown letters,
    // options in the wrong place, a repeated date option, bad dates, a lone "-" where a value is
    // due, missing values and an empty selection.
    struct Case {
        std::vector<std::string> words;
        std::string detail;
    } cases[] = {
        {{"-d", "-u", "a"}, "specify just one action"},
        {{"-df", "a"}, "specify just one action"},
        {{"-u", "a", "-f"}, "specify just one action"},
        {{"-r", "-R", "a"}, "do not specify both -r and -R"},
        {{"-Rr", "a"}, "do not specify both -r and -R"},
        {{"-w", "a"}, "no such option: w"},
        {{"-9w", "a"}, "no such option: w"},
        {{"-x", "a", "p"}, "use -x or -i after name of kuvfile"},
        {{"-i", "a", "p"}, "use -x or -i after name of kuvfile"},
        {{"a", "-b", "/tmp"}, "use -b before kuv file name"},
        {{"a", "-P"}, "use -P before kuv file name"},
        {{"-P", "a"}, "encryption not supported"},
        {{"-e", "a"}, "encryption not supported"},
        {{"-t", "2020-01-01", "-t", "2020-01-02", "a"}, "can only have one -t"},
        {{"-tt", "2020-01-01", "-tt", "2020-01-02", "a"}, "can only have one -tt"},
        {{"-t", "2020-13-01", "a"}, "invalid date entered for -t option"},
        {{"-tt", "2020-12-32", "a"}, "invalid date entered for -tt option"},
        {{"-b", "-"}, "invalid path"},
        {{"-t", "-"}, "invalid time"},
        {{"-b"}, "missing argument for -b or -P"},
        {{"a", "-t"}, "missing date for -t"},
        {{"a", "-tt"}, "missing date for -tt"},
        {{"-t"}, "missing date for -t"},
        {{"a", "-x", "p"}, "nothing to select from"},
        {{"-d", "a", "-i", "p"}, "nothing to select from"},
        {{"-n"}, "missing suffix list"},
        {{"a", "f1", "-n"}, "missing suffix list"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        fresh_run();
        touch("f1");
        // run_fatal already checks the exit code; what is left is to check the text.
        std::string err = run_fatal(c.words, E_BAD_ARGS);
        // Warnings (a name not matched) may come first; the error line ends it.
        std::string expected = bad_args_line(c.detail);
        // Asserting first keeps substr from getting a start past the end, which would throw
        // std::out_of_range instead of reporting a mismatch.
        ASSERT_GE(err.size(), expected.size()) << err;
        EXPECT_EQ(err.substr(err.size() - expected.size()), expected);
    }
}

// The word is 5002 characters: a dash, 5000 valid '9' letters and then 'w'; the message must still
// name just the unknown letter.
TEST_F(CommandLineTest, UnknownLetterMessageIsComposedWithoutBound) {
    // A long word of valid letters ending in an unknown one.
    std::string word = "-" + std::string(5000, '9') + "w";
    std::string err = run_fatal({word, "a"}, E_BAD_ARGS);
    EXPECT_EQ(err, bad_args_line("no such option: w"));
}

// -u with only an exclusion list and no file names is accepted silently: the state is ARG_PATTERNS
// and the list holds the one pattern "p".
TEST_F(CommandLineTest, PatternsWithUpdateNeedNoNames) {
    touch("f1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_all({"-u", "a", "-x", "p"}), ARG_PATTERNS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(settings.pattern_list.size(), 1u);
}

// With -d, the letters 0 and m make a warning, while 9 does not; -F with -A makes a warning that
// -F is ignored.
TEST_F(CommandLineTest, ResolvedConflictsWarn) {
    struct Case {
        std::vector<std::string> words;
        std::string warning;  // "" for none
    } cases[] = {
        {{"-d0", "a"}, "\tkuv warning: invalid option(s) used with -d; ignored.\n"},
        {{"-dm", "a"}, "\tkuv warning: invalid option(s) used with -d; ignored.\n"},
        {{"-d9", "a"}, ""},
        {{"-FA", "a"}, "\tkuv warning: can't use -F with -A, -F ignored\n"},
    };
    // Each case checks the whole standard-error text, so an empty string means no warning was
    // printed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        fresh_run();
        touch("f1");
        testing::internal::CaptureStderr();
        (void)run_all(c.words);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.warning);
    }
    // After the -d warning the options are back to their defaults.
    fresh_run();
    testing::internal::CaptureStderr();
    (void)run_all({"-d0mrcz", "a"});
    (void)testing::internal::GetCapturedStderr();
    // After "-d0mrcz" the method, move, recursion and both comment settings are as in a default
    // run; the level is expected to be 0.
    EXPECT_EQ(settings.method, -1);
    EXPECT_EQ(settings.move_files, 0);
    EXPECT_EQ(settings.recurse, Recurse::none);
    EXPECT_EQ(settings.entry_comments, 0);
    EXPECT_EQ(settings.archive_comment, 0);
    EXPECT_EQ(settings.level, 0);
}

// ----------------------------------------------------- argument states

TEST_F(CommandLineTest, FileNamesAdvanceTheState) {
    touch("f1");
    touch("f2");
    // With no file name after the archive name the state is ARG_NAMES and first_name_index stays
    // 0.
    EXPECT_EQ(run_all({"-9", "a"}), ARG_NAMES);
    EXPECT_EQ(run_state.first_name_index, 0);
    EXPECT_EQ(run.archive.name, std::optional<std::string>("a.kuv"));

    fresh_run();
    found_list.clear();
    // Index 0 is the program name.
    EXPECT_EQ(run_all({"-9", "a", "f1", "-1", "f2"}), ARG_NAMES_SEEN);
    EXPECT_EQ(run_state.first_name_index, 3);
    EXPECT_EQ(settings.level, 1);
    ASSERT_EQ(found_list.size(), 2u);
    EXPECT_EQ(found_list.front().display_name(), "f1");
    EXPECT_EQ(found_list.back().display_name(), "f2");

    // A date after a file name goes back to the names.
    fresh_run();
    found_list.clear();
    // A -t with its date after the first name leaves the state at ARG_NAMES_SEEN, and the first
    // name is still at index 2.
    EXPECT_EQ(run_all({"a", "f1", "-t", "2020-01-01"}), ARG_NAMES_SEEN);
    EXPECT_EQ(run_state.first_name_index, 2);
}

TEST_F(CommandLineTest, UnmatchedNameWarns) {
    testing::internal::CaptureStderr();
    // An unmatched name is a warning, not a fatal error, and it still counts as a name seen.
    EXPECT_EQ(run_all({"a", "nosuchfile"}), ARG_NAMES_SEEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tkuv warning: name not matched: nosuchfile\n");
    EXPECT_EQ(run_state.first_name_index, 2);
}

TEST_F(CommandLineTest, RecursionPatternsStartTheScanOfTheCurrentDirectory) {
    touch("f1");
    testing::internal::CaptureStderr();
    // With -R the archive name and "f1" both become recursion patterns, and the -9 after them is
    // never read as an option.
    EXPECT_EQ(run_all({"-R", "a", "f1", "-9"}), ARG_RECURSE_PATTERNS);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_state.first_name_index, 3);
    EXPECT_EQ(settings.level, 6) << "options after the first pattern are not taken";
    // The archive name and the pattern are both recursion patterns.
    ASSERT_EQ(settings.pattern_list.size(), 2u);
    EXPECT_EQ(settings.pattern_list[0].select, 'R');
    EXPECT_EQ(settings.pattern_list[0].name, std::optional<std::string>("a"));
    EXPECT_EQ(settings.pattern_list[1].name, std::optional<std::string>("f1"));
    EXPECT_EQ(settings.include_count, 2u);
    bool found_f1 = false;
    for (const FoundFile& f : found_list) found_f1 = found_f1 || f.display_name() == "f1";
    EXPECT_TRUE(found_f1);
}

TEST_F(CommandLineTest, RecursionPatternsAfterTheArchiveOnStandardOutput) {
    // "-" names the archive as a plain name does: with -R the next plain
    // argument starts the scan of the current directory.
    touch("f1");
    testing::internal::CaptureStderr();
    // "-" as archive name behaves as "a" does above: the state, the index of "f1" and the
    // untouched level are the same.
    EXPECT_EQ(run_all({"-R", "-", "f1", "-9"}), ARG_RECURSE_PATTERNS);
    (void)testing::internal::GetCapturedStderr();
    run.messages.stream = stdout;
    EXPECT_EQ(run.archive.name, std::optional<std::string>("-"));
    EXPECT_EQ(run_state.first_name_index, 3);
    EXPECT_EQ(settings.level, 6) << "options after the first pattern are not taken";
    bool found_f1 = false;
    for (const FoundFile& f : found_list) found_f1 = found_f1 || f.display_name() == "f1";
    EXPECT_TRUE(found_f1);
}

// Standard input read from a file while it lives.
class StdinFrom {
  public:
    // Writes the text to stdin.txt in the current directory, keeps a duplicate of descriptor 0 in
    // saved_, then points descriptor 0 at the file; clearerr drops an end-of-file flag left on
    // stdin by an earlier read.
    explicit StdinFrom(const std::string& text) {
        std::ofstream("stdin.txt") << text;
        saved_ = dup(0);
        int fd = open("stdin.txt", O_RDONLY);
        dup2(fd, 0);
        close(fd);
        clearerr(stdin);
    }
    // Puts the saved descriptor back as 0, closes the duplicate, and clears the stdio flags again
    // so later reads of stdin start clean.
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }
    // Copying is deleted so that saved_ is never restored and closed by two objects.
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

  private:
    int saved_ = -1;
};

// A name read from standard input must give ARG_NAMES_SEEN even when a -x, -i or -t follows -@;
// with empty input the state is what the words alone give.
TEST_F(CommandLineTest, NamesFromStandardInputCountAsHandledNames) {
    // The main run selects every entry for -u and -f unless the final state
    // says that names were handled; a date or a pattern list after -@ must
    // not hide the names read.
    struct Case {
        std::vector<std::string> words;
        std::string input;
        int state;
    } cases[] = {
        {{"-u", "a", "-@", "-x", "p"}, "f1\n", ARG_NAMES_SEEN},
        {{"-f", "a", "-@", "-t", "2020-01-01"}, "f1\n", ARG_NAMES_SEEN},
        {{"-u", "-@", "a", "-i", "p"}, "f1\n", ARG_NAMES_SEEN},
        {{"-u", "a", "-@"}, "f1\n", ARG_NAMES_SEEN},
        // Nothing was read: no names were handled.
        {{"-u", "a", "-@", "-x", "p"}, "", ARG_PATTERNS},
        {{"-u", "a", "-@", "-t", "2020-01-01"}, "", ARG_NAMES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[2] + " " + c.words.back() + " [" + c.input + "]");
        fresh_run();
        touch("f1");
        // Standard input is switched for this iteration only; the destructor restores it before
        // the next case.
        StdinFrom input(c.input);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_all(c.words), c.state);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The names read through -@ have no argument position, so first_name_index stays 0.
        EXPECT_EQ(run_state.first_name_index, 0) << "names from -@ are no arguments";
    }
}

// ------------------------------------------------------- pattern pre-pass

std::vector<std::pair<int, std::string>> pattern_summary(const RunSettings& settings) {
    // A pattern without a name shows as "?", so a case can still compare the whole list.
    std::vector<std::pair<int, std::string>> out;
    for (const Pattern& p : settings.pattern_list) out.emplace_back(p.select, p.name.value_or("?"));
    return out;
}

// Only the pre-pass runs here: a list starts after the first ordinary argument and after a word
// holding i or x, and it stops at an option word holding neither.
TEST_F(CommandLineTest, PatternPrePassFollowsTheOptionWords) {
    using Summary = std::vector<std::pair<int, std::string>>;
    struct Case {
        std::vector<std::string> words;
        Summary patterns;
        std::size_t include_count;
    } cases[] = {
        {{"a", "f1"}, {}, 0},
        {{"a", "f1", "-x", "p", "q*"}, {{'x', "p"}, {'x', "q*"}}, 0},
        // A word without i or x ends the list.
        {{"a", "f1", "-x", "p", "-r", "q"}, {{'x', "p"}}, 0},
        {{"a", "f1", "-i", "p", "-x", "q"}, {{'i', "p"}, {'x', "q"}}, 1},
        // Option words inside a list are skipped when they hold i or x.
        {{"a", "f1", "-x", "p", "-9x", "q"}, {{'x', "p"}, {'x', "q"}}, 0},
        // Before the first ordinary argument there is no list.
        {{"-x", "a", "b"}, {}, 0},
        // R patterns run to the end, the archive name included.
        {{"-R", "a", "p"}, {{'R', "a"}, {'R', "p"}}, 2},
        {{"a", "-R", "p", "-9", "q"}, {{'R', "p"}, {'R', "q"}}, 2},
        // Names are taken in archive form, their case kept.
        {{"a", "f1", "-x", "./Dir/P.C"}, {{'x', "Dir/P.C"}}, 0},
        {{"a", "f1", "-i", "../x\\*.c"}, {{'i', "x\\*.c"}}, 1},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = c.words;
        args.insert(args.begin(), "kuv");
        build_pattern_list(run, args);
        EXPECT_EQ(pattern_summary(settings), c.patterns);
        EXPECT_EQ(settings.include_count, c.include_count);
    }
}

TEST_F(CommandLineTest, ListFileNamesBecomePatterns) {
    // The list has an empty line, a CR LF line end and a last line with no line end; all three
    // names become 'x' patterns and the empty line makes none.
    touch("list.txt", "one\n\ntwo\r\nthree");
    build_pattern_list(run, {"kuv", "a", "f1", "-x@list.txt", "-i", "four"});
    using Summary = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(pattern_summary(settings),
              (Summary{{'x', "one"}, {'x', "two"}, {'x', "three"}, {'i', "four"}}));
    EXPECT_EQ(settings.include_count, 1u);

    // Accepted before the archive name as well, and the loop takes no letter
    // of the list's name.
    settings = RunSettings{};
    touch("f1");
    testing::internal::CaptureStderr();
    (void)run_all({"-x@list.txt", "a", "f1"});
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.pattern_list.size(), 3u);
    EXPECT_EQ(settings.action, ACTION_ADD);
}

TEST_F(CommandLineTest, ListFileIsReadOnceSoAPipeServes) {
    // The write end is closed before the path is read, so reading the list reaches end of file
    // instead of blocking; the three names can be read only once.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string text = "alpha\nbeta\ngamma\n";
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    std::string path = "/dev/fd/" + std::to_string(fds[0]);
    build_pattern_list(run, {"kuv", "a", "f1", "-x@" + path});
    close(fds[0]);
    EXPECT_EQ(settings.pattern_list.size(), 3u);
}

// 70000 names is more than 65535, so a 16-bit count would wrap; the last name checks that the list
// kept its order.
TEST_F(CommandLineTest, LongListFileDoesNotWrap) {
    {
        std::ofstream list("big.lst");
        for (int i = 0; i < 70000; ++i) list << "n" << i << "\n";
    }
    build_pattern_list(run, {"kuv", "a", "f1", "-i@big.lst"});
    ASSERT_EQ(settings.pattern_list.size(), 70000u);
    EXPECT_EQ(settings.include_count, 70000u);
    EXPECT_EQ(settings.pattern_list.back().name, std::optional<std::string>("n69999"));
}

// A missing list file exits with E_FILE_NOT_FOUND, not E_BAD_ARGS, and prints an I/O error line
// before the error line.
TEST_F(CommandLineTest, MissingListFileIsFileNotFound) {
    testing::internal::CaptureStderr();
    int code = -1;
    try {
        build_pattern_list(run, {"kuv", "a", "-x@nosuch.lst"});
    } catch (const FatalExit& e) {
        code = e.code;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, E_FILE_NOT_FOUND);
    EXPECT_NE(err.find("kuv I/O error: "), std::string::npos) << err;
    EXPECT_NE(err.find("\nkuv error: File not found or no read permission (nosuch.lst)\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace kuv
