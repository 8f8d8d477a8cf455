#include "daemon/main_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/signals.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "checks/connection_check.h"
#include "checks/cpu_monitor.h"
#include "checks/disk_monitor.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fakes.h"
#include "fixtures.h"
#include "report/notify.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_loop_guard.h"
#include "sleep/wake_timers.h"

namespace {

class MainLoop : public testing::Test {
  protected:
    void SetUp() override {
        fake_time::install(1000.0);
        logfile.stream = &log;
        socket.read_seconds = 1.0;
        start_loop(state);
    }
    // Passes until the fake clock reads `seconds`, one second per pass.
    void run_until(double seconds) {
        while (fake_time::now() < seconds) {
            run_loop_pass(state, socket);
        }
    }
    // A pass whose wait an unimportant frame ends at `seconds` on the fake
    // clock: the socket answers a second after the pass begins.
    void pass_ended_by_a_frame_at(double seconds) {
        edit_settings().ports = {22};
        fake_time::set(seconds - 1.0);
        state.loop_time = get_time();
        socket.push_frame(ipv4_frame(17, {10, 0, 0, 7}, 999, 23));
        run_loop_pass(state, socket);
    }
    int count(const std::string& text) const { return occurrences(log.str(), text); }
    std::ostringstream log;
    FakeSocket socket;
    LoopState state;
    TempDir dir;
};

TEST_F(MainLoop, UpdateTimesResetsOnlyOnAJumpOfMoreThanFiveSeconds) {
    state.idle_timer.reason = REASON_CPU_USAGE;
    state.loop_time = make_timespec(1000.0);
    state.idle_timer.since = make_timespec(900.0);

    fake_time::set(1005.0);  // exactly five seconds: no jump
    update_times(state);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 900.0);
    EXPECT_EQ(timespec_to_double(state.loop_time), 1005.0);
    EXPECT_EQ(log.str(), "");

    fake_time::set(1010.25);  // 5.25 seconds
    update_times(state);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1010.25);
    EXPECT_EQ(timespec_to_double(state.loop_time), 1010.25);
    EXPECT_EQ(count("] Suspend detected, resetting timer\n"), 1);
    EXPECT_EQ(state.idle_timer.reason, REASON_CPU_USAGE);

    // A wait the pass planned is no gap; only what lies beyond it is.
    state.planned_wait = 30.0;
    fake_time::set(1045.25);
    update_times(state);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1010.25);
    state.planned_wait = 4.5;
    fake_time::set(1055.0);
    update_times(state);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1055.0);
    EXPECT_EQ(count("Suspend detected"), 2);
}

// A sleep shows in the time the machine spent suspended, also when it falls
// inside a long wait and the clock moved on no further than the wait's end.
TEST_F(MainLoop, UpdateTimesSeesASuspendInsideAWait) {
    state.idle_timer.since = make_timespec(900.0);
    state.planned_wait = 30.0;
    fake_time::suspend(5.0);  // five seconds asleep: no sleep to report
    update_times(state);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 900.0);
    fake_time::suspend(5.5);
    update_times(state);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1010.5);
    EXPECT_EQ(count("] Suspend detected, resetting timer\n"), 1);
}

TEST_F(MainLoop, ExpiresOnlyAfterMoreThanTheTimeout) {
    edit_settings().idle_timeout = 1;
    supported_sleep_states = {"freeze", "mem"};
    edit_settings().sleep_state_inuse = 1;
    system_paths.power_state = dir.write("state", "freeze mem\n");
    pass_ended_by_a_frame_at(1060.0);  // exactly a minute into the idle time
    ASSERT_EQ(fake_time::now(), 1060.0);
    EXPECT_EQ(count("Timer expired"), 0);
    EXPECT_EQ(socket.clears, 0);
    run_loop_pass(state, socket);  // 61 seconds: the wait lasts a second at the least
    EXPECT_EQ(count("] Timer expired, sleeping (mem)\n"), 1);
    EXPECT_EQ(count("] Returning from sleep (mem)\n"), 1);
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
    EXPECT_EQ(socket.clears, 1);
    EXPECT_EQ(state.idle_timer.reason, REASON_IDLE_TIMER_EXPIRATION);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1061.0);
}

TEST_F(MainLoop, ZeroTimeoutSleepsOnEveryPassWithIdleTime) {
    edit_settings().idle_timeout = 0;
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    system_paths.power_state = dir.write("state", "mem\n");
    run_until(1003.0);
    EXPECT_EQ(count("Timer expired, sleeping (mem)"), 3);
    EXPECT_EQ(count("Returning from sleep (mem)"), 3);
    EXPECT_EQ(socket.clears, 3);
}

