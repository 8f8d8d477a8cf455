#include "sleep/logind_sleep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "config/settings.h"
#include "fixtures.h"
#include "report/metrics.h"
#include "sleep/sleep_states.h"

namespace {

class FakeSleeper : public LogindSleeper {
  public:
    int sleep(const std::string& method, std::string& error_text) override {
        // Reads the state file during the request, so a write made before asking logind shows up
        // here even if the file were put back afterwards.
        calls.push_back(method + ", state file '" + read_text(system_paths.power_state) + "'");
        // Time passes on a failure too, so a test of a refusal that takes no time has to set
        // seconds to 0.
        fake_time::advance(seconds);
        if (error != 0) {
            error_text = text;
        }
        return error;
    }
    std::vector<std::string> calls;
    int error = 0;
    std::string text;
    double seconds = 3600;
};

class LogindSleep : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();
        fake_time::install(1000.0);
        system_paths.power_state = dir.write("state", "freeze mem disk\n");
        supported_sleep_states = {"freeze", "mem", "disk"};
        edit_settings().sleep_state_inuse = 1;
        edit_settings().sleep_method = SleepMethod::logind;
        logind_sleeper = &fake;
    }
    bool suspend() { return suspend_sequence(idle_since, socket, "program start"); }
    int count(const std::string& text) const { return occurrences(log.str(), text); }

    std::ostringstream log;
    TempDir dir;
    FakeSleeper fake;
    FakeSocket socket;
    IdleTimer idle_since = idle_timer_at(5.0);
};

TEST_F(LogindSleep, MethodForTheState) {
    EXPECT_EQ(logind_sleep_method("mem"), "Suspend");
    EXPECT_EQ(logind_sleep_method("freeze"), "Suspend");
    EXPECT_EQ(logind_sleep_method("standby"), "Suspend");
    EXPECT_EQ(logind_sleep_method("disk"), "Hibernate");
}

// The same lines as a kernel sleep, and the state file is left to logind.
TEST_F(LogindSleep, SleepsThroughLogind) {
    EXPECT_TRUE(suspend());
    EXPECT_EQ(fake.calls, std::vector<std::string>{"Suspend, state file 'freeze mem disk\n'"});
    EXPECT_EQ(read_text(system_paths.power_state), "freeze mem disk\n");
    EXPECT_EQ(count("] Timer expired, sleeping (mem)\n"), 1);
    EXPECT_EQ(count("] Returning from sleep (mem)\n"), 1);
    EXPECT_EQ(metrics_counters.sleep_count, 1u);
    EXPECT_EQ(metrics_counters.asleep_seconds, 3600.0);
    EXPECT_EQ(timespec_to_double(idle_since), 4600.0);
    edit_settings().sleep_state_inuse = 2;
    EXPECT_TRUE(suspend());
    EXPECT_EQ(fake.calls.back(), "Hibernate, state file 'freeze mem disk\n'");
}

// A refused request is a failed sleep: an error in place of the return line,
// and the main loop's back-off applies.
TEST_F(LogindSleep, RefusalIsAFailedSleep) {
    fake.error = EACCES;
    fake.text = "Permission denied";
    fake.seconds = 0;
    EXPECT_FALSE(suspend());
    EXPECT_EQ(count("] ERROR - Could not sleep (mem) through logind: Permission denied\n"), 1)
        << log.str();
    EXPECT_EQ(count("Returning from sleep"), 0);
    EXPECT_EQ(metrics_counters.sleep_count, 0u);
    EXPECT_EQ(metrics_counters.sleep_failure_count, 1u);
    EXPECT_EQ(read_text(system_paths.power_state), "freeze mem disk\n");
}

TEST_F(LogindSleep, KernelMethodNeverAsksLogind) {
    edit_settings().sleep_method = SleepMethod::kernel;
    EXPECT_TRUE(suspend());
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
}

}  // namespace
