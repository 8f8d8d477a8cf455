#include "sleep/sleep_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "checks/logind_sessions.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "base/signals.h"
#include "fakes.h"
#include "fixtures.h"
#include "report/metrics.h"

namespace {

using Words = std::vector<std::string>;

// True when stat succeeds, for a directory as well as for a file. Every failure of stat counts as
// absent, not only a missing name.
bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Collects the log in memory and owns the temporary directory that stands in for the system files.
class SleepStates : public testing::Test {
  protected:
    // The logger gets a pointer to the member, not a copy, so log has to live as long as anything
    // may still write to it.
    void SetUp() override { logfile.stream = &log; }

    // The logged messages without their timestamps.
    Words messages() const {
        Words out;
        std::istringstream lines(log.str());
        for (std::string line; std::getline(lines, line);) {
            // The first "] " ends the timestamp, so a later one inside the message stays part of
            // it. The two characters are skipped below, which leaves the bare message.
            const std::size_t end = line.find("] ");
            EXPECT_TRUE(line.rfind('[', 0) == 0 && end != std::string::npos) << line;
            // A line without a timestamp is kept whole, so that the comparison in the test shows
            // it next to the failure reported above.
            out.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        return out;
    }

    std::ostringstream log;
    TempDir dir;
};

// Discovery succeeds whenever the file can be read, even if it holds no word. An empty list is not
// an error at this point; check_sleep_states turns it into one later.
TEST_F(SleepStates, Discovery) {
    struct DiscoveryCase {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool result;
        Words expected;
    };
    // Words keep their order and their duplicates, because sleep_state_inuse is a position in this
    // list: dropping the second "mem" would shift the index of each word after it.
    const DiscoveryCase cases[] = {
        {"three words and a newline", "freeze mem disk\n", true, {"freeze", "mem", "disk"}},
        {"one word, no newline", "mem", true, {"mem"}},
        {"runs of white space", "  freeze\t\tmem \n\n disk  \n", true, {"freeze", "mem", "disk"}},
        {"a word twice", "mem mem\n", true, {"mem", "mem"}},
        {"empty file", "", true, {}},
        {"white space only", "\n \t\n", true, {}},
        {"no file", std::nullopt, false, {}},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        system_paths.power_state = c.file ? dir.write("state", *c.file) : dir.file("absent");
        // Stale entries show that discovery replaces the list instead of appending to it, and that
        // it empties the list even when the file is missing.
        supported_sleep_states = {"left", "over"};
        EXPECT_EQ(discover_supported_sleep_states(), c.result);
        EXPECT_EQ(supported_sleep_states, c.expected);
    }
    // Discovery itself logs nothing, not even for the missing file; reporting is left to the
    // start-up checks.
    EXPECT_EQ(log.str(), "");
}

TEST_F(SleepStates, StartUpChecks) {
    enum class StateFile { fixture, directory, absent };
    struct CheckCase {
        const char* name;
        bool discovered;
        StateFile file;
        Words states;
        int32_t inuse;
        bool result;
        Words expected;
        int32_t inuse_after;
    };
    const CheckCase cases[] = {
        {"not discovered",
         false,
         StateFile::fixture,
         {"mem"},
         -1,
         false,
         {"ERROR - Could not successfully check /sys/power/state for supported sleep states, "
          "exiting early"},
         -1},
        {"not discovered and not writable",
         false,
         StateFile::directory,
         {},
         -1,
         false,
         {"ERROR - Could not successfully check /sys/power/state for supported sleep states, "
          "exiting early"},
         -1},
        {"cannot be opened for writing",
         true,
         StateFile::directory,
         {"mem"},
         -1,
         false,
         {"ERROR - Cannot open /sys/power/state for writing, exiting early"},
         -1},
        {"gone since it was read",
         true,
         StateFile::absent,
         {},
         -1,
         false,
         {"ERROR - Cannot open /sys/power/state for writing, exiting early"},
         -1},
        {"no word",
         true,
         StateFile::fixture,
         {},
         -1,
         false,
         {"ERROR - No supported sleep states available, exiting early"},
         -1},
        {"none chosen",
         true,
         StateFile::fixture,
         {"freeze", "mem", "disk"},
         -1,
         true,
         {"Available sleep states: freeze mem disk",
          "WARNING - No sleep state chosen, using freeze"},
         0},
        {"second chosen",
         true,
         StateFile::fixture,
         {"freeze", "mem", "disk"},
         1,
         true,
         {"Available sleep states: freeze mem disk", "Using sleep state mem"},
         1},
        {"single word",
         true,
         StateFile::fixture,
         {"mem"},
         -1,
         true,
         {"Available sleep states: mem", "WARNING - No sleep state chosen, using mem"},
         0},
    };
    const std::string original = "freeze mem disk\n";
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        const std::string fixture = dir.write("state", original);
        const std::string directory = dir.file("state.d");
        mkdir(directory.c_str(), 0755);
        system_paths.power_state = c.file == StateFile::fixture     ? fixture
                                   : c.file == StateFile::directory ? directory
                                                                    : dir.file("absent");
        supported_sleep_states = c.states;
        edit_settings().sleep_state_inuse = c.inuse;

        testing::internal::CaptureStderr();
        EXPECT_EQ(check_sleep_states(c.discovered), c.result);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(messages(), c.expected);
        // A stop also shows its error on standard error; a start prints nothing there.
        EXPECT_EQ(printed, c.result ? "" : "idlewarden: " + c.expected.back() + "\n");
        EXPECT_EQ(edit_settings().sleep_state_inuse, c.inuse_after);
        // The probe writes no word, and creates no file.
        const std::string after = read_text(fixture);
        EXPECT_TRUE(after.empty() || after == original) << after;
        EXPECT_FALSE(exists(dir.file("absent")));
    }
}

// A dry run reads the states but never opens the file for writing: it runs
// where the file cannot be written and leaves it exactly as it was.
TEST(SleepStateChosen, OnlyAnIndexIntoTheStates) {
    const struct {
        Words states;
        int32_t index;
        bool chosen;
    } cases[] = {
        {{"freeze", "mem", "disk"}, -1, false},
        {{"freeze", "mem", "disk"}, 0, true},
        {{"freeze", "mem", "disk"}, 2, true},
        {{"freeze", "mem", "disk"}, 3, false},
        {{"freeze", "mem", "disk"}, INT32_MIN, false},
        {{}, 0, false},
        {{}, -1, false},
    };
    for (const auto& c : cases) {
        supported_sleep_states = c.states;
        edit_settings().sleep_state_inuse = c.index;
        EXPECT_EQ(sleep_state_chosen(), c.chosen) << c.index << " of " << c.states.size();
    }
}

// Settings that chose no listed state get the first the kernel lists, and
// the one warning that says so (start-up, a reload and --check-config).
TEST(SleepStateChosen, NoneChosenTakesTheFirstListed) {
    for (const int32_t index : {-1, 3}) {
        supported_sleep_states = {"mem", "disk", "freeze"};
        edit_settings().sleep_state_inuse = index;
        EXPECT_EQ(choose_first_sleep_state(edit_settings()), "No sleep state chosen, using mem");
        EXPECT_EQ(edit_settings().sleep_state_inuse, 0);
        EXPECT_TRUE(sleep_state_chosen());
    }
}

TEST_F(SleepStates, DryRunDoesNotProbeForWriting) {
    edit_settings().dry_run = true;
    const std::string fixture = dir.write("state", "freeze mem disk\n");
    ASSERT_EQ(chmod(fixture.c_str(), 0444), 0);
    const std::string directory = dir.file("state.d");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    for (const std::string& path : {fixture, directory}) {
        SCOPED_TRACE(path);
        log.str("");
        system_paths.power_state = path;
        supported_sleep_states = {"freeze", "mem", "disk"};
        edit_settings().sleep_state_inuse = 1;
        EXPECT_TRUE(check_sleep_states(true));
        EXPECT_EQ(messages(),
                  (Words{"Available sleep states: freeze mem disk", "Using sleep state mem"}));
        EXPECT_EQ(sleep_state_problem(true, false), "");
    }
    EXPECT_EQ(read_text(fixture), "freeze mem disk\n");
    supported_sleep_states.clear();
    EXPECT_EQ(sleep_state_problem(true, true),
              "No supported sleep states available, exiting early");
    EXPECT_EQ(sleep_state_problem(false, true),
              "Could not successfully check /sys/power/state for supported sleep states, "
              "exiting early");
}

// Wed Dec 23 2026 01:00:00 UTC, 02:00:00 in Central European time.
int fixed_wall_clock(timeval* now) {
    // Has the form of gettimeofday: it fills the structure and returns 0 for success. The quarter
    // of a second shows where fractions survive, as in the metric 1797987600.250.
    now->tv_sec = 1797991200 - 3600;
    now->tv_usec = 250000;
    return 0;
}

TEST_F(SleepStates, SuspendWritesExactlyTheWord) {
    fake_time::install(2000.25);
    wall_clock_source = fixed_wall_clock;
    ScopedTimeZone zone("UTC0");
    system_paths.power_state = dir.write("state", "freeze mem disk\n");
    supported_sleep_states = {"freeze", "mem", "disk"};
    edit_settings().sleep_state_inuse = 1;
    FakeSocket socket;
    IdleTimer idle_since = idle_timer_at(5.0);

    EXPECT_TRUE(suspend_sequence(idle_since, socket, "user logged on"));

    EXPECT_EQ(read_text(system_paths.power_state), "mem");
    // Idle for 1995.25 s, since 00:26:44.75 UTC.
    EXPECT_EQ(messages(), (Words{"Timer expired, sleeping (mem)",
                                 "Idle for 33 min 15 s; last activity: user logged on at 00:26:45",
                                 "Returning from sleep (mem)", "Slept for 0 s; woken by unknown"}));
    EXPECT_EQ(timespec_to_double(idle_since), 2000.25);
    EXPECT_EQ(idle_since.reason, REASON_IDLE_TIMER_EXPIRATION);
    EXPECT_EQ(socket.clears, 1);
}

class SuspendSteps : public SleepStates {
  protected:
    void SetUp() override {
        SleepStates::SetUp();
        log_startup_warnings();  // the loop runs after start-up
        fake_time::install(4000.0);
        wall_clock_source = fixed_wall_clock;
        system_paths.power_state = dir.write("state", "freeze mem disk\n");
        system_paths.rtc_wakealarm = dir.write("wakealarm", "untouched");
        edit_settings().metrics_filename = dir.file("idlewarden.prom");
        supported_sleep_states = {"freeze", "mem", "disk"};
        edit_settings().sleep_state_inuse = 1;
    }
    bool suspend() { return suspend_sequence(idle_since, socket, "program start", write_metrics); }
    std::string metric(const std::string& name) const {
        const std::string text = read_text(edit_settings().metrics_filename);
        const std::size_t at = text.find("\n" + name + " ");
        return at == std::string::npos
                   ? "missing"
                   : text.substr(at + name.size() + 2,
                                 text.find('\n', at + 1) - at - name.size() - 2);
    }
    FakeSocket socket;
    IdleTimer idle_since = idle_timer_at(5.0);
    ScopedTimeZone zone{"CET-1CEST,M3.5.0,M10.5.0/3"};
    // 3995 s idle at 02:00:00.25 CET.
    const std::string idle_line = "Idle for 1 h 6 min; last activity: program start at 00:53:25";
};

// A login since the last round keeps the machine awake: the last look asks
// logind, and the timer restarts for the user. Once the user has gone, the
// machine sleeps.
TEST_F(SuspendSteps, LoginSinceTheLastRoundKeepsTheMachineAwake) {
    FakeSessions logind;  // one session, which counts until it logs out
    Session alice;
    alice.user = "alice";
    alice.session_class = "user";
    logind.list = {alice};
    session_source = &logind;
    edit_settings().user_check_enabled = true;
    edit_settings().user_source = UserSource::logind;
    EXPECT_TRUE(suspend());
    EXPECT_EQ(logind.questions, 1);
    EXPECT_EQ(read_text(system_paths.power_state), "freeze mem disk\n");
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    EXPECT_EQ(timespec_to_double(idle_since), 4000.0);
    EXPECT_EQ(messages(), Words{});
    logind.list.clear();
    idle_since.since = make_timespec(5.0);
    EXPECT_TRUE(suspend());
    EXPECT_EQ(logind.questions, 2);
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
}

TEST_F(SuspendSteps, DryRunStandsInForTheSleep) {
    edit_settings().dry_run = true;
    edit_settings().wake_times = {{3, 0}};
    EXPECT_TRUE(suspend());  // no failed sleep, which would hold the next one back
    EXPECT_EQ(messages(), Words{"Timer expired, not sleeping (mem): dry run"});
    EXPECT_EQ(read_text(system_paths.power_state), "freeze mem disk\n");
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");
    EXPECT_EQ(timespec_to_double(idle_since), 4000.0);
    EXPECT_EQ(idle_since.reason, REASON_IDLE_TIMER_EXPIRATION);
    EXPECT_EQ(socket.clears, 1);
    EXPECT_EQ(metrics_counters.sleep_count, 0u);
}

// A signal during the drain after the sleep has its work done at once, and the
// drain goes on under its first deadline.
TEST_F(SuspendSteps, ASignalDuringTheDrainIsHandledAndTheDrainGoesOn) {
    ASSERT_TRUE(install_signal_handlers());
    socket.clears_cut_short = 2;
    socket.clear_seconds = 0.01;
    EXPECT_TRUE(suspend());
    EXPECT_EQ(socket.clears, 3);
    // Three calls are two that were cut short and the one that finished. The size is asserted
    // because the deadlines are indexed below.
    ASSERT_EQ(socket.clear_deadlines.size(), 3u);
    // Equal deadlines mean that a retry gets no fresh period; otherwise a stream of signals could
    // prolong the drain without end.
    EXPECT_EQ(socket.clear_deadlines[1], socket.clear_deadlines[0]);
    EXPECT_EQ(socket.clear_deadlines[2], socket.clear_deadlines[0]);
    EXPECT_FALSE(signal_pending());
    const Words got = messages();
    // Without four messages, end() - 4 would point before the start of the vector.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(Words(got.end() - 4, got.end()),
              (Words{"Returning from sleep (mem)", "Slept for 0 s; woken by unknown",
                     "Closing log file", "Closing log file"}));
}