// A sleep the kernel refuses restarts the timer, and even with a zero timeout
// the next attempt comes only when more than a minute has passed.
TEST_F(MainLoop, FailedSleepIsTriedAgainAMinuteLaterAtTheEarliest) {
    edit_settings().idle_timeout = 0;
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    system_paths.power_state = dir.file("state.d");
    ASSERT_EQ(mkdir(system_paths.power_state.c_str(), 0755), 0);
    log_startup_warnings();
    run_loop_pass(state, socket);  // the pass's wait lasts a second at the least
    EXPECT_EQ(count("] Timer expired, sleeping (mem)\n"), 1);
    EXPECT_EQ(count("] ERROR - Could not write mem to /sys/power/state: Is a directory\n"), 1);
    EXPECT_EQ(count("Returning from sleep"), 0);
    EXPECT_EQ(state.idle_timer.reason, REASON_IDLE_TIMER_EXPIRATION);
    EXPECT_EQ(socket.clears, 0);
    ASSERT_EQ(timespec_to_double(state.last_failed_sleep), 1001.0);
    const auto until_attempt = [&](int attempts) {
        while (count("Timer expired") < attempts && fake_time::now() < 2000.0) {
            run_loop_pass(state, socket);
        }
    };
    until_attempt(2);
    EXPECT_GT(fake_time::now(), 1061.0) << "the next attempt is over a minute later";
    EXPECT_LT(fake_time::now(), 1061.01) << "and no later than it needs to be";
    EXPECT_EQ(count("ERROR - Could not write mem"), 2);

    // Once the kernel takes the word again, every pass sleeps, a second apart.
    ASSERT_EQ(rmdir(system_paths.power_state.c_str()), 0);
    dir.write("state.d", "mem\n");
    const double failed = fake_time::now();
    until_attempt(3);
    EXPECT_GT(fake_time::now(), failed + 60.0);
    run_loop_pass(state, socket);
    run_loop_pass(state, socket);
    EXPECT_EQ(count("Returning from sleep (mem)"), 3);
    EXPECT_NEAR(fake_time::now(), timespec_to_double(state.last_failed_sleep) + 60.0 + 2.0, 0.01);
    EXPECT_EQ(count("ERROR - Could not write mem"), 2);
}

