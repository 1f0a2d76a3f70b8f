// Runs part of a test in a child process of its own (a namespace, a fork's own files): the
// child's exit status 0 passes, 77 skips, anything else fails; its message says why.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace linux_test {

// Runs `child` in a child process; its exit status 0 passes, 77 skips with its message.
template <class Child>
inline void inChild(Child &&child) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipes[0]);
        std::string message;
        const int status = child(message);
        (void)!write(pipes[1], message.data(), message.size());
        _exit(status);
    }
    close(pipes[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) message.append(buffer, size_t(n));
    close(pipes[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << message;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << message;
    EXPECT_EQ(WEXITSTATUS(status), 0) << message;
}

}  // namespace linux_test
