#include "checks/inhibitor_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/signals.h"
#include "base/warnings.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "daemon/main_loop.h"
#include "fakes.h"
#include "fixtures.h"
#include "sleep/sleep_states.h"

namespace {

Inhibitor lock(std::string what, std::string mode, std::string who = "backup",
               std::string why = "nightly run") {
    return {std::move(what), std::move(who), std::move(why), std::move(mode), 0, 42};
}

TEST(InhibitorRule, WhatListsAndModes) {
    const std::pair<Inhibitor, bool> cases[] = {
        {lock("sleep", "block"), true},
        {lock("idle", "block"), true},
        {lock("shutdown:sleep", "block"), true},
        {lock("sleep:shutdown", "block"), true},
        {lock("shutdown:idle:handle-lid-switch", "block"), true},
        {lock("sleep", "delay"), false},
        {lock("idle", "delay"), false},
        {lock("shutdown", "block"), false},
        {lock("handle-power-key:handle-suspend-key", "block"), false},
        {lock("", "block"), false},
        {lock("sleepy", "block"), false},
        {lock("nosleep:idleness", "block"), false},
        {lock("Sleep", "block"), false},
        {lock("sleep ", "block"), false},
        {lock("sleep", "Block"), false},
        {lock("sleep", "block-weak"), false},
        {lock(":sleep:", "block"), true},
        {lock("::", "block"), false},
    };
    for (const auto& [inhibitor, blocks] : cases) {
        EXPECT_EQ(blocks_sleep(inhibitor), blocks) << inhibitor.what << " / " << inhibitor.mode;
    }
}

TEST(InhibitorRule, FirstBlockerOfTheList) {
    const std::vector<Inhibitor> list = {
        lock("sleep", "delay", "NetworkManager"),
        lock("shutdown", "block", "upgrade"),
        lock("idle:sleep", "block", "rsync", "backup of /home"),
        lock("sleep", "block", "make"),
    };
    const Inhibitor* first = first_sleep_blocker(list);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->who, "rsync");
    EXPECT_EQ(sleep_inhibited_text(*first), "sleep inhibited by rsync (backup of /home)");
    EXPECT_EQ(first_sleep_blocker({list[0], list[1]}), nullptr);
    EXPECT_EQ(first_sleep_blocker({}), nullptr);
}

TEST(InhibitorRule, BusTextInALogLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"rsync", "rsync"},
        {"", ""},
        {"two\nlines", "two\\x0alines"},
        {"tab\there\r\x7f", "tab\\x09here\\x0d\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // The C1 controls, in their UTF-8 form; the characters around them stay.
        {"a\xc2\x9b"
         "31mb",
         "a\\xc2\\x9b31mb"},
        {"\xc2\x80\xc2\x9f\xc2\xa0\xc2\xa9", "\\xc2\\x80\\xc2\\x9f\xc2\xa0\xc2\xa9"},
        // A line separator and bidirectional overrides, which can make a log
        // line read otherwise than it is written.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xaegnp.exe\xe2\x81\xa6",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaegnp.exe\\xe2\\x81\\xa6"},
        {std::string(max_shown_bus_text, 'a'), std::string(max_shown_bus_text, 'a')},
        {std::string(max_shown_bus_text + 1, 'a'), std::string(max_shown_bus_text, 'a') + "..."},
        // A two-byte character across the limit is dropped whole.
        {std::string(max_shown_bus_text - 1, 'a') + "\xc3\xa9",
         std::string(max_shown_bus_text - 1, 'a') + "..."},
        {std::string(max_shown_bus_text - 2, 'a') + "\xc3\xa9" + "b",
         std::string(max_shown_bus_text - 2, 'a') + "\xc3\xa9..."},
        // A control character before bytes that run across the limit goes whole,
        // never half of its escape.
        {std::string(max_shown_bus_text - 2, 'a') + "\x01\xa9\xa9",
         std::string(max_shown_bus_text - 2, 'a') + "..."},
        {std::string(max_shown_bus_text - 1, 'a') + "\x01"
                                                    "b",
         std::string(max_shown_bus_text - 1, 'a') + "\\x01..."},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(shown_bus_text(text), shown);
    }
}

