// The one place where failures are reported: error codes and their messages,
// the fatal-error routine with its clean-up, warnings, and the interrupt flag.
// This module is a leaf: the run registers its clean-up here at run time.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace kuv {

// Error codes; they are also the program's exit codes.
enum ErrorCode : int {
    E_OK = 0,
    E_UNEXPECTED_END = 2,
    E_BAD_STRUCTURE = 3,
    E_NO_MEMORY = 4,
    E_INTERNAL = 5,
    E_TOO_BIG = 6,
    E_BAD_COMMENT = 7,
    E_TEST_FAILED = 8,
    E_INTERRUPTED = 9,
    E_TEMP_FILE = 10,
    E_READ_FAILED = 11,
    E_NOTHING_TO_DO = 12,
    E_NO_ARCHIVE = 13,
    E_WRITE_FAILED = 14,
    E_CREATE_FAILED = 15,
    E_BAD_ARGS = 16,
    E_FILE_NOT_FOUND = 18,
};

// Soft results that are never error codes and never reach fatal_error:
// a name matched nothing (the name routines), a directory stands where a
// file was named or the reverse, or an input failed while it was read (the
// entry compressor).  Each has a value of its own, so that no routine's
// -1 ("not opened", say) can pass for one of them.
inline constexpr int E_NOT_MATCHED = -1;
inline constexpr int E_KIND_MISMATCH = -3;
// Reading a file failed part way (the entry compressor): nothing of it stays
// in the archive, and the entry is as it was before the attempt.
inline constexpr int E_INPUT_FAILED = -2;

// The message of code 1..18 ("" for 1 and 17); nullptr outside that range.
[[nodiscard]] const char* error_message(int code);

// True for the input/output codes (10, 11, 14, 15, 18), whose fatal message is
// preceded by the system's error text after "kuv I/O error".
[[nodiscard]] bool is_io_error(int code);

// Where messages go: progress lines on `stream` (standard output, or
// standard error while the archive itself goes to standard output), and
// whether -q or -v is in force.  The run registers its own; until then, and
// after set_messages(nullptr), the defaults below serve.
struct Messages {
    std::FILE* stream = stdout;
    bool quiet = false;
    bool verbose = false;
};

// Registers the messages that warn() and fatal_error() go by (the object must
// outlive the registration); nullptr goes back to the defaults.
void set_messages(const Messages* messages);

// Prints "\nkuv error: <message> (<detail>)\n" on standard error (the detail
// cleaned as screen_text() cleans a comment: it often is a name) (after the
// system text for the I/O codes and after flushing the message stream), runs
// the registered clean-up and exits with `code`.  The overload without a detail
// prints nothing (the caller has already said what went wrong).  A second entry
// while one is being handled exits at once with the first call's code.
[[noreturn]] void fatal_error(int code, std::string_view detail);
[[noreturn]] void fatal_error(int code);

// fatal_error(E_INTERNAL, detail).
[[noreturn]] void internal_error(std::string_view detail);

// "\tkuv warning: <first><second>\n" on standard error unless the registered
// messages are quiet.  The second text is a name as a rule; both are shown
// as shown_name() makes them.
void warn(std::string_view first, std::string_view second = {});

// A name as it may go to a terminal (screen_text of common/screen_text.h):
// control characters and bytes that are not UTF-8 become '?', so that a name
// from an archive cannot move the cursor, clear the screen or fake a line of
// output.  The whole name is shown, a NUL in it included (as '?').
[[nodiscard]] std::string shown_name(std::string_view name);

// The clean-up fatal_error runs before it exits: deleting the temporary
// archive, or putting back an archive that was being appended in place, then
// releasing the lists.  Registered by the run with the context it is called
// with (the run's output); nullptr clears it.  It runs at most once.
using CleanupFn = void (*)(void* context);
void set_fatal_cleanup(CleanupFn fn, void* context = nullptr);

// Tests only: called instead of exiting with the code.  A hook that returns
// makes fatal_error abort; a test hook throws to unwind instead.
using ExitHook = void (*)(int code);
void set_fatal_exit_hook(ExitHook hook);

// Interrupts.  The handlers (SIGINT, SIGTERM, SIGHUP, SIGPIPE) only set a flag,
// and SIGXFSZ is ignored (a file size limit is a write error, EFBIG, reported
// and cleaned up like any other),
// installed without SA_RESTART so that a blocked read or wait returns; a
// second signal exits at once, unless an InterruptHold is in force (the fatal
// clean-up holds them, so that putting back an archive is never cut short) or
// the archive is being changed in place (set_second_signal_waits).  Reads, writes and
// per-entry loops call check_interrupt(), which ends the run with fatal_error(E_INTERRUPTED,
// "aborting") when the flag is set.
void install_signal_handlers();
[[nodiscard]] bool interrupt_pending();
void check_interrupt();

// Worker threads that compress entries ahead of their turn never print or
// exit.  On such a thread fatal_error calls the thread's diverter instead,
// which must not return (it unwinds the worker: the main thread raises the
// failure later, where a one-thread run meets it); and check_interrupt()
// also ends the worker's task through fatal_error(E_INTERRUPTED, "aborting")
// once `*stop` is set.  Both are per thread; nullptr clears them.
using FatalDiverter = void (*)(int code, const std::string_view* detail, int error_number);
void set_thread_fatal_diverter(FatalDiverter diverter, const std::atomic<bool>* stop);

// The run's own temporary files, which a second signal deletes before it ends
// the run at once.  Only files the run made and has not put in place: never
// a file the user had, nor a new archive the run leaves for the user.  A few
// at a time (a name that finds no room, or is longer than PATH_MAX, stays
// behind on a second signal).  Main thread only.
void add_signal_temporary(const std::string& path);
void drop_signal_temporary(const std::string& path);

// While the run changes a file of the user's in place (an archive appended
// to), a second signal does not end the run at once, which would leave that
// file neither as it was nor as it is meant to be: it waits, like the first,
// for the clean-up that puts the file back.  Main thread only.
void set_second_signal_waits(bool waits);

// Holds interrupts off while a step that must not be cut short runs (the copy
// of a new archive over a hard-linked old one); a signal arriving meanwhile is
// acted on by the next check_interrupt() after the hold ends.
class InterruptHold {
  public:
    InterruptHold();
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;
};

}  // namespace kuv
