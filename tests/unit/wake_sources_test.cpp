#include "sleep/wake_sources.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "config/settings.h"
#include "fake_wake_source.h"
#include "fixtures.h"
#include "sleep/wake_alarm.h"
#include "sleep/wake_on_lan.h"
#include "sleep/wake_timers.h"

namespace {

// Wed Dec 23 2026 02:00:00 UTC
constexpr time_t now = 1797991200;

class WakeSources : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();
        system_paths.rtc_wakealarm = dir.write("wakealarm", "untouched");
    }
    int count(const std::string& text) const { return occurrences(log.str(), text); }

    IdleTimer idle_since{};
    std::ostringstream log;
    TempDir dir;
    ScopedTimeZone zone{"UTC0"};
};

WakePlan at(time_t when, const char* for_what = "") {
    WakePlan plan;
    plan.when = when;
    plan.for_what = for_what;
    return plan;
}

WakePlan able_to_wake() {
    WakePlan plan;
    plan.can_wake = true;
    return plan;
}

WakePlan awake_for(SleepRefusal why, const char* text) {
    WakePlan plan;
    plan.stay_awake = true;
    plan.refusal = why;
    plan.refusal_text = text;
    plan.when = now + 600;  // a time of its own does not count once it keeps the machine awake
    return plan;
}

// The sleep step over sources that each give a set plan: the alarm goes to
// the earliest time, a source's "stay awake" ends the step, and a source that
// needs a way back refuses when nothing can bring the machine back.
TEST_F(WakeSources, CombinedPlans) {
    enum class Clock { keeps, loses, refuses };  // the alarm: kept, read back wrong, not set
    struct Source {
        WakePlan plan;
        bool needs_way_back = false;
    };
    struct Case {
        const char* name;
        std::vector<Source> sources;
        Clock clock;
        bool sleeps;
        SleepRefusal refusal;
        const char* text;
        const char* alarm;  // what the alarm file holds after: a time, or "untouched"
        const char* line;   // a line the log must hold; empty: none
        std::size_t asked;  // how many sources were asked for their plan
    };
    const std::string in_an_hour = std::to_string(now + 3600);
    const char* hour = in_an_hour.c_str();
    const char* set_at_three = "] Wake alarm set for Wed Dec 23 2026 03:00:00 UTC\n";
    const char* set_for_b = "] Wake alarm set for Wed Dec 23 2026 03:00:00 UTC for b.timer\n";
    const char* nothing = "nothing could wake this machine";
    const Case cases[] = {
        {"the earliest wins",
         {{at(now + 7200, "a.timer")}, {at(now + 3600, "b.timer")}, {at(now + 5400)}},
         Clock::keeps,
         true,
         SleepRefusal::none,
         "",
         hour,
         set_for_b,
         3},
        {"of equal times, the one listed last",
         {{at(now + 3600, "b.timer")}, {at(now + 3600)}},
         Clock::keeps,
         true,
         SleepRefusal::none,
         "",
         hour,
         set_at_three,
         2},
        {"no time: no alarm",
         {{WakePlan{}}, {able_to_wake()}},
         Clock::keeps,
         true,
         SleepRefusal::none,
         "",
         "untouched",
         "",
         2},
        {"nothing can wake the machine",
         {{WakePlan{}, true}, {WakePlan{}}},
         Clock::keeps,
         false,
         SleepRefusal::nothing_can_wake,
         nothing,
         "untouched",
         "",
         2},
        {"a source that wakes it is a way back",
         {{WakePlan{}, true}, {able_to_wake()}},
         Clock::keeps,
         true,
         SleepRefusal::none,
         "",
         "untouched",
         "",
         2},
        {"a kept alarm is a way back",
         {{WakePlan{}, true}, {at(now + 3600)}},
         Clock::keeps,
         true,
         SleepRefusal::none,
         "",
         hour,
         set_at_three,
         2},
        {"an alarm that could not be set is none",
         {{WakePlan{}, true}, {at(now + 3600)}},
         Clock::refuses,
         false,
         SleepRefusal::nothing_can_wake,
         nothing,
         "untouched",
         "] WARNING - Cannot set the wake alarm: ",
         2},
        {"an alarm the clock lost, nothing else",
         {{at(now + 3600)}},
         Clock::loses,
         false,
         SleepRefusal::alarm_not_kept,
         "the clock did not keep the wake alarm",
         hour,
         "] WARNING - The wake alarm was not kept by the clock (it reads nothing)\n",
         1},
        {"an alarm the clock lost, a source wakes it",
         {{at(now + 3600)}, {able_to_wake()}},
         Clock::loses,
         true,
         SleepRefusal::none,
         "",
         hour,
         "not kept by the clock",
         2},
        {"a source's stay-awake wins",
         {{at(now + 3600), true},
          {awake_for(SleepRefusal::timer_due, "b.timer is due at 02:10")},
          {able_to_wake()}},
         Clock::keeps,
         false,
         SleepRefusal::timer_due,
         "b.timer is due at 02:10",
         "untouched",
         "",
         2},
        {"stay awake with nothing to count",
         {{awake_for(SleepRefusal::none, "")}, {at(now)}},
         Clock::keeps,
         false,
         SleepRefusal::none,
         "",
         "untouched",
         "",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        reset_wake_alarm();
        system_paths.rtc_wakealarm = c.clock == Clock::refuses
                                         ? dir.file("no-such-dir/wakealarm")
                                         : dir.write("wakealarm", "untouched");
        if (c.clock == Clock::loses) {
            wake_alarm_reader = [](const std::string&, std::string& text) {
                text.clear();
                return true;
            };
        }
        std::vector<std::string> asked;
        std::vector<FakeWakeSource> fakes;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            fakes.emplace_back(std::string(1, static_cast<char>('a' + i)), c.sources[i].plan);
            fakes.back().way_back_needed = c.sources[i].needs_way_back;
            fakes.back().asked = &asked;
        }
        std::vector<WakeSource*> sources;
        for (FakeWakeSource& fake : fakes) {
            sources.push_back(&fake);
        }

        const WakeVerdict verdict = prepare_wake_sources(now, idle_since, false, sources);
        EXPECT_EQ(verdict.sleeps, c.sleeps);
        EXPECT_EQ(verdict.refusal, c.refusal);
        EXPECT_EQ(verdict.text, c.text);
        EXPECT_EQ(asked.size(), c.asked) << "asked in order, and none after a stay-awake";
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i], fakes[i].name);
        }
        if (c.clock != Clock::refuses) {
            EXPECT_EQ(read_text(system_paths.rtc_wakealarm), c.alarm);
        }
        if (std::string(c.line).empty()) {
            EXPECT_EQ(count("Wake alarm"), 0) << log.str();
        } else {
            EXPECT_EQ(count(c.line), 1) << log.str();
        }
    }
}