class InhibitorCheck : public testing::Test {
  protected:
    void SetUp() override {
        inhibitor_source = &fake;
        fake_time::install(1000.0);
        logfile.stream = &log;
        log_startup_warnings();
    }
    int count(const std::string& text) const { return occurrences(log.str(), text); }
    FakeInhibitors fake;
    std::ostringstream log;
    IdleTimer idle_since = idle_timer_at(10.0);
};

TEST_F(InhibitorCheck, BlockingLockResetsTheTimer) {
    fake.list = {lock("sleep", "delay", "nm"), lock("sleep", "block", "make", "building")};
    fake_time::set(1500.0);
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1500.0);
    EXPECT_EQ(idle_since.reason, REASON_SLEEP_INHIBITED);
    EXPECT_EQ(sleep_inhibited_text(registered<::InhibitorCheck>().state.last_inhibitor),
              "sleep inhibited by make (building)");

    fake.list = {lock("shutdown", "block")};
    idle_since.since = make_timespec(10.0);
    idle_since.reason = REASON_CPU_USAGE;
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(idle_since.reason, REASON_CPU_USAGE);
    EXPECT_EQ(log.str(), "");
}

// An answer that rode along with another check's questions stands in for the
// round's question once, and only while it is fresh; a failed one is a failure.
TEST_F(InhibitorCheck, AnswerAlongIsTakenOnceWhileFresh) {
    fake.list = {lock("sleep", "block", "make", "building")};
    inhibitor_round_question();
    note_inhibitor_answer(0);  // no inhibitor, as logind answered along
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(fake.questions, 0);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    run_round(registered<::InhibitorCheck>(), idle_since);  // taken already: asked anew
    EXPECT_EQ(fake.questions, 1);
    EXPECT_EQ(idle_since.reason, REASON_SLEEP_INHIBITED);

    inhibitor_round_question();
    note_inhibitor_answer(0);
    fake_time::advance(inhibitor_answer_fresh_seconds + 0.5);
    run_round(registered<::InhibitorCheck>(), idle_since);  // too old: asked anew
    EXPECT_EQ(fake.questions, 2);

    inhibitor_round_question();
    note_inhibitor_answer(-EACCES);
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(fake.questions, 2);
    EXPECT_EQ(count("] WARNING - Cannot ask logind for sleep inhibitors: Permission denied\n"), 1);

    // The look before a sleep always asks.
    edit_settings().inhibitor_check_enabled = true;
    inhibitor_round_question();
    note_inhibitor_answer(0);
    EXPECT_TRUE(run_last_look(registered<::InhibitorCheck>(), idle_since));
    EXPECT_EQ(fake.questions, 3);
}

TEST_F(InhibitorCheck, WarnsOnceAndSaysWhenItWorksAgain) {
    fake.error = EHOSTUNREACH;
    run_round(registered<::InhibitorCheck>(), idle_since);
    run_round(registered<::InhibitorCheck>(), idle_since);
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(fake.questions, 3) << "asked again every round";
    EXPECT_EQ(count("] WARNING - Cannot ask logind for sleep inhibitors: No route to host\n"), 1);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);

    fake.error = 0;
    run_round(registered<::InhibitorCheck>(), idle_since);
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(count("] Asking logind for sleep inhibitors again\n"), 1);

    fake.error = ETIMEDOUT;
    run_round(registered<::InhibitorCheck>(), idle_since);
    EXPECT_EQ(count("WARNING - Cannot ask logind for sleep inhibitors: "), 2);
    EXPECT_EQ(count("Connection timed out"), 1);
}