// A pass waits until the next thing is due, a second at the least.
TEST_F(MainLoop, WaitEndsWhenTheNextThingIsDue) {
    const std::string stat = dir.write("stat", "cpu 1 0 0 100 0 0 0 0 0 0\n");
    const auto failed_at = [](LoopState& s, double when) {
        s.sleep_failed = true;
        s.last_failed_sleep = make_timespec(when);
    };
    struct Case {
        const char* name;
        std::function<void(LoopState&)> set_up;
        double end;
    };
    const Case cases[] = {
        {"nothing but the status line", [](LoopState&) {}, 1030.001},
        {"a round of checks",
         [&](LoopState&) {
             edit_settings().cpu_check_enabled = true;
             system_paths.proc_stat = stat;
         },
         1010.001},
        {"a hold directory makes a round",
         [&](LoopState&) { edit_settings().hold_dir = dir.file("hold"); }, 1010.001},
        {"checks every 0 s: a second",
         [&](LoopState&) {
             edit_settings().cpu_check_enabled = true;
             edit_settings().busy_check_period = 0;
         },
         1001.0},
        {"the expiry, a second at the least",
         [](LoopState& s) {
             edit_settings().idle_timeout = 0;
             s.idle_timer.since = make_timespec(999.5);
         },
         1001.0},
        {"the expiry before the line",
         [](LoopState& s) {
             edit_settings().idle_timeout = 1;
             s.idle_timer.since = make_timespec(955.0);
         },
         1015.001},
        {"after a failed sleep, the next attempt",
         [&](LoopState& s) {
             edit_settings().idle_timeout = 0;
             failed_at(s, 965.0);
         },
         1025.001},
        {"a failed sleep puts the expiry off",
         [&](LoopState& s) {
             edit_settings().idle_timeout = 0;
             failed_at(s, 985.0);
         },
         1030.001},
        {"the watchdog's keep-alives are the wait's own",
         [](LoopState&) {
             watchdog_seconds = 40.0;
             notify_watchdog();
         },
         1030.001},
        {"the capture interface is gone", [](LoopState& s) { s.interface_lost = true; }, 1001.0},
        {"a round due just after the line: one wake-up for both",
         [&](LoopState& s) {
             edit_settings().cpu_check_enabled = true;
             s.last_busy_check = make_timespec(1020.9);
         },
         1030.901},
        {"a round due just too long after the line",
         [&](LoopState& s) {
             edit_settings().cpu_check_enabled = true;
             s.last_busy_check = make_timespec(1021.1);
         },
         1030.001},
        {"the wake-loop guard puts the expiry off to its end",
         [](LoopState& s) {
             edit_settings().idle_timeout = 0;
             s.idle_timer.since = make_timespec(900.0);
             edit_settings().wake_loop_guard_enabled = true;
             wake_loop_guard.holding = true;
             wake_loop_guard.until = make_timespec(1020.0);
         },
         1020.001},
        {"the expiry waits for a round just after it",
         [&](LoopState& s) {
             edit_settings().cpu_check_enabled = true;
             edit_settings().idle_timeout = 1;
             s.idle_timer.since = make_timespec(949.5);
         },
         1010.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore_globals();
        fake_time::install(1000.0);
        LoopState fresh;
        start_loop(fresh);
        c.set_up(fresh);
        EXPECT_NEAR(timespec_to_double(next_wait_end(fresh)), c.end, 1e-6);
    }
}

// A quiet daemon with nothing to check wakes for its status lines and for
// the timer's expiry, and sleeps soon after it.
TEST_F(MainLoop, QuietDaemonWakesOnlyWhenSomethingIsDue) {
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    system_paths.power_state = dir.write("state", "mem\n");
    while (count("Timer expired") == 0 && fake_time::now() < 2000.0) {
        run_loop_pass(state, socket);
    }
    EXPECT_LE(fake_time::waits(), 31) << "a status line every 30 s, and the expiry";
    EXPECT_EQ(count("Returning from sleep (mem)"), 1);
    EXPECT_GT(timespec_to_double(state.idle_timer), 1900.0);
    EXPECT_LE(timespec_to_double(state.idle_timer), 1900.001 + joined_due_seconds)
        << "at most the join's time later, with the status line due then";
    EXPECT_EQ(count("Suspend detected"), 0);
}

// While the wake-loop guard holds, the loop waits for its end (and its status
// lines) instead of trying to sleep on every pass, the status file shows the
// time really spent idle, and the first pass after the end sleeps.
TEST_F(MainLoop, WakeLoopGuardIsADueTime) {
    edit_settings().idle_timeout = 0;
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    system_paths.power_state = dir.write("state", "mem\n");
    edit_settings().status_filename = dir.file("status.json");
    edit_settings().wake_loop_guard_enabled = true;
    wake_loop_guard.holding = true;
    wake_loop_guard.until = make_timespec(1000.0 + 1800.0);
    const int waits = fake_time::waits();
    while (count("Timer expired") == 0 && fake_time::now() < 4000.0) {
        run_loop_pass(state, socket);
        if (fake_time::now() > 1000.0 + 900.0 && fake_time::now() < 1000.0 + 960.0) {
            const std::string file = read_text(edit_settings().status_filename);
            EXPECT_NE(file.find("\"reason\": \"wake_loop_guard\""), std::string::npos) << file;
            EXPECT_EQ(file.find("\"seconds\": 0.0,"), std::string::npos) << file;
        }
    }
    EXPECT_LE(fake_time::waits() - waits, 62) << "a status line every 30 s, and the guard's end";
    EXPECT_GE(fake_time::now(), 2800.0);
    EXPECT_LT(fake_time::now(), 2802.0);
    EXPECT_EQ(count("Returning from sleep (mem)"), 1);
}

// However long the daemon's own sleep lasts, the clock check does not report
// it; a gap that something else caused still is.
TEST_F(MainLoop, OwnSleepIsNoClockGap) {
    edit_settings().idle_timeout = 0;
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    system_paths.power_state = dir.write("state", "mem\n");
    socket.clear_seconds = 3600.0;
    run_loop_pass(state, socket);
    run_loop_pass(state, socket);
    EXPECT_EQ(count("Returning from sleep (mem)"), 2);
    EXPECT_EQ(count("Suspend detected"), 0);
    fake_time::advance(10.0);
    run_loop_pass(state, socket);
    EXPECT_EQ(count("Suspend detected"), 1);
}

// The first round only takes the samples (the CPU's share since boot is no
// activity), and after a gap in the clock and after the daemon's own sleep
// the CPU, disk and network samples start afresh: the work of the resume is
// no activity.
TEST_F(MainLoop, RatesStartAfreshAfterAGapAndAfterASleep) {
    edit_settings().cpu_check_enabled = edit_settings().disk_check_enabled =
        edit_settings().net_check_enabled = true;
    edit_settings().busy_check_period = 10;
    edit_settings().cpu_usage_threshold = 50;
    edit_settings().disk_usage_threshold = 50;
    edit_settings().net_usage_threshold = 1000;
    edit_settings().disks = {"sda"};
    edit_settings().interfaces = {"eth0"};
    uint64_t busy_ticks = 900;  // 90% busy since boot
    const auto kernel_files = [&](uint64_t io_ms, uint64_t bytes) {
        system_paths.proc_stat =
            dir.write("stat", "cpu " + std::to_string(busy_ticks) + " 0 0 100 0 0 0 0 0 0\n");
        system_paths.diskstats = dir.write(
            "diskstats", "   8 0 sda 1 0 8 0 1 0 8 0 0 " + std::to_string(io_ms) + " 0 0 0 0 0\n");
        system_paths.net_dev = dir.write(
            "dev", "h1\nh2\n  eth0: " + std::to_string(bytes) + " 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    };
    kernel_files(0, 0);
    run_until(1012.0);  // the first round stores the samples
    ASSERT_TRUE(disk_samples()["sda"].has_sample);
    ASSERT_TRUE(interface_samples()["eth0"].has_sample);
    ASSERT_TRUE(registered<CpuCheck>().state.has_sample);
    EXPECT_EQ(state.idle_timer.reason, REASON_PROGRAM_START);

    // 100 s away; the resume kept the CPU busy, did 60 s of I/O and moved 100 kB.
    fake_time::advance(100.0);
    busy_ticks += 1000;
    kernel_files(60000, 100000);
    run_loop_pass(state, socket);
    EXPECT_EQ(count("Suspend detected"), 1);
    EXPECT_EQ(state.idle_timer.reason, REASON_PROGRAM_START);
    EXPECT_TRUE(disk_samples()["sda"].has_sample)
        << "the round after the gap stored a fresh sample";

    // The daemon's own sleep, written into the state file.
    edit_settings().idle_timeout = 0;
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    system_paths.power_state = dir.write("state", "mem\n");
    state.idle_timer.since = time_after(get_time(), -1.0);
    run_loop_pass(state, socket);
    ASSERT_EQ(count("Returning from sleep (mem)"), 1);
    EXPECT_FALSE(registered<CpuCheck>().state.has_sample);
    EXPECT_FALSE(disk_samples()["sda"].has_sample);
    EXPECT_FALSE(interface_samples()["eth0"].has_sample);
}

// A slow round of checks is not a sleep: here the inhibitor check's question
// takes six seconds every round, and the timer is never restarted for a gap.
TEST_F(MainLoop, SlowCheckRoundIsNoClockGap) {
    FakeInhibitors slow;
    slow.on_question = [] { fake_time::advance(6.0); };
    inhibitor_source = &slow;
    edit_settings().inhibitor_check_enabled = true;
    edit_settings().busy_check_period = 0;
    run_until(1030.0);
    EXPECT_EQ(count("Suspend detected"), 0);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1000.0);
}

// A sleep that something else caused while a check ran is still a gap: the
// clock check ignores no more of a round than the checks' limits allow.
TEST_F(MainLoop, ASleepDuringTheChecksIsStillAGap) {
    double round_seconds = 0.0;
    FakeInhibitors inhibitors;
    inhibitors.on_question = [&round_seconds] { fake_time::advance(round_seconds); };
    inhibitor_source = &inhibitors;
    edit_settings().inhibitor_check_enabled = true;
    edit_settings().busy_check_period = 0;
    const std::pair<double, int> cases[] = {
        {slowest_check_round_seconds, 0}, {slowest_check_round_seconds + 6.0, 1}, {600.0, 1}};
    run_loop_pass(state, socket);  // the first pass comes before the first period ends
    for (const auto& [seconds, gaps] : cases) {
        SCOPED_TRACE(seconds);
        log.str("");
        round_seconds = seconds;
        const double start = fake_time::now();
        state.idle_timer.since = get_time();
        run_loop_pass(state, socket);
        ASSERT_EQ(fake_time::now(), start + seconds + socket.read_seconds);  // the checks ran
        EXPECT_EQ(count("Suspend detected"), gaps);
        EXPECT_EQ(timespec_to_double(state.idle_timer), gaps ? fake_time::now() : start);
    }
}

// The frame wait is the one wait: a signal ends it, its work is done at once,
// and the pass goes on (here to a status line) without reading the socket.
TEST_F(MainLoop, ASignalEndsTheFrameWaitAndThePassGoesOn) {
    ASSERT_TRUE(install_signal_handlers());
    edit_settings().verbose_logging_enabled = true;
    fake_time::signal_at(1030.5, SIGUSR1);
    run_until(1030.0);
    const int reads = socket.reads;
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::now(), 1030.5);
    EXPECT_EQ(socket.reads, reads);
    EXPECT_EQ(count("] Closing log file\n"), 1);
    EXPECT_EQ(count("] Idle timer 0.5 / 15 min, last reset for program start\n"), 1);
}

// The pause after an important frame lasts its second even when a signal
// comes in the middle of it; the signal's work is done when it comes.
TEST_F(MainLoop, ASignalDuringThePauseIsHandledAndThePauseGoesOn) {
    ASSERT_TRUE(install_signal_handlers());
    edit_settings().ports = {22};
    socket.read_seconds = 0.0;
    socket.push_frame(ipv4_frame(6, {10, 0, 0, 7}, 999, 22));
    fake_time::signal_at(1000.25, SIGUSR1);
    fake_time::signal_at(1000.5, SIGUSR2);
    edit_settings().log_filename = dir.file("log");
    name_log(edit_settings().log_filename, false);
    logfile.autoFlush = true;
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::now(), 1001.0);
    EXPECT_EQ(fake_time::pauses(), 3);
    EXPECT_EQ(count("] Closing log file\n"), 1);
    EXPECT_NE(read_text(edit_settings().log_filename).find("] Log file open\n"), std::string::npos);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1000.0);
}

