#include "sleep/wake_alarm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "fake_wake_source.h"
#include "fixtures.h"
#include "config/settings.h"
#include "sleep/wake_sources.h"

namespace {

// Central European time: UTC+1, and UTC+2 from the last Sunday of March, 02:00,
// to the last Sunday of October, 03:00.
constexpr const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";

time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

std::vector<WakeTime> times(std::initializer_list<WakeTime> list) {
    return list;
}

TEST(WakeAlarm, ParsesTimesOfDay) {
    struct ParseCase {
        const char* text;
        std::vector<WakeTime> good;
        std::vector<std::string> malformed;
    };
    const ParseCase cases[] = {
        {"03:00 12:30", {{3, 0}, {12, 30}}, {}},
        {"03:00,12:30", {{3, 0}, {12, 30}}, {}},
        {" ,03:00,, \t12:30 , ", {{3, 0}, {12, 30}}, {}},
        {"12:30\r", {{12, 30}}, {}},  // a CRLF line's carriage return separates too
        {"23:59 00:00 3:05", {{23, 59}, {0, 0}, {3, 5}}, {}},
        {"", {}, {}},
        {"24:00 12:60 12:5 1230 12:30:00 ab:cd +1:00 -1:00 :30 123:00 03:00pm",
         {},
         {"24:00", "12:60", "12:5", "1230", "12:30:00", "ab:cd", "+1:00", "-1:00", ":30", "123:00",
          "03:00pm"}},
        {"03:00 3am 12:30", {{3, 0}, {12, 30}}, {"3am"}},
        {"03:00;12:30", {}, {"03:00;12:30"}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<WakeTime> good;
        std::vector<std::string> malformed;
        parse_wake_times(c.text, good, malformed);
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(malformed, c.malformed);
    }
}

TEST(WakeAlarm, NextTimeStrictlyAfterNow) {
    ScopedTimeZone zone(cet);
    struct NextCase {
        const char* name;
        std::vector<WakeTime> list;
        time_t now;
        time_t expected;
    };
    const NextCase cases[] = {
        {"later today", times({{12, 30}}), utc(2026, 12, 22, 9, 0), utc(2026, 12, 22, 11, 30)},
        {"passed today: tomorrow", times({{3, 0}}), utc(2026, 12, 22, 9, 0),
         utc(2026, 12, 23, 2, 0)},
        {"out of order, the nearest", times({{23, 0}, {3, 0}, {12, 30}}), utc(2026, 12, 22, 9, 0),
         utc(2026, 12, 22, 11, 30)},
        {"out of order, later in the day", times({{23, 0}, {3, 0}, {12, 30}}),
         utc(2026, 12, 22, 12, 0), utc(2026, 12, 22, 22, 0)},
        {"out of order, all passed", times({{23, 0}, {3, 0}, {12, 30}}), utc(2026, 12, 22, 22, 30),
         utc(2026, 12, 23, 2, 0)},
        {"midnight", times({{0, 0}}), utc(2026, 12, 22, 22, 59), utc(2026, 12, 22, 23, 0)},
        {"midnight into a new year", times({{0, 0}}), utc(2026, 12, 31, 22, 30),
         utc(2026, 12, 31, 23, 0)},
        {"exactly now: tomorrow", times({{3, 0}}), utc(2026, 12, 23, 2, 0),
         utc(2026, 12, 24, 2, 0)},
        {"a second before", times({{3, 0}}), utc(2026, 12, 23, 1, 59, 59), utc(2026, 12, 23, 2, 0)},
        {"a second after", times({{3, 0}}), utc(2026, 12, 23, 2, 0, 1), utc(2026, 12, 24, 2, 0)},
        {"the same time twice", times({{3, 0}, {3, 0}}), utc(2026, 12, 22, 9, 0),
         utc(2026, 12, 23, 2, 0)},
        // 29 March 2026: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
        {"summer time begins overnight", times({{3, 0}}), utc(2026, 3, 28, 21, 0),
         utc(2026, 3, 29, 1, 0)},
        {"a time the clocks skip", times({{2, 30}}), utc(2026, 3, 28, 21, 0),
         utc(2026, 3, 29, 1, 30)},
        {"noon the day after the change", times({{12, 0}}), utc(2026, 3, 28, 12, 0),
         utc(2026, 3, 29, 10, 0)},
        // 25 October 2026: 03:00 CEST becomes 02:00 CET at 01:00 UTC, so
        // 02:30 comes twice.
        {"a doubled time, first", times({{2, 30}}), utc(2026, 10, 24, 20, 0),
         utc(2026, 10, 25, 0, 30)},
        {"a doubled time, second", times({{2, 30}}), utc(2026, 10, 25, 0, 30),
         utc(2026, 10, 25, 1, 30)},
        {"noon across the longer day", times({{12, 0}}), utc(2026, 10, 24, 11, 0),
         utc(2026, 10, 25, 11, 0)},
    };
    for (const NextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_wake_time(c.list, c.now), c.expected)
            << local_time_text(next_wake_time(c.list, c.now));
    }
    EXPECT_EQ(next_wake_time({}, utc(2026, 12, 22, 9, 0)), -1);
}

TEST(WakeAlarm, FollowsTheTimeZone) {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(next_wake_time(times({{3, 0}}), utc(2026, 12, 22, 9, 0)), utc(2026, 12, 23, 3, 0));
    EXPECT_EQ(local_time_text(utc(2026, 12, 23, 3, 0)), "Wed Dec 23 2026 03:00:00 UTC");
}

TEST(WakeAlarm, LocalTimeText) {
    ScopedTimeZone zone(cet);
    EXPECT_EQ(local_time_text(utc(2026, 12, 23, 2, 0)), "Wed Dec 23 2026 03:00:00 CET");
    EXPECT_EQ(local_time_text(utc(2026, 7, 1, 1, 5, 9)), "Wed Jul 01 2026 03:05:09 CEST");
}

class WakeAlarmFile : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();  // after start-up: warnings go straight to the log
    }
    // The step before a sleep with the wake times as the only source:
    // whether the machine may sleep.
    bool sleeps(time_t now) {
        WakeSource* const sources[] = {&wake_times_source()};
        return prepare_wake_sources(now, idle_since, false, sources).sleeps;
    }

    IdleTimer idle_since{};
    std::ostringstream log;
    TempDir dir;
    ScopedTimeZone zone{cet};
};