// A dry run asks the same sources as a rehearsal and sets no alarm; a
// source's stay-awake still holds the machine.
TEST_F(WakeSources, RehearsalSetsNoAlarm) {
    FakeWakeSource early("a", at(now + 3600, "a.timer"));
    early.way_back_needed = true;
    FakeWakeSource able("b", able_to_wake());
    WakeSource* const sources[] = {&early, &able};
    EXPECT_TRUE(prepare_wake_sources(now, idle_since, true, sources).sleeps);
    EXPECT_EQ(early.last_rehearsal, true);
    EXPECT_EQ(able.last_rehearsal, true);
    EXPECT_FALSE(early.told.has_value()) << "no way back is looked for";
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");
    EXPECT_EQ(log.str(), "");

    able.next = awake_for(SleepRefusal::wake_alarm_due, "the wake alarm is due at 02:01");
    const WakeVerdict verdict = prepare_wake_sources(now, idle_since, true, sources);
    EXPECT_FALSE(verdict.sleeps);
    EXPECT_EQ(verdict.refusal, SleepRefusal::wake_alarm_due);
    EXPECT_EQ(verdict.text, "the wake alarm is due at 02:01");
}

// The daemon's own list, in its order: the timers, wake-on-LAN, the wake
// times. With WAKE_ON_LAN=check and no interface, nothing could wake the
// machine until a wake time gives it a kept alarm; a wake time less than two
// minutes away keeps it awake, before wake-on-LAN warns.
TEST_F(WakeSources, TheDaemonsSources) {
    ASSERT_EQ(wake_sources().size(), 3u);
    EXPECT_EQ(wake_sources()[0], &wake_timers_source());
    EXPECT_EQ(wake_sources()[1], &wake_on_lan_source());
    EXPECT_EQ(wake_sources()[2], &wake_times_source());

    edit_settings().wake_on_lan = WakeOnLanMode::check;
    edit_settings().interface_name = "";
    system_paths.net_class = dir.file("none");
    const char* warning =
        "] WARNING - Wake-on-LAN is not armed on any interface (this machine has no interface "
        "that can wake it), not sleeping: nothing could wake this machine\n";
    WakeVerdict verdict = prepare_wake_sources(now, idle_since, false);
    EXPECT_FALSE(verdict.sleeps);
    EXPECT_EQ(verdict.refusal, SleepRefusal::nothing_can_wake);
    EXPECT_EQ(verdict.text, "nothing could wake this machine");
    EXPECT_EQ(count(warning), 1) << log.str();

    edit_settings().wake_times = {{2, 1}};
    verdict = prepare_wake_sources(now, idle_since, false);
    EXPECT_FALSE(verdict.sleeps);
    EXPECT_EQ(verdict.refusal, SleepRefusal::wake_alarm_due);
    EXPECT_EQ(verdict.text, "the wake alarm is due at 02:01");
    EXPECT_EQ(count("] Wake alarm due in less than two minutes, not sleeping\n"), 1);
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");

    edit_settings().wake_times = {{3, 0}};
    dir.write("wakealarm", "");
    EXPECT_TRUE(prepare_wake_sources(now, idle_since, false).sleeps);
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(now + 3600));
    EXPECT_EQ(count(warning), 1) << log.str();
}