// A stop ends the pass where the signal came: no status line, no sleep,
// although both are due, and the loop returns to main without waiting again.
// The stop stays pending, so that every later wait returns at once.
TEST_F(MainLoop, AStopEndsThePassAndTheLoop) {
    ASSERT_TRUE(install_signal_handlers());
    edit_settings().verbose_logging_enabled = true;
    edit_settings().idle_timeout = 0;
    edit_settings().dry_run = true;
    supported_sleep_states = {"mem"};
    edit_settings().sleep_state_inuse = 0;
    struct StopCase {
        int signal_number;
        double after;          // seconds into the pass's frame wait
        bool important_frame;  // the signal comes during the pause after one
    };
    const StopCase cases[] = {{SIGTERM, 0.5, false}, {SIGINT, 0.25, true}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.signal_number);
        fake_time::install(1031.0);
        reset_signal_handlers();
        ASSERT_TRUE(install_signal_handlers());
        log.str("");
        edit_settings().ports = {22};
        socket.read_seconds = 0.0;
        if (c.important_frame) {
            socket.push_frame(ipv4_frame(6, {10, 0, 0, 7}, 999, 22));
        }
        fake_time::signal_at(1031.0 + c.after, c.signal_number);
        EXPECT_FALSE(run_loop_pass(state, socket));
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(fake_time::now(), 1031.0 + c.after);
        EXPECT_EQ(count("Idle timer"), 0) << log.str();
        EXPECT_EQ(count("Timer expired"), 0) << log.str();
        EXPECT_TRUE(signal_pending());
        const int waits = fake_time::waits();
        main_loop(socket);
        EXPECT_EQ(fake_time::waits(), waits);
        EXPECT_EQ(fake_time::now(), 1031.0 + c.after);
    }
}

