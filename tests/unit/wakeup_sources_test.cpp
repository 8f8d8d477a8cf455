#include "sleep/wakeup_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/Log.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "report/metrics.h"
#include "sleep/wake_alarm.h"
#include "fixtures.h"
#include "config/settings.h"

namespace {

// Wed Dec 23 2026 01:00:00 UTC.
constexpr time_t one_am = 1797987600;
int fixed_wall_clock(timeval* now) {
    now->tv_sec = one_am;
    now->tv_usec = 0;
    return 0;
}

// A fixture /sys/class/wakeup: a network card's source linked to its PCI
// device, which has the interface eth0; the RTC's, linked to a device of its
// own name; a lid switch without a device link; and one whose count reads as
// no number.
class WakeupSourcesTest : public testing::Test {
  protected:
    void SetUp() override {
        restore_globals();
        logfile.stream = &log;
        wall_clock_source = fixed_wall_clock;
        for (const char* path :
             {"wakeup", "wakeup/wakeup0", "wakeup/wakeup1", "wakeup/wakeup2", "wakeup/wakeup3",
              "devices", "devices/0000:00:1f.6", "devices/0000:00:1f.6/net",
              "devices/0000:00:1f.6/net/eth0", "devices/rtc0"}) {
            ASSERT_EQ(mkdir(dir.file(path).c_str(), 0755), 0) << path;
        }
        ASSERT_EQ(symlink("../../devices/0000:00:1f.6", dir.file("wakeup/wakeup0/device").c_str()),
                  0);
        ASSERT_EQ(symlink("../../devices/rtc0", dir.file("wakeup/wakeup1/device").c_str()), 0);
        dir.write("wakeup/wakeup0/name", "0000:00:1f.6\n");
        dir.write("wakeup/wakeup1/name", "rtc0\n");
        dir.write("wakeup/wakeup2/name", "PNP0C0D:00\n");
        dir.write("wakeup/wakeup3/name", "broken\n");
        dir.write("wakeup/wakeup3/event_count", "n/a\n");
        counts(3, 7, 0);
        system_paths.wakeup_sources = dir.file("wakeup");
        system_paths.pm_wakeup_irq = dir.file("pm_wakeup_irq");
    }
    void TearDown() override { restore_globals(); }
    void counts(int card, int rtc, int lid) {
        dir.write("wakeup/wakeup0/event_count", std::to_string(card) + "\n");
        dir.write("wakeup/wakeup1/event_count", std::to_string(rtc) + "\n");
        dir.write("wakeup/wakeup2/event_count", std::to_string(lid) + "\n");
    }
    std::ostringstream log;
    TempDir dir;
    ScopedTimeZone zone{"UTC0"};
};

TEST_F(WakeupSourcesTest, ReadsNamesCountsAndLinkedDevices) {
    const WakeupSources sources = read_wakeup_sources();
    ASSERT_EQ(sources.size(), 3u) << "the source without a count is left out";
    EXPECT_EQ(sources.at("wakeup0").shown, "0000:00:1f.6 (eth0)");
    EXPECT_EQ(sources.at("wakeup0").events, 3u);
    EXPECT_EQ(sources.at("wakeup1").shown, "rtc0");
    EXPECT_EQ(sources.at("wakeup2").shown, "PNP0C0D:00");
    system_paths.wakeup_sources = dir.file("absent");
    EXPECT_TRUE(read_wakeup_sources().empty());
}

// A driver's name with a control or a byte that is not UTF-8 is shown as
// \xNN, as every name from outside is.
TEST_F(WakeupSourcesTest, NamesAreShownEscaped) {
    dir.write("wakeup/wakeup2/name", "lid\xff\x1b[2J\n");
    EXPECT_EQ(read_wakeup_sources().at("wakeup2").shown, "lid\\xff\\x1b[2J");
}

TEST_F(WakeupSourcesTest, WhatWokeTheMachine) {
    const WakeupSources before = read_wakeup_sources();
    struct CauseCase {
        const char* name;
        int card, rtc, lid;
        const char* irq;  // null: no pm_wakeup_irq
        bool alarm_due;
        const char* expected;
    };
    const CauseCase cases[] = {
        {"one source moved", 4, 7, 0, nullptr, false, "0000:00:1f.6 (eth0)"},
        {"two moved", 4, 7, 1, nullptr, false, "0000:00:1f.6 (eth0), PNP0C0D:00"},
        {"none moved", 3, 7, 0, nullptr, false, "unknown"},
        {"none moved, the kernel names the interrupt", 3, 7, 0, "45\n", false, "IRQ 45"},
        {"an empty interrupt file", 3, 7, 0, "", false, "unknown"},
        {"the alarm's time passed", 3, 8, 0, nullptr, true, "the wake alarm"},
    };
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        counts(c.card, c.rtc, c.lid);
        unlink(system_paths.pm_wakeup_irq.c_str());
        if (c.irq != nullptr) {
            dir.write("pm_wakeup_irq", c.irq);
        }
        EXPECT_EQ(wakeup_cause(before, read_wakeup_sources(), read_wakeup_irq(), c.alarm_due),
                  c.expected);
    }
    // A source that appeared during the sleep counts from nothing.
    WakeupSources fewer = before;
    fewer.erase("wakeup2");
    counts(3, 7, 2);
    EXPECT_EQ(wakeup_cause(fewer, read_wakeup_sources(), "", false), "PNP0C0D:00");
}