TEST_F(InhibitorCheck, LastLookBeforeSleeping) {
    edit_settings().inhibitor_check_enabled = true;
    EXPECT_FALSE(run_last_look(registered<::InhibitorCheck>(), idle_since));
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);

    fake.list = {lock("idle", "block", "vlc", "playing\nvideo")};
    fake_time::set(2000.0);
    EXPECT_TRUE(run_last_look(registered<::InhibitorCheck>(), idle_since));
    EXPECT_EQ(timespec_to_double(idle_since), 2000.0);
    EXPECT_EQ(idle_since.reason, REASON_SLEEP_INHIBITED);
    EXPECT_EQ(count("] Sleep inhibited by vlc (playing\\x0avideo), not sleeping\n"), 1);

    // An unreachable logind does not keep the machine awake.
    fake.error = ECONNREFUSED;
    EXPECT_FALSE(run_last_look(registered<::InhibitorCheck>(), idle_since));

    edit_settings().inhibitor_check_enabled = false;
    fake.error = 0;
    const int asked = fake.questions;
    EXPECT_FALSE(run_last_look(registered<::InhibitorCheck>(), idle_since));
    EXPECT_EQ(fake.questions, asked) << "nobody asks while the check is off";
}

// A lock taken since the last round keeps the machine awake at the timer's end:
// nothing is written, and the status line tells why.
TEST_F(InhibitorCheck, SuspendSequenceStaysAwake) {
    TempDir dir;
    system_paths.power_state = dir.write("state", "freeze mem");
    supported_sleep_states = {"freeze", "mem"};
    edit_settings().sleep_state_inuse = 1;
    edit_settings().inhibitor_check_enabled = true;
    fake.list = {lock("sleep", "block", "apt", "upgrading packages")};
    FakeSocket socket;
    fake_time::set(3000.0);
    suspend_sequence(idle_since, socket, "program start");
    EXPECT_EQ(read_text(system_paths.power_state), "freeze mem");
    EXPECT_EQ(count("] Sleep inhibited by apt (upgrading packages), not sleeping\n"), 1);
    EXPECT_EQ(count("Timer expired"), 0);
    EXPECT_EQ(timespec_to_double(idle_since), 3000.0);
    EXPECT_EQ(socket.clears, 0);
    LoopState state;
    state.idle_timer = idle_since;
    EXPECT_EQ(
        status_line(0.0, state),
        "Idle timer 0.0 / 15 min, last reset for sleep inhibited by apt (upgrading packages)");

    fake.list = {lock("sleep", "delay", "apt", "upgrading packages")};
    suspend_sequence(idle_since, socket, "program start");
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
    EXPECT_EQ(count("] Timer expired, sleeping (mem)\n"), 1);
}

// The last look comes before the dry run and before the wake alarm: a lock
// leaves neither the dry-run line nor an alarm behind.
TEST_F(InhibitorCheck, LastLookBeforeTheDryRunAndTheAlarm) {
    TempDir dir;
    ScopedTimeZone zone("UTC0");
    system_paths.power_state = dir.write("state", "freeze mem");
    system_paths.rtc_wakealarm = dir.write("wakealarm", "untouched");
    supported_sleep_states = {"freeze", "mem"};
    edit_settings().sleep_state_inuse = 1;
    edit_settings().inhibitor_check_enabled = true;
    fake.list = {lock("sleep", "block", "apt", "upgrading packages")};
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "wake alarm");
        log.str("");
        edit_settings().dry_run = dry;
        edit_settings().wake_times = {{3, 0}};
        FakeSocket socket;
        EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));
        EXPECT_EQ(count("] Sleep inhibited by apt (upgrading packages), not sleeping\n"), 1);
        EXPECT_EQ(count("\n"), 1) << "no other line: " << log.str();
        EXPECT_EQ(read_text(system_paths.rtc_wakealarm), "untouched");
        EXPECT_EQ(read_text(system_paths.power_state), "freeze mem");
    }
}

// The check is one of the round's: due with the others, and its reason stands
// when it is the last to find activity.
TEST_F(InhibitorCheck, RunsInTheRound) {
    edit_settings().inhibitor_check_enabled = true;
    fake.list = {lock("sleep", "block", "make", "building")};
    FakeSocket socket;
    LoopState state;
    start_loop(state);
    fake_time::advance(10.0);
    run_loop_pass(state, socket);
    EXPECT_EQ(fake.questions, 0) << "exactly the period: not due yet";
    fake_time::advance(0.5);
    const double round_start = fake_time::now();  // the pass's frame wait took its second
    run_loop_pass(state, socket);
    EXPECT_EQ(fake.questions, 1);
    EXPECT_EQ(state.idle_timer.reason, REASON_SLEEP_INHIBITED);
    EXPECT_EQ(timespec_to_double(state.idle_timer), round_start);
}