// A reload between passes counts at once: the round that its shorter period
// makes due runs at the start of the next pass, not at the old period's end.
TEST_F(MainLoop, AReloadCountsForTheNextPass) {
    ASSERT_TRUE(install_signal_handlers());
    edit_settings().cpu_check_enabled = true;
    system_paths.proc_stat = dir.write("stat", "cpu 1 0 0 100 0 0 0 0 0 0\n");
    fake_time::signal_at(1005.5, SIGHUP);
    int reloads = 0;
    main_loop(socket, [&] {
        ++reloads;
        edit_settings().busy_check_period = 3;
        fake_time::signal_at(1005.75, SIGTERM);
    });
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(fake_time::now(), 1005.75);
    EXPECT_TRUE(registered<CpuCheck>().report.reported) << "the round ran after the reload";
}

TEST_F(MainLoop, BusyChecksRunOnlyAfterMoreThanThePeriod) {
    edit_settings().busy_check_period = 10;
    fake_time::set(1010.0);
    state.loop_time = get_time();
    run_loop_pass(state, socket);  // a pass that begins exactly ten seconds in
    EXPECT_EQ(timespec_to_double(state.last_busy_check), 1000.0);
    // The cycle runs at the start of the next pass, before its wait moves the clock.
    const double next = fake_time::now();
    run_loop_pass(state, socket);
    EXPECT_EQ(timespec_to_double(state.last_busy_check), next);
    EXPECT_EQ(state.idle_timer.reason, REASON_PROGRAM_START);  // all checks off
}