// The report after a sleep: its line, the metrics' count by cause, and the
// cause kept for the status file. A WAKE_AT time between the start of the
// sleep and now means the alarm woke the machine.
TEST_F(WakeupSourcesTest, ReportAfterTheSleep) {
    WakeupSources before = read_wakeup_sources();
    counts(5, 7, 0);
    report_wakeup(static_cast<double>(one_am) - 17520, before);
    EXPECT_NE(log.str().find("] Slept for 4 h 52 min; woken by 0000:00:1f.6 (eth0)\n"),
              std::string::npos)
        << log.str();
    EXPECT_EQ(last_wakeup_cause, "0000:00:1f.6 (eth0)");

    wake_alarm_set_for = one_am - 1800;  // 00:30, while it slept from 00:00 to 01:00
    before = read_wakeup_sources();
    counts(5, 8, 0);
    report_wakeup(static_cast<double>(one_am) - 3600, before);
    EXPECT_NE(log.str().find("] Slept for 1 h; woken by the wake alarm\n"), std::string::npos);
    const struct {
        time_t alarm;
        const char* why;
    } not_due[] = {
        {one_am + 3600, "not yet come"},
        {one_am - 7200, "set for before this sleep"},
    };
    for (const auto& c : not_due) {
        wake_alarm_set_for = c.alarm;
        log.str("");
        report_wakeup(static_cast<double>(one_am) - 3600, read_wakeup_sources());
        EXPECT_NE(log.str().find("] Slept for 1 h; woken by unknown\n"), std::string::npos)
            << c.why;
    }

    const std::string text = metrics_text(current_metrics(IdleTimer{}, 0.0));
    for (const char* line : {"\nidlewarden_wakeups_total{source=\"0000:00:1f.6 (eth0)\"} 1\n",
                             "\nidlewarden_wakeups_total{source=\"the wake alarm\"} 1\n",
                             "\nidlewarden_wakeups_total{source=\"unknown\"} 2\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// A name from a driver with a quote or a backslash still gives a valid label.
TEST_F(WakeupSourcesTest, LabelsAreEscaped) {
    metrics_counters.wakeups["odd \"name\" \\ here"] = 2;
    const std::string text = metrics_text(current_metrics(IdleTimer{}, 0.0));
    EXPECT_NE(text.find("\nidlewarden_wakeups_total{source=\"odd \\\"name\\\" \\\\ here\"} 2\n"),
              std::string::npos)
        << text;
}

}  // namespace
