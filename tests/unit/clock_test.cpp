#include "base/clock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <vector>

#include "fixtures.h"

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

// A keep-alive every second, sent by the waits as it falls due; one due up
// to 0.3 s before a deadline waits for it.
namespace every_second {
std::vector<double> sent;
bool next(timespec& due, double& join) {
    join = 0.3;
    due = make_timespec(sent.empty() ? fake_time::now() : sent.back() + 1.0);
    return true;
}
void send() {
    if (sent.empty() || fake_time::now() >= sent.back() + 1.0) {
        sent.push_back(fake_time::now());
    }
}
const WaitKeepAlive keep_alive{send, next};
}  // namespace every_second

// The waits send the installed keep-alive as it falls due and still end at
// their deadline; with none installed a wait is one wait to its deadline.
TEST(WaitKeepAlive, EveryWaitSendsTheInstalledOne) {
    fake_time::install(1000.0);
    keep_alive_during_waits(nullptr);
    EXPECT_EQ(wait_until(-1, make_timespec(1003.2)), WaitResult::timeout);
    EXPECT_EQ(fake_time::now(), 1003.2);
    EXPECT_EQ(fake_time::waits(), 1);

    fake_time::install(1000.0);
    every_second::sent.clear();
    keep_alive_during_waits(&every_second::keep_alive);
    EXPECT_EQ(wait_until(-1, make_timespec(1003.2)), WaitResult::timeout);
    EXPECT_EQ(fake_time::now(), 1003.2);
    // The one due at 1003 is 0.2 s before the deadline: it waits for the next wait.
    EXPECT_EQ(every_second::sent, (std::vector<double>{1000.0, 1001.0, 1002.0}));
    EXPECT_TRUE(pause_until(make_timespec(1004.0)));
    EXPECT_EQ(every_second::sent, (std::vector<double>{1000.0, 1001.0, 1002.0, 1003.2}));
    keep_alive_during_waits(nullptr);
    reset_clock();
}

}  // namespace