TEST_F(MainLoop, ZeroPeriodRunsTheChecksOnEveryPass) {
    edit_settings().busy_check_period = 0;
    edit_settings().cpu_check_enabled = true;
    system_paths.proc_stat = dir.write("stat", "cpu 1 0 0 100 0 0 0 0 0 0\n");
    run_loop_pass(state, socket);
    EXPECT_EQ(timespec_to_double(state.last_busy_check), 1000.0);  // no time had passed yet
    run_loop_pass(state, socket);  // a wait of a second, the shortest
    EXPECT_EQ(timespec_to_double(state.last_busy_check), 1001.0);
}

TEST_F(MainLoop, StatusLineOnlyAfterMoreThanThirtySeconds) {
    edit_settings().verbose_logging_enabled = true;
    pass_ended_by_a_frame_at(1030.0);  // exactly thirty seconds in
    ASSERT_EQ(fake_time::now(), 1030.0);
    EXPECT_EQ(count("Idle timer"), 0);
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::now(), 1031.0);
    EXPECT_EQ(count("] Idle timer 0.5 / 15 min, last reset for program start\n"), 1);
    run_loop_pass(state, socket);  // the next wait lasts until the next line is due
    EXPECT_EQ(fake_time::now(), 1031.0 + status_line_seconds + due_margin_seconds);
    EXPECT_EQ(count("Idle timer"), 2);
    EXPECT_EQ(count("] Idle timer 1.0 / 15 min, last reset for program start\n"), 1);
}

TEST_F(MainLoop, NoStatusLineWithoutVerboseLogging) {
    run_until(1100.0);
    EXPECT_EQ(log.str(), "");
}

// The metrics file keeps the status line's timing, verbose log or not.
TEST_F(MainLoop, MetricsEveryThirtySecondsWithoutVerboseLogging) {
    edit_settings().metrics_filename = dir.file("idlewarden.prom");
    run_loop_pass(state, socket);  // the wait lasts until the first line is due
    const std::string text = read_text(edit_settings().metrics_filename);
    EXPECT_NE(text.find("\nidlewarden_idle_seconds 30.001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nidlewarden_resets_total{reason=\"program_start\"} 1\n"),
              std::string::npos)
        << text;
    run_loop_pass(state, socket);
    EXPECT_NE(
        read_text(edit_settings().metrics_filename).find("\nidlewarden_idle_seconds 60.002\n"),
        std::string::npos);
    EXPECT_EQ(log.str(), "");
}

// The frames that queue during the pause after an important one are judged
// without pausing again; one restart at the end of the pause covers the
// important ones among them, so a burst holds the timer only as long as it lasts.
TEST_F(MainLoop, FramesQueuedDuringThePauseAreJudgedWithoutPausing) {
    edit_settings().ports = {22};
    socket.read_seconds = 0.0;
    fake_time::set(1020.0);
    state.loop_time = get_time();
    for (unsigned short port = 1000; port < 1500; ++port) {
        socket.push_frame(ipv4_frame(17, {10, 0, 0, 7}, port, 22));
    }
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::pauses(), 1);
    EXPECT_EQ(socket.reads, 500);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1021.0) << "restarted at the end of the pause";
    EXPECT_EQ(state.idle_timer.frame.src_port, 1499) << "the last important frame shows";
    EXPECT_EQ(state.idle_timer.counts[REASON_IMPORTANT_TRAFFIC], 2u);
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::pauses(), 1);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1021.0);

    // Only unimportant frames queued behind it: the timer stays where the
    // important frame put it.
    socket.push_frame(ipv4_frame(17, {10, 0, 0, 8}, 999, 22));
    socket.push_frame(ipv4_frame(17, {10, 0, 0, 9}, 999, 23));
    socket.push_frame(ipv4_frame(1, {10, 0, 0, 9}, 999, 22));
    const double frame_time = fake_time::now();
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::pauses(), 2);
    EXPECT_EQ(socket.reads, 503);
    EXPECT_EQ(timespec_to_double(state.idle_timer), frame_time);
    EXPECT_EQ(ip_address_to_string(state.idle_timer.frame.src_ip), "10.0.0.8");
}

