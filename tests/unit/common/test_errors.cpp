// The error routine: messages, exit codes, the I/O line, the clean-up, nested
// failures, warnings and the interrupt flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/errors.h"

namespace kuv {
namespace {

// Each listed code must give exactly its message and I/O flag; codes 1 and 17 have an empty but
// non-null message, while 0, 19 and -1 give no message at all.
TEST(ErrorTable, MessagesOfEveryCode) {
    const struct {
        int code;
        const char* message;
        bool io;
    } cases[] = {
        {E_UNEXPECTED_END, "Unexpected end of kuv file", false},
        {E_BAD_STRUCTURE, "Kuv file structure invalid", false},
        {E_NO_MEMORY, "Out of memory", false},
        {E_INTERNAL, "Internal logic error", false},
        {E_TOO_BIG, "Entry too big to split", false},
        {E_BAD_COMMENT, "Invalid comment format", false},
        {E_TEST_FAILED, "Kuv file invalid or could not spawn vurt", false},
        {E_INTERRUPTED, "Interrupted", false},
        {E_TEMP_FILE, "Temporary file failure", true},
        {E_READ_FAILED, "Input file read failure", true},
        {E_NOTHING_TO_DO, "Nothing to do!", false},
        {E_NO_ARCHIVE, "Missing or empty kuv file", false},
        {E_WRITE_FAILED, "Output file write failure", true},
        {E_CREATE_FAILED, "Could not create output file", true},
        {E_BAD_ARGS, "Invalid command arguments", false},
        {E_FILE_NOT_FOUND, "File not found or no read permission", true},
        {1, "", false},
        {17, "", false},
    };
    for (const auto& c : cases) {
        // ASSERT stops the whole test at the first code with no message, so the checks below never
        // run against a missing entry.
        ASSERT_NE(error_message(c.code), nullptr) << c.code;
        EXPECT_STREQ(error_message(c.code), c.message) << c.code;
        EXPECT_EQ(is_io_error(c.code), c.io) << c.code;
    }
    EXPECT_EQ(error_message(0), nullptr);
    EXPECT_EQ(error_message(19), nullptr);
    EXPECT_EQ(error_message(-1), nullptr);
}

// The anchored pattern requires that stderr holds nothing else: a blank line, then "kuv error: ",
// the code's message and the detail in parentheses. The parentheses are escaped because the
// expectation is a regular expression.
TEST(FatalErrorDeathTest, PrintsTheLineAndExitsWithTheCode) {
    EXPECT_EXIT(fatal_error(E_BAD_ARGS, "no such option: y"), testing::ExitedWithCode(16),
                "^\nkuv error: Invalid command arguments \\(no such option: y\\)\n$");
}

// For an I/O code the system text for errno comes first, on its own line, before the usual blank
// line and error line. errno is set inside the statement so that it is ENOENT when fatal_error
// reads it.
TEST(FatalErrorDeathTest, InputOutputCodesPrintTheSystemTextFirst) {
    EXPECT_EXIT(
        {
            errno = ENOENT;
            fatal_error(E_FILE_NOT_FOUND, "missing.c");
        },
        testing::ExitedWithCode(18),
        "^kuv I/O error: No such file or directory\n\nkuv error: File not found or no read "
        "permission \\(missing.c\\)\n$");
}

// With no detail the whole of stderr is empty ("^$"), but the exit code is still the code's own, 3
// here.
TEST(FatalErrorDeathTest, WithoutDetailNothingIsPrinted) {
    EXPECT_EXIT(fatal_error(E_BAD_STRUCTURE), testing::ExitedWithCode(3), "^$");
}

// Kept global because the clean-up lambda captures nothing.
int cleanup_runs = 0;

// The pattern puts "cleanup 1" after the detail line and at the very end, so the clean-up runs
// after the message and only once; a second run would print "cleanup 2".
TEST(FatalErrorDeathTest, CleanupRunsOnceBeforeExit) {
    EXPECT_EXIT(
        {
            set_fatal_cleanup([](void*) {
                ++cleanup_runs;
                std::fprintf(stderr, "cleanup %d\n", cleanup_runs);
            });
            fatal_error(E_TEMP_FILE, "ku123456");
        },
        testing::ExitedWithCode(10), "\\(ku123456\\)\ncleanup 1\n$");
}

// Only "first" has to appear on stderr; the point of this test is the exit code 3 of the first
// failure.
TEST(FatalErrorDeathTest, AFailureInsideTheCleanupKeepsTheFirstCode) {
    // A second fatal error while the first is handled must not turn the exit
    // code into 0 (success) nor into the second code.
    EXPECT_EXIT(
        {
            set_fatal_cleanup([](void*) { fatal_error(E_WRITE_FAILED, "while restoring"); });
            fatal_error(E_BAD_STRUCTURE, "first");
        },
        testing::ExitedWithCode(3), "first");
}

// A warning is a tab, "kuv warning: " and the two parts joined. The second part may be left out.
TEST(Warn, PrintsBothPartsUnlessQuiet) {
    Messages messages;
    set_messages(&messages);
    testing::internal::CaptureStderr();
    warn("name not matched: ", "x.c");
    warn("kuv file empty");
    // quiet is read through the registered pointer at each call, so setting it after set_messages
    // still silences the next warning.
    messages.quiet = true;
    warn("silenced: ", "y");
    std::string text = testing::internal::GetCapturedStderr();
    // Unregistered before the local Messages goes out of scope, so later tests do not reach a
    // destroyed object.
    set_messages(nullptr);
    EXPECT_EQ(text, "\tkuv warning: name not matched: x.c\n\tkuv warning: kuv file empty\n");
}

// What a worker's diverter was called with; thrown to unwind the worker.
struct Diverted {
    int code;
    std::string detail;
    // The errno value at the failure; EIO in the worker test.
    int error_number;
};

// A null detail becomes "(none)" so the test can tell a call without detail from one with empty
// text. Being noreturn, this must leave by throwing, which unwinds the worker back to its catch.
[[noreturn]] void divert(int code, const std::string_view* detail, int error_number) {
    throw Diverted{code, detail != nullptr ? std::string(*detail) : "(none)", error_number};
}

// Atomic because a clean-up registered here could be called from the worker thread.
std::atomic<int> worker_cleanups{0};

TEST(WorkerThread, FailuresGoToTheWorkersDiverterAndStopEndsItsTask) {
    // A worker never prints, never runs the clean-up and never exits; its
    // diverter and stop flag are its own, not the main thread's.
    set_fatal_cleanup([](void*) { ++worker_cleanups; });
    // stop is the worker's own interrupt flag. checking and main_checked order the two threads so
    // that each side acts only once the other has reached its point.
    std::atomic<bool> stop{false};
    std::atomic<bool> checking{false};
    std::atomic<bool> main_checked{false};
    // Each optional is filled only by its catch, so the ASSERT below fails if any of the three
    // failures did not reach the diverter.
    std::optional<Diverted> failed, bare, stopped;
    testing::internal::CaptureStderr();
    std::thread worker([&] {
        set_thread_fatal_diverter(&divert, &stop);
        try {
            // Set just before the call so the diverter receives EIO as its error number.
            errno = EIO;
            fatal_error(E_READ_FAILED, "was reading x");
        } catch (const Diverted& d) {
            failed = d;
        }
        try {
            // No detail is passed, so divert gets a null pointer and records "(none)".
            fatal_error(E_NO_MEMORY);
        } catch (const Diverted& d) {
            bare = d;
        }
        try {
            // Checks until the main thread sets the stop flag.
            for (;;) {
                // Once the main thread sets stop, this throws through the diverter with
                // E_INTERRUPTED and detail "aborting". checking is set only after a check has
                // passed, so stop is never set before the loop starts.
                check_interrupt();
                checking = true;
            }
        } catch (const Diverted& d) {
            stopped = d;
        }
        // The worker's diverter and flag stay set while the main thread checks.
        while (!main_checked) std::this_thread::yield();
        set_thread_fatal_diverter(nullptr, nullptr);
    });
    while (!checking) std::this_thread::yield();
    stop = true;
    // The main thread has no diverter and its own flag is clear, so this must return; acting on
    // the worker's flag would end the whole process.
    EXPECT_NO_THROW(check_interrupt());
    main_checked = true;
    worker.join();
    const std::string text = testing::internal::GetCapturedStderr();
    // Cleared so later tests do not count into worker_cleanups.
    set_fatal_cleanup(nullptr);

    ASSERT_TRUE(failed && bare && stopped);
    EXPECT_EQ(failed->code, E_READ_FAILED);
    EXPECT_EQ(failed->detail, "was reading x");
    EXPECT_EQ(failed->error_number, EIO);
    EXPECT_EQ(bare->code, E_NO_MEMORY);
    EXPECT_EQ(bare->detail, "(none)");
    EXPECT_EQ(stopped->code, E_INTERRUPTED);
    EXPECT_EQ(stopped->detail, "aborting");
    EXPECT_EQ(worker_cleanups, 0);
    EXPECT_EQ(text, "");
}

// The handler only records the signal. Exit 1 would mean the flag was never set, exit 2 that
// check_interrupt returned; only 9, after the interrupted line, passes.
TEST(InterruptDeathTest, ASignalIsActedOnAtTheNextCheck) {
    EXPECT_EXIT(
        {
            install_signal_handlers();
            std::raise(SIGTERM);
            // The handler only sets the flag: the run goes on until it checks.
            std::fprintf(stderr, "still running\n");
            if (!interrupt_pending()) std::_Exit(1);
            check_interrupt();
            std::_Exit(2);
        },
        testing::ExitedWithCode(9), "still running\n\nkuv error: Interrupted \\(aborting\\)\n");
}

// Inside an InterruptHold, signals are only recorded and check_interrupt returns, even after two
// signals. At the first check after the hold ends, the pending signal exits with code 9.
TEST(InterruptDeathTest, HeldInterruptsWaitForTheEndOfTheHold) {
    EXPECT_EXIT(
        {
            install_signal_handlers();
            {
                InterruptHold hold;
                std::raise(SIGINT);
                std::raise(SIGINT);  // a second signal during a hold does not kill
                check_interrupt();
                std::fprintf(stderr, "hold survived\n");
            }
            check_interrupt();
            std::_Exit(2);
        },
        testing::ExitedWithCode(9), "hold survived\n");
}

// Without a hold, a second signal ends the run at once with code 9 and prints nothing; the two
// signals need not be of the same kind, and _Exit(2) is never reached.
TEST(InterruptDeathTest, ASecondSignalExitsAtOnce) {
    EXPECT_EXIT(
        {
            install_signal_handlers();
            std::raise(SIGHUP);
            std::raise(SIGPIPE);
            std::_Exit(2);
        },
        testing::ExitedWithCode(9), "^$");
}

}  // namespace
}  // namespace kuv
