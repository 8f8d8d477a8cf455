#include "sleep/wakeup_handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "checks/inhibitor_check.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fakes.h"
#include "fixtures.h"
#include "report/metrics.h"
#include "sleep/sleep_states.h"

namespace {

TEST(WakeupCount, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t count;
    };
    // One trailing newline is allowed, anything else after the digits is not. 4294967296 is 2^32,
    // so a 32-bit count would lose it.
    const Case cases[] = {
        {"15\n", true, 15}, {"0", true, 0},      {"4294967296\n", true, 4294967296u},
        {"", false, 0},     {"\n", false, 0},    {"15 16\n", false, 0},
        {"-1\n", false, 0}, {"15x\n", false, 0}, {"abc", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 7 is no case's value, so it shows that a failed parse leaves the output alone.
        uint64_t count = 7;
        EXPECT_EQ(parse_wakeup_count(c.text, count), c.ok);
        EXPECT_EQ(count, c.ok ? c.count : 7u);
    }
}

TEST(WakeupCount, ReadsAndWritesTheFile) {
    TempDir dir;
    const std::string path = dir.write("wakeup_count", "42\n");
    uint64_t count = 0;
    // The last argument is the time limit in milliseconds.
    ASSERT_TRUE(read_wakeup_count_file(path, count, 1000));
    EXPECT_EQ(count, 42u);
    ASSERT_TRUE(write_wakeup_count_file(path, 43));
    EXPECT_EQ(read_text(path), "43");  // the number alone, as the kernel takes it

    errno = 0;
    EXPECT_FALSE(read_wakeup_count_file(dir.file("absent"), count, 1000));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(write_wakeup_count_file(dir.file("absent"), 43));
    // /dev/full can be opened but fails writes with ENOSPC, which tests the write error apart from
    // the open error above.
    EXPECT_FALSE(write_wakeup_count_file("/dev/full", 43));
    EXPECT_EQ(errno, ENOSPC);
    dir.write("garbage", "many\n");
    EXPECT_FALSE(read_wakeup_count_file(dir.file("garbage"), count, 1000));
    EXPECT_EQ(count, 42u);
}

// The kernel holds the read while it processes wake-up events; a FIFO whose
// writer sends nothing holds it the same way. The read must give up in time.
TEST(WakeupCount, ReadThatHangsIsBounded) {
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing does not wait for a peer on Linux. While this
    // descriptor is open the FIFO has a writer, so the reader blocks instead of seeing end of
    // file.
    const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto started = std::chrono::steady_clock::now();
    uint64_t count = 0;
    errno = 0;
    EXPECT_FALSE(read_wakeup_count_file(path, count, 200));
    // The alarm signal breaks off the blocked read, hence EINTR.
    EXPECT_EQ(errno, EINTR);
    const auto took = std::chrono::steady_clock::now() - started;
    // The limit is 200 ms; the bounds leave room for timer slack below and a busy machine above.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    close(writer);
    // Nothing of the timer is left to interrupt later calls.
    struct sigaction now {};
    // A null new action just queries the handler in force.
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    itimerval timer{};
    getitimer(ITIMER_REAL, &timer);
    EXPECT_EQ(timer.it_value.tv_sec, 0);
    EXPECT_EQ(timer.it_value.tv_usec, 0);
}

// What happened, in order, across the stand-ins.
std::vector<std::string> events;

class Handshake : public testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        logfile.stream = &log;
        log_startup_warnings();
        fake_time::install(5000.0);
        system_paths.power_state = dir.write("state", "freeze mem disk\n");
        system_paths.wakeup_count = dir.write("wakeup_count", "15\n");
        supported_sleep_states = {"freeze", "mem", "disk"};
        edit_settings().sleep_state_inuse = 1;
        edit_settings().wakeup_handshake_enabled = true;
        edit_settings().inhibitor_check_enabled = true;
        inhibitors.on_question = [] { events.push_back("inhibitors"); };
        inhibitor_source = &inhibitors;
    }
    bool suspend() { return suspend_sequence(idle_since, socket, "program start"); }
    std::string state() const { return read_text(system_paths.power_state); }

    std::ostringstream log;
    TempDir dir;
    FakeInhibitors inhibitors;
    FakeSocket socket;
    IdleTimer idle_since = idle_timer_at(5.0);
};

TEST_F(Handshake, CountWrittenBackBeforeTheState) {
    wakeup_count_reader = [](uint64_t& count) {
        events.push_back("read");
        count = 15;
        return true;
    };
    // The state file is read at the moment of the call, so the recorded event itself proves that
    // the state had not been written yet.
    wakeup_count_writer = [](uint64_t count) {
        events.push_back("write " + std::to_string(count) + ", state '" +
                         read_text(system_paths.power_state) + "'");
        return true;
    };
    EXPECT_TRUE(suspend());
    // Read before the last look for inhibitors, written back while the state
    // file still holds what it held.
    EXPECT_EQ(events, (std::vector<std::string>{"read", "inhibitors",
                                                "write 15, state 'freeze mem disk\n'"}));
    EXPECT_EQ(state(), "mem");
}

