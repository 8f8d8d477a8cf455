/*
 * Checks how systemd timers shape a sleep: the earliest coming timer, less a margin, becomes a
 * wake-up time, and a timer due too soon keeps the machine awake. FakeTimers replaces systemd and
 * returns either a list or an error. prepare_timer_wake returns whether sleeping is allowed and
 * fills in a TimerWake, whose time and name prepare_wake_alarm then weighs against the configured
 * wake times; the last test covers that second step with values of its own.
 */
#include "core/wake_timers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "core/wake_alarm.h"
#include "fixtures.h"
#include "globals.h"

namespace {

class FakeTimers : public TimerSource {
  public:
    // The call is counted before it can fail, so questions includes the attempts that end in an
    // error.
    bool listTimers(std::vector<TimerUnit>& out, int& error_out) override {
        ++questions;
        out.clear();
        if (error != 0) {
            error_out = error;
            return false;
        }
        out = list;
        return true;
    }
    std::vector<TimerUnit> list;
    int error = 0;
    int questions = 0;
};

// Wed Dec 23 2026 02:00:00 UTC
constexpr time_t now = 1797991200;
constexpr uint64_t usec(time_t when) {
    // Widened before the multiplication: a present-day time in microseconds is about 1.8e15, far
    // beyond 32 bits.
    return static_cast<uint64_t>(when) * 1000000u;
}

class WakeTimers : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();
        timer_source = &fake;
        wake_for_timers = true;
    }
    int count(const std::string& text) const { return occurrences(log.str(), text); }
    std::ostringstream log;
    FakeTimers fake;
    ScopedTimeZone zone{"UTC0"};
};

TEST_F(WakeTimers, EarliestElapseLessTheMargin) {
    // 0 and UINT64_MAX mean that no wall-clock time is set; taken as numbers, 0 would win as the
    // earliest. Of the two real times the later entry is sooner, so list order does not matter.
    fake.list = {{"apt-daily.timer", usec(now + 7200)},
                 {"monotonic-only.timer", 0},
                 {"never.timer", UINT64_MAX},
                 {"backup.timer", usec(now + 3600) + 250000}};
    TimerWake wake;
    EXPECT_TRUE(prepare_timer_wake(now, wake));
    EXPECT_EQ(wake.name, "backup.timer");
    // 3600 s less the default margin of 120 gives 3480; the quarter second on the timer is
    // dropped.
    EXPECT_EQ(wake.when, now + 3600 - 120);
    wake_margin = 600;
    EXPECT_TRUE(prepare_timer_wake(now, wake));
    EXPECT_EQ(wake.when, now + 3000);
    EXPECT_EQ(log.str(), "");

    fake.list = {{"monotonic-only.timer", 0}};
    EXPECT_TRUE(prepare_timer_wake(now, wake));
    // -1 means that no timer asks for a wake-up. The call still returns true, because that is no
    // reason to stay awake.
    EXPECT_EQ(wake.when, -1);
    wake_for_timers = false;
    // A timer one minute away would forbid the sleep if the feature were on.
    fake.list = {{"backup.timer", usec(now + 60)}};
    EXPECT_TRUE(prepare_timer_wake(now, wake));
    EXPECT_EQ(wake.when, -1);
    EXPECT_EQ(fake.questions, 3);  // off: systemd is not asked
}

// Due within MIN_SLEEP minutes of the alarm's time: the sleep would be too
// short, so the machine stays awake for the timer.
TEST_F(WakeTimers, DueSoonKeepsTheMachineAwake) {
    struct Case {
        const char* name;
        time_t elapse;
        bool sleeps;
    };
    // What counts is the time left after the margin: 720 - 120 = 600 s is just enough for a
    // MIN_SLEEP of ten minutes, 719 leaves 599 and is refused. An overdue timer is refused too.
    const Case cases[] = {
        {"an hour ahead", now + 3600, true},
        {"exactly margin and MIN_SLEEP ahead", now + 120 + 600, true},
        {"a second less", now + 120 + 599, false},
        {"in five minutes", now + 300, false},
        {"overdue", now - 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        fake.list = {{"backup.timer", usec(c.elapse)}};
        TimerWake wake;
        EXPECT_EQ(prepare_timer_wake(now, wake), c.sleeps);
        const std::string line =
            "] backup.timer is due at " + local_time_text(c.elapse) + ", not sleeping\n";
        EXPECT_EQ(count(line), c.sleeps ? 0 : 1) << log.str();
    }
}

TEST_F(WakeTimers, SystemdThatCannotBeAskedIsWarnedAboutOnce) {
    fake.error = ETIMEDOUT;
    TimerWake wake;
    EXPECT_TRUE(prepare_timer_wake(now, wake));  // sleeps on the other wake-ups
    // Asked a second time so that the count below proves the warning is not repeated.
    EXPECT_TRUE(prepare_timer_wake(now, wake));
    EXPECT_EQ(wake.when, -1);
    EXPECT_EQ(count("] WARNING - Cannot ask systemd for its timers: Connection timed out\n"), 1)
        << log.str();
    fake.error = 0;
    fake.list = {{"backup.timer", usec(now + 3600)}};
    EXPECT_TRUE(prepare_timer_wake(now, wake));
    EXPECT_EQ(count("] Asking systemd for its timers again\n"), 1);
    EXPECT_EQ(wake.when, now + 3480);
}

// The alarm goes to the earliest of the timer's wake-up and the wake times,
// and its line names the timer when that is the one.
TEST_F(WakeTimers, AlarmForTheEarliestWakeUp) {
    TempDir dir;
    system_paths.rtc_wakealarm = dir.write("wakealarm", "");
    wake_times = {{3, 0}};  // 03:00 UTC, an hour ahead
    EXPECT_TRUE(prepare_wake_alarm(now, false, nullptr, now + 1800, "backup.timer"));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(now + 1800));
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 02:30:00 UTC for backup.timer\n"), 1)
        << log.str();
    // The wake time at 3600 s now beats the timer at 7200, so the line carries no name. The 02:30
    // alarm from the call before is replaced, although the new one is later.
    EXPECT_TRUE(prepare_wake_alarm(now, false, nullptr, now + 7200, "backup.timer"));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(now + 3600));
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 03:00:00 UTC\n"), 1) << log.str();
    wake_times.clear();
    EXPECT_TRUE(prepare_wake_alarm(now, false, nullptr, now + 7200, "apt-daily.timer"));
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 04:00:00 UTC for apt-daily.timer\n"), 1);
}

}  // namespace
