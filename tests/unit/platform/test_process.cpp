// Starting a program and reading its exit status.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "common/errors.h"

namespace kuv {
namespace {

TEST(RunProgram, ReturnsExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -KILL $$"}, 128 + 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_program(c.args[0], c.args), c.status) << c.args.back();
    }
}

TEST(RunProgram, PassesArgumentsWithoutShell) {
    // Blanks and shell characters arrive as they are, one argument each.
    std::vector<std::string> args = {"sh", "-c", "test \"$1\" = 'a b;*' && test $# = 1", "sh",
                                     "a b;*"};
    EXPECT_EQ(run_program("sh", args), 0);
}

TEST(RunProgram, ChildGetsDefaultSignals) {
    // Neither an ignored nor a blocked signal of this process carries over.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    EXPECT_EQ(run_program("sh", {"sh", "-c", "kill -PIPE $$; exit 3"}), 128 + SIGPIPE);
    EXPECT_EQ(run_program("sh", {"sh", "-c", "kill -TERM $$; exit 3"}), 128 + SIGTERM);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST(RunProgram, StatusSeenWithChildSignalIgnored) {
    // SIGCHLD ignored by whoever started this program: the child's status is
    // still collected, and the ignoring is back afterwards.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    EXPECT_EQ(run_program("sh", {"sh", "-c", "exit 0"}), 0);
    EXPECT_EQ(run_program("sh", {"sh", "-c", "exit 5"}), 5);
    EXPECT_EQ(run_program("sh", {"sh", "-c", "kill -KILL $$"}), 128 + SIGKILL);
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGCHLD, &saved, nullptr);
}

TEST(RunProgramDeathTest, InterruptBeforeTheWaitStopsTheChild) {
    // The signal came while the child was being started: its handler has run
    // already, so no wait is cut short; the child must not run to its end.
    EXPECT_EXIT(
        {
            install_signal_handlers();
            std::raise(SIGINT);
            alarm(20);  // the old way waited for the child: fail instead of hanging
            (void)run_program("sh", {"sh", "-c", "exec sleep 10"});
            std::_Exit(2);
        },
        testing::ExitedWithCode(9), "Interrupted \\(aborting\\)");
}

TEST(RunProgram, MissingProgramIsMinusOneWithErrno) {
    errno = 0;
    EXPECT_EQ(run_program("no-such-program-kuv-test", {"no-such-program-kuv-test"}), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(run_program("/nonexistent/dir/prog", {"prog"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kuv
