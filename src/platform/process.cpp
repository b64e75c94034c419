// Starting another program with posix_spawnp and waiting for it.
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

extern char** environ;

namespace kuv {

int run_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child starts with no signal blocked and the default action for the
    // signals this program handles or ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // With SIGCHLD ignored (a disposition inherited from whoever started this
    // program) the system reaps the child itself and waitpid never sees its
    // status; the default action is restored while the child runs.
    struct sigaction default_child {};
    struct sigaction saved_child {};
    default_child.sa_handler = SIG_DFL;
    sigemptyset(&default_child.sa_mask);
    sigaction(SIGCHLD, &default_child, &saved_child);

    pid_t child = 0;
    int failed = posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        sigaction(SIGCHLD, &saved_child, nullptr);
        errno = failed;
        return -1;
    }
    int status = 0;
    for (;;) {
        // Also an interrupt that came before the wait began: the handler has
        // already run then, and the wait would not be cut short.
        if (interrupt_pending()) {
            // Do not leave the child running on a file the clean-up deletes.
            kill(child, SIGTERM);
            pid_t reaped = 0;
            while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
            }
            sigaction(SIGCHLD, &saved_child, nullptr);
            check_interrupt();
            // Interrupts are held: the child is gone all the same.
            if (reaped < 0) return -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + SIGTERM;
        }
        if (waitpid(child, &status, 0) >= 0) break;
        if (errno != EINTR) {
            int saved = errno;
            sigaction(SIGCHLD, &saved_child, nullptr);
            errno = saved;
            return -1;
        }
    }
    sigaction(SIGCHLD, &saved_child, nullptr);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kuv