// After the network check in the round: when both find activity, the
// inhibitor's reason stands; when only the network is busy, the network's.
TEST_F(InhibitorCheck, ComesAfterTheNetworkCheck) {
    TempDir dir;
    system_paths.net_dev =
        dir.write("dev", "h1\nh2\n  eth0: 1000000000 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    edit_settings().net_check_enabled = edit_settings().inhibitor_check_enabled = true;
    FakeSocket socket;
    LoopState state;
    for (const bool inhibited : {true, false}) {
        fake.list = {lock("sleep", inhibited ? "block" : "delay")};
        edit_settings().interfaces = {"eth0"};
        interface_samples() = {{"eth0", Interface{0, 0, true, make_timespec(fake_time::now())}}};
        start_loop(state);
        fake_time::advance(11.0);
        state.loop_time = make_timespec(fake_time::now());  // no clock jump
        run_loop_pass(state, socket);
        EXPECT_EQ(state.idle_timer.reason,
                  inhibited ? REASON_SLEEP_INHIBITED : REASON_NET_BANDWIDTH);
    }
}

double seconds_since(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The real client on a bus that is not there: a failure, at once.
TEST(InhibitorBus, MissingBusFailsAtOnce) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/idlewarden-test/bus", 1);
    std::vector<Inhibitor> list = {lock("sleep", "block")};
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(system_bus_inhibitors().list_inhibitors(list, error));
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_NE(error, 0);
    EXPECT_TRUE(list.empty());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Listens on a Unix socket at `path` that takes connections and never answers,
// and points the system bus address at it.
void listen_as_silent_bus(const std::string& path, int& listener) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
}

// A bus that takes the connection and never says a word: the one deadline
// covers the handshake too, so the question ends after a second of the
// daemon's clock, the real one or the tests' fake one going ten times fast.
TEST(InhibitorBus, SilentBusTimesOut) {
    if (!have_dbus_support) {
        GTEST_SKIP() << "built without D-Bus support";
    }
    const double limit = inhibitor_call_timeout_ms / 1000.0;
    for (const double speed : {1.0, 10.0}) {
        SCOPED_TRACE(speed);
        if (speed > 1.0) {
            fake_time::install(1000.0);
            fake_time::scale_real_waits(speed);
        }
        TempDir dir;
        int listener = -1;
        ASSERT_NO_FATAL_FAILURE(listen_as_silent_bus(dir.file("bus"), listener));
        std::vector<Inhibitor> list;
        int error = 0;
        const timespec begun = get_time();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(system_bus_inhibitors().list_inhibitors(list, error));
        const double took = seconds_since(start);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_GE(seconds_between(get_time(), begun), limit - 0.05);
        EXPECT_GE(took, limit / speed - 0.05);
        EXPECT_LT(took, limit / speed + 0.5);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        close(listener);
    }
}

// SIGTERM while the question waits on a silent bus ends the question then, with
// EINTR and the signal left pending for the loop to act on, not when the
// question gives up a second later.
TEST(InhibitorBusDeathTest, SignalDuringTheWaitIsHandledAtOnce) {
    if (!have_dbus_support) {
        GTEST_SKIP() << "built without D-Bus support";
    }
    TempDir dir;
    int listener = -1;
    ASSERT_NO_FATAL_FAILURE(listen_as_silent_bus(dir.file("bus"), listener));
    auto ask_with_sigterm_after_200ms = [] {
        install_signal_handlers();
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGTERM;
        timer_t timer{};
        const itimerspec when{{0, 0}, {0, 200 * 1000 * 1000}};
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
            timer_settime(timer, 0, &when, nullptr) != 0) {
            _exit(4);
        }
        std::vector<Inhibitor> list;
        int error = 0;
        const bool answered = system_bus_inhibitors().list_inhibitors(list, error);
        _exit(!answered && error == EINTR && signal_pending() ? 0 : 2);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(ask_with_sigterm_after_200ms(), testing::ExitedWithCode(0), "");
    EXPECT_LT(seconds_since(start), inhibitor_call_timeout_ms / 1000.0);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    close(listener);
}

}  // namespace
