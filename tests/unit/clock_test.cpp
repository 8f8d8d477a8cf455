#include "base/clock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

namespace {

double boottime_now() {
    return timespec_to_double(read_boottime_clock());
}

// The real wait: input when the descriptor has it, the deadline otherwise,
// and a deadline of no time looks once.
TEST(RealWait, InputOrTheDeadline) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    double started = boottime_now();
    EXPECT_EQ(ppoll_wait(pipe_fds[0], POLLIN, 0.0), WaitResult::timeout);
    EXPECT_EQ(ppoll_wait(pipe_fds[0], POLLIN, 0.05), WaitResult::timeout);
    EXPECT_GE(boottime_now() - started, 0.05);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    started = boottime_now();
    EXPECT_EQ(ppoll_wait(pipe_fds[0], POLLIN, 5.0), WaitResult::input);
    EXPECT_EQ(ppoll_wait(pipe_fds[0], POLLIN, 0.0), WaitResult::input);
    EXPECT_LT(boottime_now() - started, 1.0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A process held stopped past the end of its wait (as a sleep of the machine
// holds it) finds the wait over as soon as it runs again: the deadline is a
// moment, not the time left, which a stop would carry along.
TEST(RealWait, StopPastTheDeadlineEndsTheWaitAtOnce) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const bool told = write(ready[1], "w", 1) == 1;
        _exit(told && ppoll_wait(-1, POLLIN, 1.0) == WaitResult::timeout ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const timespec settle{0, 100000000L};  // into its wait
    nanosleep(&settle, nullptr);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    const timespec held{1, 500000000L};
    nanosleep(&held, nullptr);
    const double continued = boottime_now();
    ASSERT_EQ(kill(child, SIGCONT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without the moment, the child would wait the 0.9 s it had left.
    EXPECT_LT(boottime_now() - continued, 0.5);
}

}  // namespace
