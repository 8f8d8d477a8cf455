#include "sleep/wake_loop_guard.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "config/settings.h"
#include "fixtures.h"
#include "report/metrics.h"
#include "sleep/sleep_states.h"

namespace {

class WakeLoop : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();
        fake_time::install(1000.0);
        edit_settings().wake_loop_guard_enabled = true;
    }
    std::ostringstream log;
    ScopedTimeZone zone{"UTC0"};
};

// Wed Dec 23 2026 02:00:00 UTC
constexpr time_t wall = 1797991200;

TEST_F(WakeLoop, ThreeShortSleepsInARowStopSleeping) {
    struct Case {
        const char* name;
        std::vector<double> sleeps;  // seconds each lasted
        bool holds;
    };
    const Case cases[] = {
        {"three short ones", {0.2, 9.9, 3}, true},
        {"two short ones", {0.2, 1}, false},
        {"a long one between", {1, 1, 10, 1, 1}, false},
        {"a long one, then three short ones", {600, 1, 1, 1}, true},
        {"exactly ten seconds is not short", {10, 10, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_wake_loop_guard();
        log.str("");
        for (const double seconds : c.sleeps) {
            EXPECT_FALSE(wake_loop_guard_holds());
            note_sleep_length(seconds, wall);
        }
        EXPECT_EQ(wake_loop_guard_holds(), c.holds);
        EXPECT_EQ(occurrences(log.str(),
                              "WARNING - The machine woke within 10 s after 3 sleeps in "
                              "a row, not sleeping until Wed Dec 23 2026 02:30:00 UTC\n"),
                  c.holds ? 1 : 0)
            << log.str();
    }
}

TEST_F(WakeLoop, HoldLastsThirtyMinutes) {
    for (int i = 0; i < 3; ++i) {
        note_sleep_length(0.0, wall);
    }
    EXPECT_EQ(metrics_counters.wake_loop_guard_count, 1u);
    // 1799.5 s into the hold it still stands; the next half second makes 1800 and ends it.
    fake_time::advance(30 * 60 - 0.5);
    EXPECT_TRUE(wake_loop_guard_holds());
    fake_time::advance(0.5);
    EXPECT_FALSE(wake_loop_guard_holds());
    // The count starts afresh: two more short sleeps do not stop it again.
    note_sleep_length(0.0, wall);
    note_sleep_length(0.0, wall);
    EXPECT_FALSE(wake_loop_guard_holds());
    note_sleep_length(0.0, wall);
    EXPECT_TRUE(wake_loop_guard_holds());
    EXPECT_EQ(metrics_counters.wake_loop_guard_count, 2u);
}

TEST_F(WakeLoop, OffByDefault) {
    edit_settings().wake_loop_guard_enabled = false;
    for (int i = 0; i < 5; ++i) {
        note_sleep_length(0.0, wall);
    }
    EXPECT_FALSE(wake_loop_guard_holds());
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(metrics_counters.wake_loop_guard_count, 0u);
}

// Through the suspend sequence: a state file whose writes return at once is
// a machine that wakes at once.
TEST_F(WakeLoop, SuspendSequenceStopsAfterThreeQuickWakeUps) {
    TempDir dir;
    system_paths.power_state = dir.write("state", "freeze mem disk\n");
    supported_sleep_states = {"freeze", "mem", "disk"};
    edit_settings().sleep_state_inuse = 1;
    FakeSocket socket;
    IdleTimer idle_since = idle_timer_at(5.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));
    }
    EXPECT_EQ(metrics_counters.sleep_count, 3u);
    EXPECT_EQ(occurrences(log.str(), "] WARNING - The machine woke within 10 s after 3 sleeps"), 1);
    system_paths.power_state = dir.write("state", "untouched");
    fake_time::advance(60);
    const std::size_t logged = log.str().size();
    EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));
    EXPECT_EQ(read_text(system_paths.power_state), "untouched");
    EXPECT_EQ(log.str().size(), logged);  // held off without a word
    EXPECT_EQ(metrics_counters.sleep_count, 3u);
    fake_time::advance(30 * 60);
    EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
    EXPECT_EQ(metrics_counters.sleep_count, 4u);
}

}  // namespace