TEST_F(SuspendSteps, WakeAlarmSetBeforeTheSleep) {
    edit_settings().wake_times = {{12, 0}, {3, 0}};
    suspend();
    EXPECT_EQ(messages(), (Words{"Wake alarm set for Wed Dec 23 2026 03:00:00 CET",
                                 "Timer expired, sleeping (mem)", idle_line,
                                 "Returning from sleep (mem)", "Slept for 0 s; woken by unknown"}));
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "1797991200");
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
}

// A wake time close ahead holds the machine awake and keeps the queued
// frames, in a dry run as in a real one.
TEST_F(SuspendSteps, WakeAlarmTooSoonKeepsTheMachineAwake) {
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "real run");
        edit_settings().dry_run = dry;
        edit_settings().wake_times = {{2, 1}};  // 60.75 seconds after the wall clock
        idle_since.since = make_timespec(5.0);
        socket.clears = 0;
        log.str("");
        EXPECT_TRUE(suspend());
        EXPECT_EQ(messages(), Words{"Wake alarm due in less than two minutes, not sleeping"});
        EXPECT_EQ(read_text(system_paths.power_state), "freeze mem disk\n");
        EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");
        EXPECT_EQ(timespec_to_double(idle_since), 4000.0);
        EXPECT_EQ(idle_since.reason, REASON_SLEEP_REFUSED);
        EXPECT_EQ(reason_text(idle_since), "sleep refused (the wake alarm is due at 02:01)");
        EXPECT_EQ(socket.clears, 0);
    }
}

