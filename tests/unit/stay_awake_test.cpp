#include "checks/stay_awake.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/idle_timer.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

// Central European time: UTC+1, and UTC+2 from the last Sunday of March, 02:00,
// to the last Sunday of October, 03:00.
constexpr const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";

class StayAwake : public ::testing::Test {
  protected:
    ScopedTimeZone zone{cet};
};

// A local time in the zone above.
time_t local(int year, int month, int day, int hour, int minute) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return mktime(&t);
}

std::vector<StayAwakeWindow> parsed(const char* text) {
    std::vector<StayAwakeWindow> windows;
    std::vector<std::string> malformed;
    parse_stay_awake(text, windows, malformed);
    EXPECT_TRUE(malformed.empty()) << text;
    return windows;
}

constexpr uint8_t mon = 1, tue = 2, wed = 4, fri = 16, sat = 32, sun = 64, all = 0x7f;

TEST_F(StayAwake, ParsesWindowsAndReportsWhatIsNotOne) {
    struct Case {
        const char* text;
        std::vector<StayAwakeWindow> good;
        std::vector<std::string> malformed;
    };
    const Case cases[] = {
        {"Mon-Fri 07:30-19:00, Sat 09:00-12:00",
         {{mon | tue | wed | 8 | fri, 450, 1140}, {sat, 540, 720}},
         {}},
        {"22:00-02:00", {{all, 1320, 120}}, {}},
        {"mon,WED 8:00-10:00", {{mon | wed, 480, 600}}, {}},
        {"Sat, Sun 10:00-12:00 , Fri-Mon 23:00-01:00",
         {{sat | sun, 600, 720}, {fri | sat | sun | mon, 1380, 60}},
         {}},
        {"Mon Wed 08:00-09:00", {{mon | wed, 480, 540}}, {}},
        {" 07:00-08:00\r", {{all, 420, 480}}, {}},
        {"", {}, {}},
        {"Mon-Fri 07:30-19:00, Sat", {{0x1f, 450, 1140}}, {"Sat"}},
        {"Mon 08:00-08:00, Xyz 01:00-02:00, Mon 25:00-26:00, 08:00, Mon-Fro 01:00-02:00, 0800-0900",
         {},
         {"Mon 08:00-08:00", "Xyz 01:00-02:00", "Mon 25:00-26:00", "08:00", "Mon-Fro 01:00-02:00",
          "0800-0900"}},
        {"Mon, 7:00", {}, {"Mon,7:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<StayAwakeWindow> good;
        std::vector<std::string> malformed;
        parse_stay_awake(c.text, good, malformed);
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(malformed, c.malformed);
    }
}

TEST_F(StayAwake, WritesWindowsBackAsTheyParse) {
    const char* text =
        "Mon-Fri 07:30-19:00, Sat 09:00-12:00, 22:00-02:00, Mon,Wed,Sat-Sun 01:00-02:00";
    EXPECT_EQ(stay_awake_text(parsed(text)), text);
    EXPECT_EQ(parsed(stay_awake_text(parsed("Fri-Mon 23:00-01:00")).c_str()),
              parsed("Fri-Mon 23:00-01:00"));
}

TEST_F(StayAwake, KnowsWhenTheHoursEnd) {
    const auto office = parsed("Mon-Fri 07:30-19:00, Fri 22:00-02:00");
    // Wednesday 23 December 2026.
    struct Case {
        time_t now;
        time_t until;
        const char* text;
    };
    const Case cases[] = {
        {local(2026, 12, 23, 7, 29), -1, ""},
        {local(2026, 12, 23, 7, 30), local(2026, 12, 23, 19, 0), "19:00"},
        {local(2026, 12, 23, 18, 59), local(2026, 12, 23, 19, 0), "19:00"},
        {local(2026, 12, 23, 19, 0), -1, ""},
        // Across midnight: the window belongs to the day it starts on.
        {local(2026, 12, 25, 23, 0), local(2026, 12, 26, 2, 0), "Sat 02:00"},
        {local(2026, 12, 26, 1, 59), local(2026, 12, 26, 2, 0), "02:00"},
        {local(2026, 12, 24, 23, 0), -1, ""},  // Thursday night: not a Friday window
        {local(2026, 12, 27, 1, 0), -1, ""},   // Sunday 01:00: Saturday starts none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(stay_awake_until(office, c.now), c.until);
        if (c.until >= 0) {
            EXPECT_EQ(stay_awake_until_text(c.until, c.now), c.text);
        }
    }
}

TEST_F(StayAwake, FollowsWindowsThatJoinOn) {
    const auto joined = parsed("08:00-12:00, 12:00-18:00, Sat 20:00-08:00");
    EXPECT_EQ(stay_awake_until(joined, local(2026, 12, 23, 9, 0)), local(2026, 12, 23, 18, 0));
    // Saturday night runs into Sunday's day window and on to its end.
    EXPECT_EQ(stay_awake_until(joined, local(2026, 12, 26, 21, 0)), local(2026, 12, 27, 18, 0));
    // Round the clock on every day ends nowhere within a week: the week's end
    // stands for it.
    const auto always = parsed("00:00-12:00, 12:00-00:00");
    const time_t now = local(2026, 12, 23, 9, 0);
    EXPECT_GE(stay_awake_until(always, now), now + 7 * 24 * 3600);
}

TEST_F(StayAwake, KeepsLocalTimeAcrossDaylightSavingChanges) {
    const auto morning = parsed("01:00-04:00");
    // 29 March 2026: 02:00 CET becomes 03:00 CEST; the window is two hours long.
    const time_t spring = local(2026, 3, 29, 1, 30);
    EXPECT_EQ(stay_awake_until(morning, spring), local(2026, 3, 29, 4, 0));
    EXPECT_EQ(stay_awake_until(morning, spring) - spring, 90 * 60);
    // 25 October 2026: 03:00 CEST becomes 02:00 CET; the window is four hours.
    const time_t autumn = local(2026, 10, 25, 1, 0);
    EXPECT_EQ(stay_awake_until(morning, autumn) - autumn, 4 * 3600);
    // A window that starts in the skipped hour still holds the time after it.
    const auto skipped = parsed("02:30-05:00");
    EXPECT_EQ(stay_awake_until(skipped, local(2026, 3, 29, 3, 30)), local(2026, 3, 29, 5, 0));
}

// The end the reason names is the moment the window is over as the step
// judges it, also when the end falls in an hour the clocks skip or pass twice.
TEST_F(StayAwake, EndsWhereTheClockLeavesTheWindow) {
    const auto night = parsed("01:00-02:30");
    const time_t jump = local(2026, 3, 29, 3, 0);  // 02:00 CET, the clocks read 03:00 CEST
    const time_t first = local(2026, 10, 25, 1, 30) + 3600;  // 02:30 CEST
    const time_t second = first + 3600;                      // 02:30 CET
    struct Case {
        const char* name;
        time_t now;
        time_t until;
        const char* text;
    };
    const Case cases[] = {
        {"end skipped", local(2026, 3, 29, 1, 30), jump, "03:00"},
        {"end passed twice, first pass", local(2026, 10, 25, 1, 30), first, "02:30"},
        {"end passed twice, second pass", second - 20 * 60, second, "02:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const time_t until = stay_awake_until(night, c.now);
        EXPECT_EQ(until, c.until);
        EXPECT_EQ(stay_awake_until_text(until, c.now), c.text);
        // The step's judgement agrees: inside until the end, outside from it.
        EXPECT_EQ(stay_awake_until(night, until - 60), until);
        EXPECT_EQ(stay_awake_until(night, until), -1);
    }
}

}  // namespace

namespace {

// The step restarts the timer inside the hours and names their end.
TEST_F(StayAwake, TheStepKeepsTheMachineAwakeInsideTheHours) {
    fake_time::install(500.0);
    IdleTimer idle_since = idle_timer_at(100.0);
    run_round(registered<StayAwakeCheck>(), idle_since);  // no windows
    EXPECT_EQ(idle_since.since.tv_sec, 100);

    // An hour either side of now, on every day (it may run across midnight).
    const time_t now = time(nullptr);
    tm local_now{};
    localtime_r(&now, &local_now);
    const int minute = local_now.tm_hour * 60 + local_now.tm_min;
    const int start = (minute + 24 * 60 - 60) % (24 * 60);
    const int end = (minute + 60) % (24 * 60);
    edit_settings().stay_awake_windows = {{0x7f, start, end}};
    run_round(registered<StayAwakeCheck>(), idle_since);
    EXPECT_EQ(idle_since.since.tv_sec, 500);
    EXPECT_EQ(idle_since.reason, REASON_STAY_AWAKE);
    const std::string text = reason_text(idle_since);
    const std::string until = std::to_string(100 + end / 60).substr(1) + ":" +
                              std::to_string(100 + end % 60).substr(1);
    EXPECT_EQ(text.substr(0, 23), "stay-awake hours until ");
    EXPECT_EQ(text.substr(text.size() - 5), until);

    // Outside them: nothing.
    edit_settings().stay_awake_windows = {{0x7f, end, (end + 1) % (24 * 60)}};
    idle_since.since = make_timespec(100.0);
    run_round(registered<StayAwakeCheck>(), idle_since);
    EXPECT_EQ(idle_since.since.tv_sec, 100);
}

}  // namespace