TEST_F(WakeAlarmFile, SetsTheNextTimeAndLogsIt) {
    system_paths.rtc_wakealarm = dir.write("wakealarm", "0123456789012\n");
    edit_settings().wake_times = times({{3, 0}, {12, 30}});
    EXPECT_TRUE(sleeps(utc(2026, 12, 22, 12, 0)));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(utc(2026, 12, 23, 2, 0)));
    EXPECT_NE(log.str().find("] Wake alarm set for Wed Dec 23 2026 03:00:00 CET\n"),
              std::string::npos)
        << log.str();
}

TEST_F(WakeAlarmFile, TooSoonLeavesTheAlarmAlone) {
    system_paths.rtc_wakealarm = dir.write("wakealarm", "untouched");
    edit_settings().wake_times = times({{3, 0}});
    const time_t three = utc(2026, 12, 23, 2, 0);
    EXPECT_FALSE(sleeps(three - 119));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");
    EXPECT_NE(log.str().find("] Wake alarm due in less than two minutes, not sleeping\n"),
              std::string::npos);
    // Exactly two minutes is not less than two minutes.
    EXPECT_TRUE(sleeps(three - 120));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(three));
}

// A machine without a clock to set is told so once, not at every expiry;
// once an alarm is set again, the next failure is a new one.
TEST_F(WakeAlarmFile, FailureWarnsOnceAndStillSleeps) {
    system_paths.rtc_wakealarm = dir.file("wakealarm");
    edit_settings().wake_times = times({{3, 0}});
    const std::string warning =
        "] WARNING - Cannot set the wake alarm: No such file or directory\n";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sleeps(utc(2026, 12, 22, 12, 0)));  // no such file
    }
    EXPECT_EQ(occurrences(log.str(), warning), 1) << log.str();
    EXPECT_EQ(log.str().find("Wake alarm set"), std::string::npos);

    dir.write("wakealarm", "");
    EXPECT_TRUE(sleeps(utc(2026, 12, 22, 12, 0)));
    EXPECT_EQ(occurrences(log.str(), "Wake alarm set"), 1);
    ASSERT_EQ(unlink(system_paths.rtc_wakealarm.c_str()), 0);
    EXPECT_TRUE(sleeps(utc(2026, 12, 22, 12, 0)));
    EXPECT_EQ(occurrences(log.str(), warning), 2) << log.str();
}

// The kernel's rtc wakealarm file as its sysfs code takes each write: a time
// in the future arms the alarm, but not while one is armed (EBUSY); a time
// not in the future ("0") disarms it. It records every write, whole.
struct FakeRtc {
    static inline time_t now = 0;
    static inline time_t armed = 0;  // 0: no alarm pending
    static inline int fail_errno = 0;
    static inline std::vector<std::pair<std::string, std::string>> writes;

    static bool write(const std::string& path, const std::string& text) {
        writes.emplace_back(path, text);
        if (fail_errno != 0) {
            errno = fail_errno;
            return false;
        }
        const time_t when = std::stoll(text);
        if (when <= now) {
            armed = 0;
        } else if (armed != 0) {
            errno = EBUSY;
            return false;
        } else {
            armed = when;
        }
        return true;
    }
    // What the file shows: the pending alarm, nothing when none is.
    static bool read(const std::string&, std::string& text) {
        text = armed == 0 ? "" : std::to_string(armed) + "\n";
        return true;
    }
};