TEST_F(SuspendSteps, AlarmThatCannotBeSetStillSleeps) {
    system_paths.rtc_wakealarm = dir.file("no-rtc/wakealarm");
    edit_settings().wake_times = {{3, 0}};
    suspend();
    EXPECT_EQ(messages(), (Words{"WARNING - Cannot set the wake alarm: No such file or directory",
                                 "Timer expired, sleeping (mem)", idle_line,
                                 "Returning from sleep (mem)", "Slept for 0 s; woken by unknown"}));
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
}

TEST_F(SuspendSteps, MetricsCountSleepsAndFailures) {
    suspend();
    EXPECT_EQ(metric("idlewarden_sleeps_total"), "1");
    EXPECT_EQ(metric("idlewarden_sleep_failures_total"), "0");
    EXPECT_EQ(metric("idlewarden_last_sleep_timestamp_seconds"), "1797987600.250");
    // The metrics are written after the timer was restarted, hence an idle time of zero and not
    // 3995 s.
    EXPECT_EQ(metric("idlewarden_idle_seconds"), "0.000");
    EXPECT_EQ(metric("idlewarden_resets_total{reason=\"idle_timer_expiration\"}"), "1");

    const std::string directory = dir.file("state.d");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    system_paths.power_state = directory;
    // A failed sleep raises the failure count and leaves the sleep count alone. The timer restarts
    // in both cases, which is why its reset count reaches 2.
    EXPECT_FALSE(suspend());
    EXPECT_EQ(metric("idlewarden_sleeps_total"), "1");
    EXPECT_EQ(metric("idlewarden_sleep_failures_total"), "1");
    EXPECT_EQ(metric("idlewarden_resets_total{reason=\"idle_timer_expiration\"}"), "2");
}