TEST_F(Handshake, RealFileTakesTheSameNumber) {
    EXPECT_TRUE(suspend());
    // The fixture wrote "15\n"; the missing newline shows that the number was written back and not
    // merely left there.
    EXPECT_EQ(read_text(system_paths.wakeup_count), "15");
    EXPECT_EQ(state(), "mem");
    EXPECT_EQ(occurrences(log.str(), "Returning from sleep (mem)"), 1);
}

int write_errno = 0;  // what the failing writer below sets

bool failing_writer(uint64_t) {
    errno = write_errno;
    return false;
}

// EINVAL (the count moved) and EBUSY (the kernel sleeps by itself) are the
// kernel's refusals for a wake-up event.
TEST_F(Handshake, RefusedWriteKeepsTheMachineAwake) {
    for (const int error : {EINVAL, EBUSY}) {
        SCOPED_TRACE(strerror(error));
        log.str("");
        idle_since.since = make_timespec(5.0);
        write_errno = error;
        wakeup_count_writer = failing_writer;
        idle_since.reason = REASON_CPU_USAGE;
        EXPECT_TRUE(suspend());  // put off, not a failed sleep
        EXPECT_EQ(log.str().substr(log.str().find("] ") + 2),
                  "A wake-up event came in during the last checks, not sleeping\n");
        EXPECT_EQ(state(), "freeze mem disk\n");
        EXPECT_EQ(timespec_to_double(idle_since), 5000.0);
        EXPECT_EQ(idle_since.reason, REASON_SLEEP_REFUSED);
        EXPECT_EQ(reason_text(idle_since), "sleep refused (a wake-up event came in)");
        EXPECT_EQ(metrics_counters.sleep_refusals["wakeup_event"], error == EINVAL ? 1u : 2u);
        EXPECT_EQ(metrics_counters.sleep_count, 0u);
        EXPECT_EQ(metrics_counters.sleep_failure_count, 0u);
        EXPECT_EQ(socket.clears, 0);
    }
}

// A count the daemon may not write (a unit without the path among its
// writable ones, a read-only /sys) is no wake-up event: the machine sleeps
// without the handshake, and the warning comes once until a write works.
TEST_F(Handshake, CountNotWritableSleepsWithoutIt) {
    const auto sleeps = [&] {
        system_paths.power_state = dir.write("state", "freeze mem disk\n");
        EXPECT_TRUE(suspend());
        return state() == "mem";
    };
    for (const int error : {EACCES, EROFS, EPERM}) {
        SCOPED_TRACE(strerror(error));
        wakeup_count_writer = [](uint64_t) { return true; };
        EXPECT_TRUE(sleeps());
        log.str("");
        write_errno = error;
        wakeup_count_writer = failing_writer;
        EXPECT_TRUE(sleeps());
        EXPECT_TRUE(sleeps());
        const std::string warning = std::string("WARNING - Cannot use the wake-up handshake: ") +
                                    strerror(error) + ", sleeping without it";
        EXPECT_EQ(occurrences(log.str(), warning), 1) << log.str();
        EXPECT_EQ(occurrences(log.str(), "wake-up event"), 0);
        EXPECT_EQ(occurrences(log.str(), "Returning from sleep (mem)"), 2);
        // Once a write works, the next failure is a new one.
        wakeup_count_writer = [](uint64_t) { return true; };
        EXPECT_TRUE(sleeps());
        wakeup_count_writer = failing_writer;
        EXPECT_TRUE(sleeps());
        EXPECT_EQ(occurrences(log.str(), warning), 2);
    }
}

TEST_F(Handshake, UnreadableCountSleepsAsBefore) {
    struct Case {
        const char* name;
        std::string path;
    };
    // Without a usable count the race cannot be detected, but that must not keep the machine awake
    // for good, so the sleep goes ahead.
    const Case cases[] = {
        {"no file", dir.file("absent")},
        {"not a number", dir.write("garbage", "x\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        system_paths.wakeup_count = c.path;
        // The case before left "mem" in the file; without a fresh start the check below would pass
        // even if nothing were written.
        system_paths.power_state = dir.write("state", "freeze mem disk\n");
        EXPECT_TRUE(suspend());
        EXPECT_EQ(state(), "mem");
        EXPECT_EQ(occurrences(log.str(), "wake-up event"), 0);
        EXPECT_EQ(occurrences(log.str(), "Returning from sleep (mem)"), 1);
    }
}

TEST_F(Handshake, OffOrDryRunLeavesTheCountAlone) {
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "handshake off");
        edit_settings().wakeup_handshake_enabled = dry;
        edit_settings().dry_run = dry;
        system_paths.wakeup_count = dir.write("wakeup_count", "15\n");
        suspend();
        EXPECT_EQ(read_text(system_paths.wakeup_count), "15\n");
    }
}

}  // namespace