// --check-config's "This machine will never sleep": a source needs a way
// back and none may ever give one.
TEST_F(WakeSources, NoWayBackEver) {
    struct Case {
        const char* name;
        bool needs[2];
        bool wakes[2];
        bool never;
    };
    const Case cases[] = {
        {"none needs one", {false, false}, {false, false}, false},
        {"needed, none wakes", {true, false}, {false, false}, true},
        {"needed, another wakes", {true, false}, {false, true}, false},
        {"needed, it wakes itself", {true, false}, {true, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWakeSource a, b;
        a.way_back_needed = c.needs[0];
        b.way_back_needed = c.needs[1];
        a.wakes = c.wakes[0];
        b.wakes = c.wakes[1];
        WakeSource* const sources[] = {&a, &b};
        EXPECT_EQ(no_way_back_ever(sources), c.never);
    }

    // The daemon's sources: wake-on-LAN needs a way back with check and arm,
    // and any configured wake time or WAKE_FOR_TIMERS may give one.
    edit_settings().interface_name = "veth0";  // no device: no magic packet ever
    system_paths.net_class = dir.file("none");
    EXPECT_FALSE(no_way_back_ever()) << "WAKE_ON_LAN=off needs none";
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    EXPECT_TRUE(no_way_back_ever());
    edit_settings().wake_times = {{3, 0}};
    EXPECT_FALSE(no_way_back_ever());
    edit_settings().wake_times.clear();
    edit_settings().wake_for_timers = true;
    EXPECT_FALSE(no_way_back_ever());
}

// The status file's next wake: the earliest that a source planned, of equal
// ones the one listed last.
TEST_F(WakeSources, NextPlannedWake) {
    struct Case {
        const char* name;
        std::vector<PlannedWake> shown;
        time_t when;
        const char* source;
    };
    const Case cases[] = {
        {"none", {{}, {}}, -1, ""},
        {"the earliest",
         {{now + 7200, "a.timer"}, {}, {now + 3600, "WAKE_AT"}},
         now + 3600,
         "WAKE_AT"},
        {"the earliest first",
         {{now + 1800, "a.timer"}, {now + 3600, "WAKE_AT"}},
         now + 1800,
         "a.timer"},
        {"equal: the last",
         {{now + 3600, "a.timer"}, {now + 3600, "WAKE_AT"}},
         now + 3600,
         "WAKE_AT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FakeWakeSource> fakes(c.shown.size());
        std::vector<WakeSource*> sources;
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            fakes[i].shows = c.shown[i];
            sources.push_back(&fakes[i]);
        }
        const PlannedWake next = next_planned_wake(now, sources);
        EXPECT_EQ(next.when, c.when);
        EXPECT_EQ(next.source, c.source);
    }
}

}  // namespace