// A sleep that did not happen says why in place of the return line; the timer
// restarts all the same, and the frames that waited are live ones and stay.
TEST_F(SleepStates, RefusedSleepIsReported) {
    const std::string directory = dir.file("state.d");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    supported_sleep_states = {"freeze", "mem"};
    edit_settings().sleep_state_inuse = 0;
    log_startup_warnings();  // past start-up: errors go into the log
    const std::pair<std::string, const char*> cases[] = {
        {dir.file("absent"), "No such file or directory"},
        {directory, "Is a directory"},
        {"/dev/full", "No space left on device"},  // opens, but the write fails
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        log.str("");
        fake_time::install(3000.5);
        system_paths.power_state = path;
        FakeSocket socket;
        IdleTimer idle_since = idle_timer_at(5.0);
        idle_since.reason = REASON_CPU_USAGE;

        EXPECT_FALSE(suspend_sequence(idle_since, socket, "CPU usage threshold exceeded"));

        const Words logged = messages();
        ASSERT_EQ(logged.size(), 3u);
        EXPECT_EQ(logged[0], "Timer expired, sleeping (freeze)");
        EXPECT_EQ(logged[1].rfind("Idle for 49 min 55 s; last activity: CPU usage threshold "
                                  "exceeded at ",
                                  0),
                  0u)
            << logged[1];
        EXPECT_EQ(logged[2],
                  std::string("ERROR - Could not write freeze to /sys/power/state: ") + error);
        EXPECT_EQ(timespec_to_double(idle_since), 3000.5);
        EXPECT_EQ(idle_since.reason, REASON_IDLE_TIMER_EXPIRATION);
        EXPECT_EQ(socket.clears, 0);
        EXPECT_FALSE(exists(dir.file("absent")));
    }
}

}  // namespace