// Under a flood of important frames the queue never runs dry: reading it has
// a budget, and the loop goes on.
TEST_F(MainLoop, ReadingTheQueueHasABudget) {
    class SlowReads : public FakeSocket {
      public:
        int read(char* buffer, unsigned int size) override {
            fake_time::advance(0.01);
            return FakeSocket::read(buffer, size);
        }
    } slow;
    edit_settings().ports = {22};
    slow.read_seconds = 0.0;
    for (int i = 0; i < 500; ++i) {
        slow.push_frame(ipv4_frame(17, {10, 0, 0, 7}, 999, 22));
    }
    run_loop_pass(state, slow);
    EXPECT_EQ(fake_time::pauses(), 1);
    EXPECT_GE(slow.reads, 10);
    EXPECT_LE(slow.reads, 12) << "0.1 s of reads at 0.01 s each, and the first frame";
    run_loop_pass(state, slow);
    EXPECT_EQ(fake_time::pauses(), 2);
}

// Every pass asks the socket about its interface, with the error of a failed
// read; what it finds is logged, the loss as a warning.
TEST_F(MainLoop, SaysWhenTheCaptureInterfaceWentAwayAndWhenItIsBack) {
    edit_settings().interface_name = "eth1";
    log_startup_warnings();  // after start-up: warnings go to the log
    socket.push_result(-1, ENETDOWN);
    socket.interface_events = {InterfaceEvent::lost, InterfaceEvent::none, InterfaceEvent::back};
    for (int pass = 0; pass < 4; ++pass) {
        run_loop_pass(state, socket);
    }
    EXPECT_EQ(socket.interface_errors, (std::vector<int>{ENETDOWN, 0, 0, 0}));
    EXPECT_EQ(count("] WARNING - Interface eth1 went away, traffic on it is not watched\n"), 1);
    EXPECT_EQ(count("] Interface eth1 is back, watching it again\n"), 1);
    EXPECT_LT(log.str().find("went away"), log.str().find("is back"));
}

TEST_F(MainLoop, ImportantFrameResetsTheTimerAndShowsInTheStatusLine) {
    edit_settings().verbose_logging_enabled = true;
    edit_settings().ports = {22};
    fake_time::set(1020.0);
    state.loop_time = get_time();
    socket.push_frame(ipv4_frame(17, {10, 0, 0, 7}, 999, 22));
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::pauses(), 1);
    EXPECT_EQ(timespec_to_double(state.idle_timer), 1021.0);
    EXPECT_EQ(count("Idle timer"), 0);
    run_loop_pass(state, socket);
    // The status line was due at the frame's pass; the next one is 30 s after
    // it: 10 seconds since the frame (1021 -> 1022 after the pause and the read,
    // then 1022 -> 1052.001).
    EXPECT_NE(log.str().find("] Idle timer 0.2 / 15 min, last reset for important network traffic "
                             "(src ip 10.0.0.7, src port 999, dst port 22)\n"),
              std::string::npos)
        << log.str();
}

TEST_F(MainLoop, FailedReadsArePacedAndQuietReadsAreNot) {
    socket.read_seconds = 0.0;
    socket.push_result(-1);
    socket.push_result(0);
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::pauses(), 1);
    // The pause makes up a second, not the whole wait: the pass goes on to
    // ask whether the interface went away.
    EXPECT_EQ(fake_time::now(), 1001.0);
    run_loop_pass(state, socket);
    EXPECT_EQ(fake_time::pauses(), 1);
}

