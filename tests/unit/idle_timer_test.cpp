#include "base/idle_timer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "checks/reasons.h"
#include "daemon/main_loop.h"
#include "fixtures.h"
#include "report/metrics.h"
#include "report/status_file.h"

namespace {

// A restart takes down when, why and with which details, and counts the
// reason; asking a count makes none.
TEST(IdleTimer, RestartTakesDownWhenWhyAndHowOften) {
    fake_time::install(1000.0);
    IdleTimer timer;
    EXPECT_EQ(timer.reason, REASON_PROGRAM_START);
    EXPECT_TRUE(timer.counts.empty());

    fake_time::set(1010.5);
    reset_idle_timer(timer, REASON_SLEEP_REFUSED, "a wake-up event came in");
    EXPECT_EQ(timespec_to_double(timer), 1010.5);
    EXPECT_EQ(timer.reason, REASON_SLEEP_REFUSED);
    EXPECT_EQ(reason_text(timer), "sleep refused (a wake-up event came in)");

    fake_time::set(1020.0);
    reset_idle_timer(timer, REASON_CPU_USAGE);
    reset_idle_timer(timer, REASON_CPU_USAGE);
    EXPECT_EQ(timespec_to_double(timer), 1020.0);
    EXPECT_EQ(timer.details, "") << "a check's details are the check's";
    EXPECT_EQ(timer.count(REASON_CPU_USAGE), 2u);
    EXPECT_EQ(timer.count(REASON_SLEEP_REFUSED), 1u);
    EXPECT_EQ(timer.count(REASON_HOLD), 0u);
    EXPECT_EQ(timer.counts.size(), 2u);
    restore_globals();
}

// The status line, the metrics and the status file read the timer they are
// given: two loops' timers do not mix.
TEST(IdleTimer, EachReaderTakesTheTimerItIsGiven) {
    fake_time::install(2000.0);
    LoopState traffic;
    start_loop(traffic);
    traffic.idle_timer.frame.src_ip = ipv4_address({192, 0, 2, 9});
    traffic.idle_timer.frame.src_port = 40000;
    traffic.idle_timer.frame.dst_port = 22;
    reset_idle_timer(traffic.idle_timer, REASON_IMPORTANT_TRAFFIC);
    LoopState job;
    start_loop(job);
    reset_idle_timer(job.idle_timer, REASON_SYSTEMD_JOB, "backup.service");

    EXPECT_EQ(status_line(0.0, traffic),
              "Idle timer 0.0 / 15 min, last reset for important network traffic (src ip "
              "192.0.2.9, src port 40000, dst port 22)");
    EXPECT_EQ(status_line(0.0, job),
              "Idle timer 0.0 / 15 min, last reset for systemd job backup.service");

    const MetricsState by_traffic = current_metrics(traffic.idle_timer, 0.0);
    EXPECT_EQ(by_traffic.last_reason, REASON_IMPORTANT_TRAFFIC);
    EXPECT_EQ(by_traffic.resets, (std::map<int32_t, uint64_t>{{REASON_IMPORTANT_TRAFFIC, 1},
                                                              {REASON_PROGRAM_START, 1}}));
    EXPECT_EQ(current_metrics(job.idle_timer, 0.0).last_reason, REASON_SYSTEMD_JOB);

    note_reset(reset_view(traffic));
    const nlohmann::json doc = nlohmann::json::parse(status_text(0.0, 1700000000.0));
    EXPECT_EQ(doc["last_reset"]["reason"], "important_traffic");
    EXPECT_EQ(doc["last_reset"]["details"]["source"], "192.0.2.9");
    EXPECT_EQ(doc["last_reset"]["details"]["port"], 22);
    restore_globals();
}

}  // namespace