// An alarm left armed (a wake-up that something else caused) is replaced: "0"
// in a write of its own comes first, then the new time.
TEST_F(WakeAlarmFile, ClearsThePendingAlarmInAWriteOfItsOwn) {
    using Writes = std::vector<std::pair<std::string, std::string>>;
    system_paths.rtc_wakealarm =
        "/sys/class/rtc/rtc0/wakealarm";  // never opened: the writer is fake
    wake_alarm_writer = FakeRtc::write;
    wake_alarm_reader = FakeRtc::read;
    FakeRtc::now = utc(2026, 12, 22, 12, 0);
    FakeRtc::armed = utc(2026, 12, 22, 23, 0);
    FakeRtc::writes.clear();
    edit_settings().wake_times = times({{3, 0}});
    const time_t three = utc(2026, 12, 23, 2, 0);

    EXPECT_TRUE(sleeps(FakeRtc::now));
    EXPECT_EQ(FakeRtc::writes, (Writes{{system_paths.rtc_wakealarm, "0"},
                                       {system_paths.rtc_wakealarm, std::to_string(three)}}));
    EXPECT_EQ(FakeRtc::armed, three);
    EXPECT_NE(log.str().find("] Wake alarm set for Wed Dec 23 2026 03:00:00 CET\n"),
              std::string::npos)
        << log.str();

    // A clear that fails is not followed by the time: the warning, and the
    // machine sleeps all the same.
    log.str("");
    FakeRtc::writes.clear();
    FakeRtc::fail_errno = EACCES;
    EXPECT_TRUE(sleeps(FakeRtc::now));
    FakeRtc::fail_errno = 0;
    EXPECT_EQ(FakeRtc::writes, (Writes{{system_paths.rtc_wakealarm, "0"}}));
    EXPECT_EQ(log.str().find("Wake alarm set"), std::string::npos);
    EXPECT_NE(log.str().find("] WARNING - Cannot set the wake alarm: Permission denied\n"),
              std::string::npos)
        << log.str();
}

// A clock that does not keep the alarm (one kept in local time reads it an
// hour or more off; one without alarm support reads nothing) is warned about;
// the machine then sleeps only when something else can wake it.
TEST_F(WakeAlarmFile, AlarmNotKeptByTheClock) {
    struct Case {
        const char* name;
        const char* reads;  // what the clock shows after the write
        bool other_way_back;
        bool sleeps;
        const char* warning;  // empty: none
    };
    const time_t three = utc(2026, 12, 23, 2, 0);
    const std::string kept = std::to_string(three) + "\n";
    const Case cases[] = {
        {"kept", kept.c_str(), false, true, ""},
        {"an hour off", "1797987600\n", false, false, "1797987600"},
        {"an hour off, wake-on-LAN armed", "1797987600\n", true, true, "1797987600"},
        {"nothing", "", false, false, "nothing"},
        {"a control byte", "17\x1b[0m\n", false, false, "17?[0m"},
    };
    static std::string reads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        reads = c.reads;
        system_paths.rtc_wakealarm = dir.write("wakealarm", "");
        wake_alarm_reader = [](const std::string&, std::string& text) {
            text = reads;
            return true;
        };
        edit_settings().wake_times = times({{3, 0}});
        // Another source that can wake the machine by itself, or cannot.
        FakeWakeSource other;
        other.next.can_wake = c.other_way_back;
        WakeSource* const sources[] = {&other, &wake_times_source()};
        const WakeVerdict verdict =
            prepare_wake_sources(utc(2026, 12, 22, 12, 0), idle_since, false, sources);
        EXPECT_EQ(verdict.sleeps, c.sleeps);
        if (c.sleeps) {
            EXPECT_EQ(other.told, true) << "a kept alarm or the other source is a way back";
        } else {
            EXPECT_EQ(verdict.refusal, SleepRefusal::alarm_not_kept);
            EXPECT_EQ(verdict.text, "the clock did not keep the wake alarm");
            EXPECT_FALSE(other.told.has_value());
        }
        EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(three));
        const std::string warning =
            std::string("] WARNING - The wake alarm was not kept by the clock (it reads ") +
            c.warning + ")\n";
        EXPECT_EQ(log.str().find(warning) != std::string::npos, std::string(c.warning) != "")
            << log.str();
        EXPECT_EQ(occurrences(log.str(), "not kept"), std::string(c.warning).empty() ? 0 : 1);
    }
}

TEST_F(WakeAlarmFile, NoTimesNoAlarm) {
    system_paths.rtc_wakealarm = dir.write("wakealarm", "untouched");
    EXPECT_TRUE(sleeps(utc(2026, 12, 22, 12, 0)));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");
    EXPECT_EQ(log.str(), "");
}

}  // namespace
