// Running a piece of a test without root's rights.  Root reads every file and
// directory, so a test of an unreadable one (and CI runs as root) runs that
// piece in a child process that has become the user nobody first.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace kuv::test {

// The uid and gid that root gives itself up for.
constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOBODY_GID = 65534;

// Runs `body` in a child process, as the user nobody when this process is
// root, and returns the text it produced.  The body must not use gtest
// assertions (they would be lost with the child): it describes what it saw
// in its text, which the caller compares.  A child that could not give up
// root, or that did not end normally, gives a text that says so.
inline std::string run_as_another_user(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string text;
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(NOBODY_GID, NOBODY_GID, NOBODY_GID) != 0 ||
             setresuid(NOBODY_UID, NOBODY_UID, NOBODY_UID) != 0 || geteuid() == 0)) {
            text = "could not give up root";
        } else {
            text = body();
        }
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) _exit(1);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += " [the child did not end normally]";
    }
    return text;
}

}  // namespace kuv::test