// Every source busy; the enabled checks run in the order user, CPU, disk,
// network, so the last enabled one's reason stands.
TEST_F(MainLoop, ChecksRunInOrderAndTheLastReasonStands) {
    dir.write("who", "#!/bin/sh\necho 'alice pts/0'\n");
    chmod(dir.file("who").c_str(), 0755);
    const std::string old_path = getenv("PATH");
    setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
    system_paths.proc_stat = dir.write("stat", "cpu  50 0 0 50 0 0 0 0 0 0\n");
    system_paths.diskstats =
        dir.write("diskstats", "   8       0 sda 1 0 8 0 1 0 8 0 0 5000 5000 0 0\n");
    system_paths.net_dev =
        dir.write("dev", "h1\nh2\n  eth0: 1000000000 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    edit_settings().busy_check_period = 10;
    struct Case {
        bool user, cpu, disk, net;
        int32_t reason;
    };
    const Case cases[] = {
        {true, false, false, false, REASON_USER_LOGGED_ON},
        {true, true, false, false, REASON_CPU_USAGE},
        {true, true, true, false, REASON_DISK_BANDWIDTH},
        {true, true, true, true, REASON_NET_BANDWIDTH},
        {false, true, false, true, REASON_NET_BANDWIDTH},
        {true, false, true, false, REASON_DISK_BANDWIDTH},
        {false, false, false, false, REASON_PROGRAM_START},
    };
    for (const Case& c : cases) {
        edit_settings().user_check_enabled = c.user;
        edit_settings().cpu_check_enabled = c.cpu;
        edit_settings().disk_check_enabled = c.disk;
        edit_settings().net_check_enabled = c.net;
        state.idle_timer.reason = REASON_PROGRAM_START;
        reset_cpu_monitor();
        registered<CpuCheck>().state.has_sample = true;  // from the round before, at 0 and 0
        edit_settings().disks = {"sda"};
        disk_samples() = {{"sda", Disk{0, true, make_timespec(2000.0)}}};
        edit_settings().interfaces = {"eth0"};
        interface_samples() = {{"eth0", Interface{0, 0, true, make_timespec(2000.0)}}};
        fake_time::set(2000.0);
        start_loop(state);
        fake_time::set(2011.0);
        state.loop_time = make_timespec(2011.0);  // no clock jump
        run_loop_pass(state, socket);
        EXPECT_EQ(state.idle_timer.reason, c.reason) << c.user << c.cpu << c.disk << c.net;
        const bool any = c.user || c.cpu || c.disk || c.net;
        EXPECT_EQ(timespec_to_double(state.idle_timer), any ? 2011.0 : 2000.0);
    }
    setenv("PATH", old_path.c_str(), 1);
}

TEST(StatusLine, TextForEveryReason) {
    LoopState state;
    state.idle_timer.frame.src_ip = ipv4_address({10, 0, 0, 7});
    registered<ConnectionCheck>().state.last_open_connection.peer.is_ipv6 = true;
    registered<ConnectionCheck>().state.last_open_connection.peer.bytes[15] = 1;
    registered<ConnectionCheck>().state.last_open_connection.peer_port = 51000;
    registered<ConnectionCheck>().state.last_open_connection.local_port = 22;
    registered<InhibitorCheck>().state.last_inhibitor.who = "rsync";
    registered<InhibitorCheck>().state.last_inhibitor.why = "backup";
    registered<HoldCheck>().state.last_hold = "nightly\x1b[2Jbackup";
    state.idle_timer.frame.src_port = 999;
    state.idle_timer.frame.dst_port = 22;
    const std::pair<int32_t, const char*> cases[] = {
        {0, "important network traffic (src ip 10.0.0.7, src port 999, dst port 22)"},
        {1, "network interface bandwidth threshold exceeded"},
        {2, "disk bandwidth threshold exceeded"},
        {3, "CPU usage threshold exceeded"},
        {4, "user logged on"},
        {5, "idle timer expiration"},
        {6, "program start"},
        {7, "open connection (src ip ::1, src port 51000, dst port 22)"},
        {8, "sleep inhibited by rsync (backup)"},
        {9, "hold nightly\\x1b[2Jbackup"},
        {11, "sleep refused (nothing could wake this machine)"},
        {12, "systemd job backup.service"},
        {13, "an unknown reason"},
        {-1, "an unknown reason"},
    };
    for (const auto& [reason, text] : cases) {
        state.idle_timer.reason = reason;
        // The reasons that no check gives keep their details in the timer.
        state.idle_timer.details = reason == REASON_SLEEP_REFUSED
                                       ? "nothing could wake this machine"
                                   : reason == REASON_SYSTEMD_JOB ? "backup.service"
                                                                  : "";
        EXPECT_EQ(status_line(750.0, state),
                  std::string("Idle timer 12.5 / 15 min, last reset for ") + text);
    }
    state.idle_timer.frame.src_ip = ipv4_address({255, 255, 255, 255});
    state.idle_timer.reason = 0;
    edit_settings().idle_timeout = 4294967295u;
    EXPECT_EQ(status_line(0.0, state),
              "Idle timer 0.0 / 4294967295 min, last reset for important network traffic (src ip "
              "255.255.255.255, src port 999, dst port 22)");
}

}  // namespace

// Under the journal the events of the loop go to it as well; the status line
// stays in the log, as the service manager shows it through STATUS=.
TEST_F(MainLoop, StatusLineStaysOutOfTheJournal) {
    ASSERT_TRUE(install_signal_handlers());
    std::ostringstream journal;
    logfile.journalCopy = &journal;
    edit_settings().verbose_logging_enabled = true;
    fake_time::signal_at(1030.5, SIGUSR1);
    run_until(1030.0);
    run_loop_pass(state, socket);
    EXPECT_EQ(count("] Idle timer 0.5 / 15 min, last reset for program start\n"), 1);
    EXPECT_EQ(journal.str(), "<6>Closing log file\n");
}
