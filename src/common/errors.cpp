// Error codes, the fatal-error routine and its clean-up, warnings, and the
// interrupt flag.
#include "common/errors.h"

#include <unistd.h>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/progress.h"
#include "common/screen_text.h"

namespace kuv {

namespace {

// Entry c - 1 is the message of code c; codes 1 and 17 have none.
constexpr const char* ERROR_MESSAGES[18] = {
    "",
    "Unexpected end of kuv file",
    "Kuv file structure invalid",
    "Out of memory",
    "Internal logic error",
    "Entry too big to split",
    "Invalid comment format",
    "Kuv file invalid or could not spawn vurt",
    "Interrupted",
    "Temporary file failure",
    "Input file read failure",
    "Nothing to do!",
    "Missing or empty kuv file",
    "Output file write failure",
    "Could not create output file",
    "Invalid command arguments",
    "",
    "File not found or no read permission",
};

const Messages default_messages;
const Messages* registered_messages = &default_messages;

CleanupFn cleanup_fn = nullptr;
void* cleanup_context = nullptr;
ExitHook exit_hook = nullptr;

// The code of the fatal error being handled; 0 while none is.
int handling_code = 0;

// Atomic rather than volatile: worker threads read the flag too.
std::atomic<int> interrupt_flag{0};
std::atomic<int> hold_depth{0};
std::atomic<bool> second_signal_waits{false};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses it");

thread_local FatalDiverter thread_diverter = nullptr;
thread_local const std::atomic<bool>* thread_stop = nullptr;

// The temporaries a second signal deletes (add_signal_temporary).  A slot's
// name is written before it is armed, so the handler reads whole names only.
struct SignalTemporary {
    char path[PATH_MAX];
    std::atomic<bool> armed{false};
};
constexpr int SIGNAL_TEMPORARIES = 4;
SignalTemporary signal_temporaries[SIGNAL_TEMPORARIES];
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler uses it");

extern "C" void on_interrupt(int) {
    if (interrupt_flag != 0 && hold_depth == 0 && !second_signal_waits) {
        // A second signal: the first one was not acted on quickly enough.
        // The run's temporary files go with it (unlink is safe here).
        for (SignalTemporary& t : signal_temporaries) {
            if (t.armed) unlink(t.path);
        }
        _exit(E_INTERRUPTED);
    }
    interrupt_flag = 1;
}

[[noreturn]] void leave(int code) {
    if (exit_hook != nullptr) {
        handling_code = 0;
        exit_hook(code);
        std::abort();
    }
    std::fflush(nullptr);
    std::exit(code);
}

}  // namespace

const char* error_message(int code) {
    if (code < 1 || code > 18) return nullptr;
    return ERROR_MESSAGES[code - 1];
}

bool is_io_error(int code) {
    return code == E_TEMP_FILE || code == E_READ_FAILED || code == E_WRITE_FAILED ||
           code == E_CREATE_FAILED || code == E_FILE_NOT_FOUND;
}

namespace {

[[noreturn]] void fatal(int code, const std::string_view* detail) {
    if (thread_diverter != nullptr) {
        thread_diverter(code, detail, errno);
        std::abort();  // a diverter unwinds; it never comes back
    }
    if (handling_code != 0) {
        // A failure inside the clean-up of another: leave at once, with the
        // first error's code so that a failure is never reported as success.
        int first = handling_code;
        if (exit_hook != nullptr) leave(first);
        _exit(first);
    }
    handling_code = code != 0 ? code : E_INTERNAL;
    Progress::message_coming(true);
    int saved_errno = errno;
    if (detail != nullptr) {
        // Without a system error behind it (errno 0) the line would read
        // "Success": the error line alone says what failed.
        if (is_io_error(code) && saved_errno != 0) {
            std::fprintf(stderr, "kuv I/O error: %s\n", std::strerror(saved_errno));
        }
        std::fflush(registered_messages->stream);
        const char* text = error_message(code);
        // The detail is most often a name (the archive's, as typed): it goes
        // out cleaned as every name does, but for the line end some usage
        // texts close with.
        std::string shown = screen_text(*detail, ScreenLines::multiline);
        std::fprintf(stderr, "\nkuv error: %s (%s)\n", text != nullptr ? text : "", shown.c_str());
    }
    if (cleanup_fn != nullptr) {
        CleanupFn fn = cleanup_fn;
        void* context = cleanup_context;
        cleanup_fn = nullptr;
        cleanup_context = nullptr;
        // A further signal waits until the clean-up is done: cut short, it
        // would leave an archive appended to half put back.
        InterruptHold hold;
        fn(context);
    }
    leave(code);
}

}  // namespace

void add_signal_temporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (SignalTemporary& t : signal_temporaries) {
        if (t.armed) continue;
        std::memcpy(t.path, path.c_str(), path.size() + 1);
        t.armed = true;
        return;
    }
}

void set_second_signal_waits(bool waits) {
    second_signal_waits = waits;
}

void drop_signal_temporary(const std::string& path) {
    for (SignalTemporary& t : signal_temporaries) {
        if (t.armed && path == t.path) t.armed = false;
    }
}

void fatal_error(int code, std::string_view detail) {
    fatal(code, &detail);
}

void fatal_error(int code) {
    fatal(code, nullptr);
}

void internal_error(std::string_view detail) {
    fatal_error(E_INTERNAL, detail);
}

void warn(std::string_view first, std::string_view second) {
    assert(thread_diverter == nullptr && "a worker thread never prints");
    if (registered_messages->quiet) return;
    Progress::message_coming(false);
    std::fflush(registered_messages->stream);
    // Both parts: a name may stand in the first too.
    std::string text = screen_text(first);
    std::string name = shown_name(second);
    std::fprintf(stderr, "\tkuv warning: %s%s\n", text.c_str(), name.c_str());
}

std::string shown_name(std::string_view name) {
    return screen_text(name);
}

void set_messages(const Messages* messages) {
    registered_messages = messages != nullptr ? messages : &default_messages;
}

void set_fatal_cleanup(CleanupFn fn, void* context) {
    cleanup_fn = fn;
    cleanup_context = context;
}

void set_fatal_exit_hook(ExitHook hook) {
    exit_hook = hook;
}

void install_signal_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked reads and waits return EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &action, nullptr);
    // Past a file size limit a write fails with EFBIG, which the run reports
    // and cleans up after; the default action would kill it on the spot.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool interrupt_pending() {
    return interrupt_flag != 0;
}

void check_interrupt() {
    if (interrupt_flag != 0 && hold_depth == 0) fatal_error(E_INTERRUPTED, "aborting");
    if (thread_stop != nullptr && thread_stop->load(std::memory_order_relaxed)) {
        fatal_error(E_INTERRUPTED, "aborting");
    }
}

void set_thread_fatal_diverter(FatalDiverter diverter, const std::atomic<bool>* stop) {
    thread_diverter = diverter;
    thread_stop = stop;
}

InterruptHold::InterruptHold() {
    ++hold_depth;
}

InterruptHold::~InterruptHold() {
    --hold_depth;
}

}  // namespace kuv
