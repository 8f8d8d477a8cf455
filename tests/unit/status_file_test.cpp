#include "report/status_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/time_text.h"
#include "checks/check_reports.h"
#include "checks/connection_check.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/reasons.h"
#include "checks/stay_awake.h"
#include "cli/status_command.h"
#include "config/settings.h"
#include "daemon/main_loop.h"
#include "fixtures.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_loop_guard.h"
#include "sleep/wake_on_lan.h"
#include "sleep/wake_timers.h"
#include "traffic/recent_peers.h"

namespace {

using nlohmann::json;

// Wed Dec 23 2026 01:00:00 UTC.
constexpr double noon = 1797987600.0;
int fixed_wall_clock(timeval* now) {
    now->tv_sec = static_cast<time_t>(noon);
    now->tv_usec = 0;
    return 0;
}

class StatusFile : public testing::Test {
  protected:
    void SetUp() override {
        restore_globals();
        logfile.stream = &log;
        fake_time::install(1000.0);
        wall_clock_source = fixed_wall_clock;
        supported_sleep_states = {"freeze", "mem"};
        edit_settings().sleep_state_inuse = 1;
        edit_settings().idle_timeout = 30;
        start_loop(state);
        note_reset(reset_view(state));
    }
    void TearDown() override { restore_globals(); }

    // The file's text, parsed as a reader would; fails the test when it is
    // no JSON.
    json document(double idle_seconds) {
        const std::string text = status_text(idle_seconds, noon);
        const json parsed = json::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }
    std::string report(double idle_seconds, const std::string& ssh = "") {
        std::string error;
        const std::string out = status_report(status_text(idle_seconds, noon), noon, ssh, error);
        EXPECT_EQ(error, "");
        return out;
    }
    // Resets the timer `seconds` before now with `reason`, as a check does.
    void reset_by(ResetReason reason, double seconds_ago) {
        fake_time::advance(-seconds_ago);
        reset_idle_timer(state.idle_timer, reason);
        fake_time::advance(seconds_ago);
        note_reset(reset_view(state));
    }
    std::ostringstream log;
    LoopState state;
    ScopedTimeZone zone{"UTC0"};
};

// The state right after the start: no check is on, nothing has slept and no wake-up is planned.
// Lists and objects without content are written as empty, while single facts that do not exist yet
// are null.
TEST_F(StatusFile, WhileWatching) {
    const json doc = document(723.0);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["daemon"]["pid"], getpid());
    EXPECT_EQ(doc["daemon"]["started"], noon);
    EXPECT_EQ(doc["daemon"]["settings"]["idle_timeout_seconds"], 1800.0);
    EXPECT_EQ(doc["daemon"]["settings"]["sleep_state"], "mem");
    EXPECT_EQ(doc["daemon"]["settings"]["dry_run"], false);
    EXPECT_EQ(doc["daemon"]["settings"]["watches"], json::array({"traffic"}));
    EXPECT_EQ(doc["idle"]["seconds"], 723.0);
    // 1800 - 723 = 1077 s remain, which is 17 min 57 s. The readable answer cuts this to 01:17 and
    // does not round it up.
    EXPECT_EQ(doc["idle"]["sleeps_at"], noon + 1800.0 - 723.0);
    EXPECT_EQ(doc["last_reset"]["reason"], "program_start");
    EXPECT_EQ(doc["last_reset"]["text"], "program start");
    EXPECT_EQ(doc["checks"], json::object());
    EXPECT_EQ(doc["recent_traffic"], json::array());
    EXPECT_TRUE(doc["next_wake"].is_null());
    EXPECT_TRUE(doc["last_sleep"].is_null());
    EXPECT_EQ(report(723.0),
              "Awake: idle 12 min 3 s of 30 min; sleeps at 01:17 unless something happens.\n"
              "Last activity 01:00:00: program start.\n"
              "No sleep since the start at 01:00.\n");
}

// Each reason that resets the timer, with its details in the file and in
// the answer of --status.
TEST_F(StatusFile, EachResetReason) {
    struct ReasonCase {
        const char* name;
        std::function<void()> arrange;
        ResetReason reason;
        json details;
        std::string activity;  // the --status line after the time
    };
    const ReasonCase cases[] = {
        {"important traffic",
         [&] {
             state.idle_timer.frame.src_ip = ipv4_address({192, 168, 1, 20});
             state.idle_timer.frame.src_port = 51514;
             state.idle_timer.frame.dst_port = 445;
         },
         REASON_IMPORTANT_TRAFFIC,
         {{"source", "192.168.1.20"}, {"source_port", 51514}, {"port", 445}},
         "important traffic 192.168.1.20:51514 -> :445."},
        {"open connection",
         [] {
             registered<ConnectionCheck>().state.last_open_connection = {
                 ipv4_address({10, 0, 0, 5}), 40000, 22};
         },
         REASON_OPEN_CONNECTION,
         {{"peer", "10.0.0.5"}, {"peer_port", 40000}, {"local_port", 22}},
         "open connection 10.0.0.5:40000 -> :22."},
        {"silent connection",
         [] {
             registered<ConnectionCheck>().state.last_open_connection = {
                 ipv4_address({10, 0, 0, 6}), 40001, 22, 4500};
         },
         REASON_OPEN_CONNECTION,
         {{"peer", "10.0.0.6"}, {"peer_port", 40001}, {"local_port", 22}, {"silent_seconds", 4}},
         "open connection 10.0.0.6:40001 -> :22."},
        {"hold",
         [] {
             edit_settings().hold_dir = "/run/idlewarden/hold";
             registered<HoldCheck>().state.last_hold = "backup";
         },
         REASON_HOLD,
         {{"hold", "backup"}, {"directory", "/run/idlewarden/hold"}},
         "hold backup."},
        {"inhibitor",
         [] {
             registered<InhibitorCheck>().state.last_inhibitor = {"sleep", "apt", "upgrading",
                                                                  "block", 0,     1};
         },
         REASON_SLEEP_INHIBITED,
         {{"who", "apt"}, {"why", "upgrading"}},
         "sleep inhibited by apt (upgrading)."},
        {"users",
         [] {
             begin_check("user");
             check_value("user", "", 2);
             end_check("user", true, noon);
         },
         REASON_USER_LOGGED_ON,
         {{"users", 2.0}},
         "2 users logged on."},
        {"CPU",
         [] {
             edit_settings().cpu_check_enabled = true;
             begin_check("cpu");
             check_value("cpu", "", 35.5);
             end_check("cpu", true, noon);
         },
         REASON_CPU_USAGE,
         {{"values", {{"value", 35.5}}}, {"threshold", 5}, {"unit", "%"}},
         "CPU usage threshold exceeded: 35.5 % against 5 %."},
        {"disk",
         [] {
             begin_check("disk");
             check_value("disk", "sda", 40.0);
             check_value("disk", "sdb", 0.0);
             check_culprit("disk", "sda");
             end_check("disk", true, noon);
         },
         REASON_DISK_BANDWIDTH,
         {{"values", {{"sda", 40.0}, {"sdb", 0.0}}},
          {"threshold", 5},
          {"unit", "% of the period doing I/O"},
          {"culprit", "sda"}},
         "disk bandwidth threshold exceeded: sda 40 % of the period doing I/O, sdb 0 % of the "
         "period doing I/O against 5 % of the period doing I/O."},
        {"network",
         [] {
             begin_check("net");
             check_value("net", "eth0", 2500000.0);
             check_culprit("net", "eth0");
             end_check("net", true, noon);
         },
         REASON_NET_BANDWIDTH,
         {{"values", {{"eth0", 2500000.0}}},
          {"threshold", 1000000},
          {"unit", "bytes/s"},
          {"culprit", "eth0"}},
         "network interface bandwidth threshold exceeded: eth0 2500000 bytes/s against 1000000 "
         "bytes/s."},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_time::advance(100.0);  // a reset of its own, at a moment of its own
        c.arrange();
        reset_by(c.reason, 65.0);
        const json doc = document(65.0);
        EXPECT_EQ(doc["last_reset"]["code"], c.reason);
        EXPECT_EQ(doc["last_reset"]["text"], last_reset_text(state));
        EXPECT_EQ(doc["last_reset"]["at"], noon - 65.0);
        EXPECT_EQ(doc["last_reset"]["details"], c.details);
        const std::string out = report(65.0);
        EXPECT_NE(out.find("\nLast activity 00:58:55: " + c.activity + "\n"), std::string::npos)
            << out;
    }
}

// Traffic or a connection from the caller's own SSH connection, its address
// and its port, is named so; another session from the same host is not.
TEST_F(StatusFile, ThisSshSession) {
    state.idle_timer.frame.src_ip = ipv4_address({192, 168, 1, 20});
    state.idle_timer.frame.src_port = 51514;
    state.idle_timer.frame.dst_port = 22;
    reset_by(REASON_IMPORTANT_TRAFFIC, 3.0);
    EXPECT_NE(report(3.0, "192.168.1.20 51514 192.168.1.2 22")
                  .find(": important traffic 192.168.1.20:51514 -> :22 (that is this SSH "
                        "session).\n"),
              std::string::npos);
    for (const char* other :
         {"192.168.1.21 51514 192.168.1.2 22", "192.168.1.20 51515 192.168.1.2 22", "192.168.1.20",
          "192.168.1.20 x", ""}) {
        EXPECT_EQ(report(3.0, other).find("SSH"), std::string::npos) << other;
    }
    fake_time::advance(10.0);
    registered<ConnectionCheck>().state.last_open_connection = {ipv4_address({10, 0, 0, 5}), 40000,
                                                                22};
    reset_by(REASON_OPEN_CONNECTION, 3.0);
    EXPECT_NE(report(3.0, "10.0.0.5 40000 10.0.0.1 22")
                  .find(": open connection 10.0.0.5:40000 -> :22 (that is this SSH session).\n"),
              std::string::npos);
    EXPECT_EQ(report(3.0, "10.0.0.5 40001 10.0.0.1 22").find("SSH"), std::string::npos);
}

// One logged-on user is one user, in the activity and in the check's line.
TEST_F(StatusFile, OneUser) {
    edit_settings().user_check_enabled = true;
    begin_check("user");
    check_value("user", "", 1);
    end_check("user", true, noon);
    reset_by(REASON_USER_LOGGED_ON, 3.0);
    const std::string out = report(3.0);
    EXPECT_NE(out.find(": 1 user logged on.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nUser check: 1 user (threshold 0 users), busy at "), std::string::npos)
        << out;
}

// Each check that is on: not run yet, idle with its value, busy with its
// culprit, failed with its error.
TEST_F(StatusFile, ChecksAndTheirVerdicts) {
    edit_settings().cpu_check_enabled = edit_settings().net_check_enabled =
        edit_settings().connection_check_enabled = true;
    edit_settings().user_check_enabled = true;
    begin_check("cpu");
    check_value("cpu", "", 3.25);
    end_check("cpu", false, noon - 5);
    begin_check("net");
    check_value("net", "eth0", 2000000.0);
    check_value("net", "lo", 0.0);
    check_culprit("net", "eth0");
    end_check("net", true, noon - 5);
    begin_check("connection");
    check_failed("connection", "Cannot list open TCP connections: Permission denied");
    end_check("connection", false, noon - 5);
    const json doc = document(10.0);
    EXPECT_EQ(doc["checks"]["cpu"], json({{"last_run", noon - 5},
                                          {"verdict", "idle"},
                                          {"threshold", 5},
                                          {"unit", "%"},
                                          {"values", {{"value", 3.25}}}}));
    EXPECT_EQ(doc["checks"]["net"]["verdict"], "busy");
    EXPECT_EQ(doc["checks"]["net"]["culprit"], "eth0");
    EXPECT_EQ(doc["checks"]["connection"]["verdict"], "failed");
    EXPECT_EQ(doc["checks"]["connection"]["error"],
              "Cannot list open TCP connections: Permission denied");
    EXPECT_TRUE(doc["checks"]["user"]["verdict"].is_null());
    EXPECT_FALSE(doc["checks"].contains("disk")) << "a check that is off is not listed";
    const std::string out = report(10.0);
    for (const char* line : {
             "\nUser check: not run yet.\n",
             "\nCPU check: 3.2 % (threshold 5 %), idle at 00:59:55.\n",
             "\nNetwork check: eth0 2000000 bytes/s, lo 0 bytes/s (threshold 1000000 bytes/s), "
             "busy: eth0 at 00:59:55.\n",
             "\nOpen-connection check: failed: Cannot list open TCP connections: Permission "
             "denied at 00:59:55.\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
    }
    // A failed round that still found activity is busy.
    begin_check("connection");
    check_failed("connection", "Cannot list open TCP connections: No buffer space available");
    check_culprit("connection", "open connection (src ip 10.0.0.5, src port 1, dst port 22)");
    end_check("connection", true, noon);
    EXPECT_EQ(document(10.0)["checks"]["connection"]["verdict"], "busy");
}

TEST_F(StatusFile, DryRunAndWakeTimesAndTraffic) {
    edit_settings().dry_run = true;
    edit_settings().wake_times = {{3, 0}};
    note_peer(ipv4_address({10, 0, 0, 1}), 1000, 22, noon - 4000);  // over an hour ago
    note_peer(ipv4_address({10, 0, 0, 2}), 2000, 445, noon - 60);
    note_peer(ipv4_address({10, 0, 0, 3}), 3000, 22, noon - 30);
    note_peer(ipv4_address({10, 0, 0, 2}), 2000, 445, noon - 10);
    const json doc = document(100.0);
    EXPECT_EQ(doc["daemon"]["settings"]["dry_run"], true);
    EXPECT_EQ(doc["daemon"]["settings"]["watches"], json::array({"traffic", "wake_at"}));
    EXPECT_EQ(doc["next_wake"], json({{"at", noon + 7200}, {"source", "WAKE_AT"}}));
    ASSERT_EQ(doc["recent_traffic"].size(), 2u);
    EXPECT_EQ(doc["recent_traffic"][0], json({{"address", "10.0.0.2"},
                                              {"port", 2000},
                                              {"local_port", 445},
                                              {"frames", 2},
                                              {"last_seen", noon - 10}}));
    EXPECT_EQ(doc["recent_traffic"][1]["address"], "10.0.0.3");
    const std::string out = report(100.0);
    EXPECT_EQ(out.rfind("Awake: idle 1 min 40 s of 30 min; dry run: the timer runs out at 01:28 "
                        "unless something happens.\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("\nImportant traffic in the last hour: 10.0.0.2:2000 -> :445 (2 frames, "
                       "last 00:59:50) 10.0.0.3:3000 -> :22 (1 frames, last 00:59:30).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nNext wake-up: 03:00 (WAKE_AT).\n"), std::string::npos) << out;
}

TEST_F(StatusFile, AtMostSixteenPeers) {
    // Peer i was last seen 100 - i seconds before noon, so a higher number means a more recent
    // peer.
    for (unsigned char i = 1; i <= 20; ++i) {
        note_peer(ipv4_address({10, 0, 0, i}), 1000, 22, noon - 100 + i);
    }
    const json doc = document(0.0);
    ASSERT_EQ(doc["recent_traffic"].size(), 16u);
    EXPECT_EQ(doc["recent_traffic"][0]["address"], "10.0.0.20");
    // The newest come first and the oldest fall away: of 20 peers the sixteen from 20 down to 5
    // remain, and 1 to 4 are gone.
    EXPECT_EQ(doc["recent_traffic"][15]["address"], "10.0.0.5");
}

TEST_F(StatusFile, AfterASleep) {
    // The wall clock already stands after the sleep when it is recorded. 17520 s are 4 h 52 min,
    // which leads from 01:00 to 05:52.
    wall_clock_source = [](timeval* now) {
        now->tv_sec = static_cast<time_t>(noon) + 17520;
        now->tv_usec = 0;
        return 0;
    };
    note_sleep(noon);
    last_sleep_record.woken_by = "eth0 (wake-on-LAN)";
    // The monotonic clock has to follow by the same amount, so that the reset after the wake-up
    // falls at the new present.
    fake_time::advance(17520.0);
    reset_by(REASON_IDLE_TIMER_EXPIRATION, 0.0);
    // Parsed directly, because the helper of the fixture would render the text for noon and not
    // for the time after the sleep.
    const json doc = json::parse(status_text(0.0, noon + 17520));
    EXPECT_EQ(doc["last_sleep"], json({{"at", noon},
                                       {"state", "mem"},
                                       {"seconds", 17520.0},
                                       {"woken_by", "eth0 (wake-on-LAN)"}}));
    EXPECT_EQ(doc["last_reset"]["reason"], "idle_timer_expiration");
    std::string error;
    const std::string out = status_report(status_text(0.0, noon + 17520), noon + 17520, "", error);
    EXPECT_NE(out.find("\nLast sleep: 01:00 to 05:52 (4 h 52 min, mem), woken by eth0 "
                       "(wake-on-LAN).\n"),
              std::string::npos)
        << out;
}

// A round of the main loop records each check's verdict for the file, and a
// check that found nothing leaves no count of its reason behind (the metrics
// file lists only the reasons that happened).
TEST_F(StatusFile, RoundOfChecksRecordsVerdicts) {
    edit_settings().cpu_check_enabled = true;
    edit_settings().busy_check_period = 0;
    arm_timeouts(state);  // as a reload does
    FakeSocket socket;
    socket.read_seconds = 1.0;
    fake_time::advance(1.0);
    run_loop_pass(state, socket);
    const CheckReport& cpu = find_check("cpu")->report;
    EXPECT_EQ(cpu.verdict, "failed");
    EXPECT_EQ(cpu.error,
              "Cannot read /nonexistent/idlewarden-test/stat: No such file or directory");
    EXPECT_EQ(cpu.last_run, noon);
    EXPECT_EQ(state.idle_timer.counts.count(REASON_CPU_USAGE), 0u);
    EXPECT_EQ(state.idle_timer.counts.count(REASON_HOLD), 0u);
    EXPECT_EQ(document(0.0)["checks"]["cpu"]["verdict"], "failed");
}

// The file shows a round's verdicts as soon as the round is over, not only
// once the wait that follows it (until the next round) has ended.
TEST_F(StatusFile, WrittenAfterARoundBeforeTheWait) {
    TempDir dir;
    edit_settings().status_filename = dir.file("status.json");
    edit_settings().cpu_check_enabled = true;
    class Peek : public FakeSocket {
      public:
        std::string seen;  // the file when the wait had ended
        InterfaceEvent checkInterface(int read_error) override {
            seen = read_text(edit_settings().status_filename);
            return FakeSocket::checkInterface(read_error);
        }
    } socket;
    fake_time::advance(10.5);
    run_loop_pass(state, socket);
    ASSERT_GT(fake_time::now(), 1020.0) << "the wait lasted until the next round";
    const json parsed = json::parse(socket.seen, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << socket.seen;
    EXPECT_EQ(parsed["checks"]["cpu"]["verdict"], "failed");
}

// A status line and a round that share a wake-up write the file once, after
// the round.
TEST_F(StatusFile, StatusLineAndRoundInOneWakeUpWriteOnce) {
    TempDir dir;
    edit_settings().status_filename = dir.file("status.json");
    edit_settings().cpu_check_enabled = true;
    edit_settings().busy_check_period = 10;
    state.last_busy_check = make_timespec(1020.5);  // due half a second after the line
    class Peek : public FakeSocket {
      public:
        std::string seen;  // the file when the wait had ended
        InterfaceEvent checkInterface(int read_error) override {
            std::ifstream in(edit_settings().status_filename);
            seen = in ? "written" : "none";
            return FakeSocket::checkInterface(read_error);
        }
    } socket;
    run_loop_pass(state, socket);  // waits for both, then the status line
    EXPECT_NEAR(fake_time::now(), 1030.501, 1e-6);
    EXPECT_FALSE(std::ifstream(edit_settings().status_filename).good())
        << "written before the round";
    run_loop_pass(state, socket);  // the round, its file, then the wait
    EXPECT_EQ(socket.seen, "written");
    EXPECT_EQ(document(0.0)["checks"]["cpu"]["verdict"], "failed");
}

// What holds the machine awake whatever the idle time says, in the file's
// "not_sleeping" and in place of the promise of a sleep in --status.
TEST_F(StatusFile, WhatKeepsTheMachineFromSleeping) {
    TempDir holds;
    struct HeldCase {
        const char* name;
        std::function<void()> arrange;
        json not_sleeping;  // what the file says, or null
        std::string line;   // the line after "Awake: idle 1 min of 30 min."
    };
    const auto busy_round = [](const char* check, double at) {
        begin_check(check);
        end_check(check, true, at);
    };
    const HeldCase cases[] = {
        {"nothing", [] {}, nullptr, ""},
        {"the wake-loop guard",
         [] {
             edit_settings().wake_loop_guard_enabled = true;
             for (int i = 0; i < 3; ++i) {
                 note_sleep_length(1.0, static_cast<time_t>(noon) - 60);
             }
         },
         {{"reason", "wake_loop_guard"},
          {"text", "wake-loop guard"},
          {"since", noon - 60},
          {"until", noon + 1800}},
         "Not sleeping before 01:30: wake-loop guard."},
        {"stay-awake hours",
         [&] {
             edit_settings().stay_awake_windows = {{0x7f, 30, 90}};  // 00:30-01:30
             busy_round("stay_awake", noon - 300);
             run_round(registered<StayAwakeCheck>(), state.idle_timer);
             busy_round("stay_awake", noon);
         },
         {{"reason", "stay_awake"},
          {"text", "stay-awake hours"},
          {"since", noon - 300},
          {"until", noon + 1800}},
         "Not sleeping before 01:30: stay-awake hours."},
        {"a hold",
         [&] {
             edit_settings().hold_dir = holds.path();
             registered<HoldCheck>().state.last_hold = "backup";
             busy_round("hold", noon - 120);
         },
         {{"reason", "hold"}, {"text", "hold backup"}, {"hold", "backup"}, {"since", noon - 120}},
         "Not sleeping while hold backup is there."},
        {"an inhibitor",
         [&] {
             edit_settings().inhibitor_check_enabled = true;
             registered<InhibitorCheck>().state.last_inhibitor = {"sleep", "apt", "upgrading",
                                                                  "block", 0,     1};
             busy_round("inhibitor", noon - 30);
         },
         {{"reason", "sleep_inhibited"},
          {"text", "sleep inhibited by apt (upgrading)"},
          {"who", "apt"},
          {"why", "upgrading"},
          {"since", noon - 30}},
         "Not sleeping while an inhibitor of apt is there (upgrading)."},
        {"nothing could wake it, traffic since",
         [&] {
             sleep_refusal = {SleepRefusal::nothing_can_wake, "nothing could wake this machine",
                              noon - 1020};
             reset_by(REASON_IMPORTANT_TRAFFIC, 60.0);
         },
         {{"reason", "sleep_refused"},
          {"why", "nothing_can_wake"},
          {"text", "nothing could wake this machine"},
          {"since", noon - 1020},
          {"hint", "WAKE_ON_LAN=off or a WAKE_AT time lets it sleep"}},
         "Not sleeping: nothing could wake this machine (since 00:43); WAKE_ON_LAN=off or a "
         "WAKE_AT time lets it sleep."},
        {"a wake-up event at the last expiry",
         [&] {
             sleep_refusal = {SleepRefusal::wakeup_event, "a wake-up event came in", noon - 60};
             reset_by(REASON_SLEEP_REFUSED, 60.0);
         },
         {{"reason", "sleep_refused"},
          {"why", "wakeup_event"},
          {"text", "a wake-up event came in"},
          {"since", noon - 60},
          {"hint", nullptr}},
         "Not sleeping: a wake-up event came in (since 00:59); next try at 01:29."},
        {"a wake-up event, then activity: the next expiry may sleep",
         [&] {
             sleep_refusal = {SleepRefusal::wakeup_event, "a wake-up event came in", noon - 600};
             reset_by(REASON_IMPORTANT_TRAFFIC, 60.0);
         },
         nullptr, ""},
        {"a round that found the hold gone",
         [&] {
             edit_settings().hold_dir = holds.path();
             registered<HoldCheck>().state.last_hold = "backup";
             busy_round("hold", noon - 120);
             begin_check("hold");
             end_check("hold", false, noon - 90);
         },
         nullptr, ""},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore_globals();
        SetUp();
        c.arrange();
        const json doc = document(60.0);
        EXPECT_EQ(doc["not_sleeping"], c.not_sleeping);
        const std::string out = report(60.0);
        if (c.line.empty()) {
            EXPECT_EQ(out.rfind("Awake: idle 1 min of 30 min; sleeps at ", 0), 0u) << out;
        } else {
            EXPECT_EQ(out.rfind("Awake: idle 1 min of 30 min.\n" + c.line + "\n", 0), 0u) << out;
            EXPECT_EQ(out.find("unless something happens"), std::string::npos) << out;
        }
    }
}

// A file written before the guard or the stay-awake hours ended no longer
// holds the machine once their end has passed.
TEST_F(StatusFile, WhatHeldItEndsOnTime) {
    edit_settings().wake_loop_guard_enabled = true;
    for (int i = 0; i < 3; ++i) {
        note_sleep_length(1.0, static_cast<time_t>(noon));
    }
    const std::string text = status_text(60.0, noon);
    EXPECT_EQ(json::parse(text)["idle"]["sleeps_at"], noon + 1800) << "not before the guard ends";
    std::string error;
    const std::string later = status_report(text, noon + 1801, "", error);
    EXPECT_EQ(later.rfind("Awake: idle 31 min 1 s of 30 min; sleeps at 01:30 unless", 0), 0u)
        << later;
}

// The hold and stay-awake watches are listed with the checks when their
// settings turn them on, and a round records their verdicts.
TEST_F(StatusFile, HoldAndStayAwakeAreChecksToo) {
    TempDir holds;
    edit_settings().hold_dir = holds.path();
    edit_settings().stay_awake_windows = {{0x01, 600, 660}};  // Mon 10:00-11:00: not now
    json doc = document(0.0);
    const json watches = doc["daemon"]["settings"]["watches"];
    for (const char* watch : {"hold", "stay_awake"}) {
        EXPECT_NE(std::find(watches.begin(), watches.end(), watch), watches.end()) << watch;
        EXPECT_TRUE(doc["checks"].contains(watch)) << watch;
    }
    holds.write("backup", "");
    edit_settings().busy_check_period = 0;
    arm_timeouts(state);  // as a reload does
    FakeSocket socket;
    socket.read_seconds = 1.0;
    fake_time::advance(1.0);
    run_loop_pass(state, socket);
    doc = document(0.0);
    EXPECT_EQ(doc["checks"]["hold"],
              json({{"last_run", noon}, {"verdict", "busy"}, {"culprit", "hold backup"}}));
    EXPECT_EQ(doc["checks"]["stay_awake"], json({{"last_run", noon}, {"verdict", "idle"}}));
    const std::string out = report(0.0);
    for (const char* line : {"\nHold check: busy: hold backup at 01:00:00.\n",
                             "\nStay-awake check: idle at 01:00:00.\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
    }
    // Without their settings they are not listed.
    edit_settings().hold_dir.clear();
    edit_settings().stay_awake_windows.clear();
    doc = document(0.0);
    EXPECT_FALSE(doc["checks"].contains("hold"));
    EXPECT_FALSE(doc["checks"].contains("stay_awake"));
    EXPECT_EQ(doc["daemon"]["settings"]["watches"], json::array({"traffic"}));
}

// What --status makes of a file it cannot read as a status file.
TEST_F(StatusFile, ReportRefusesWhatIsNoStatusFile) {
    // In turn: no text, JSON that breaks off, JSON that is no object, a version this reader does
    // not know, and an object without a version. Each gives an empty answer together with an error
    // text.
    for (const std::string& text :
         {std::string(""), std::string("{\"version\": 1"), std::string("[1, 2]"),
          std::string("{\"version\": 2}"), std::string("{}")}) {
        std::string error;
        EXPECT_EQ(status_report(text, noon, "", error), "") << text;
        EXPECT_NE(error, "") << text;
    }
    // A file with the version alone is answered without a crash.
    std::string error;
    // The version is right, but a number stands where the report of a check belongs, so types must
    // be tested before a field is used.
    EXPECT_NE(status_report("{\"version\": 1, \"checks\": {\"cpu\": 5}}", noon, "", error), "");
}

// Bytes that are no UTF-8 (an inhibitor's or an interface's name) still give
// a file that parses, and stand in it as \xNN, as in the log; what JSON can
// hold (controls, quotes) is kept as it is.
TEST_F(StatusFile, AlwaysValidJson) {
    registered<InhibitorCheck>().state.last_inhibitor = {
        "sleep", "bad\xff\xfe", "why\"\n\\", "block", 0, 1};
    WolInterface found;
    found.name = "eth\xc3\x01\xc3\xa9";
    found.readable = true;
    wake_on_lan_source().state.last_look = {found};
    reset_by(REASON_SLEEP_INHIBITED, 1.0);
    const json doc = document(1.0);
    EXPECT_EQ(doc["last_reset"]["details"]["why"], "why\"\n\\");
    EXPECT_EQ(doc["last_reset"]["details"]["who"], "bad\\xff\\xfe");
    EXPECT_EQ(doc["waking"]["wake_on_lan"]["interfaces"][0]["name"], "eth\\xc3\x01\xc3\xa9");
    // --status shows the controls escaped too.
    wake_timers_source().state.last = {static_cast<time_t>(noon) + 3600, "odd\x1b[2J\xff.timer"};
    const std::string out = report(1.0);
    EXPECT_NE(out.find(" (odd\\x1b[2J\\xff.timer).\n"), std::string::npos) << out;
}

TEST_F(StatusFile, WrittenAtomicallyAndWarnedOnce) {
    TempDir dir;
    edit_settings().status_filename = dir.file("status.json");
    write_status(5.0);
    EXPECT_EQ(json::parse(read_text(edit_settings().status_filename))["idle"]["seconds"], 5.0);
    log_startup_warnings();
    edit_settings().status_filename = dir.file("made/status.json");
    write_status(5.0);
    EXPECT_EQ(json::parse(read_text(edit_settings().status_filename))["version"], 1)
        << "its directory is made";
    edit_settings().status_filename = dir.file("missing/twice/status.json");
    write_status(5.0);
    write_status(5.0);
    EXPECT_EQ(occurrences(log.str(), "WARNING - Cannot write status file " +
                                         edit_settings().status_filename +
                                         ": No such file or directory\n"),
              1);
    // A write that works ends the run: the next failure is warned about again.
    const std::string failing = edit_settings().status_filename;
    edit_settings().status_filename = dir.file("status.json");
    write_status(5.0);
    edit_settings().status_filename = failing;
    write_status(5.0);
    write_status(5.0);
    EXPECT_EQ(occurrences(log.str(), "WARNING - Cannot write status file " + edit_settings().status_filename +
                                         ": No such file or directory\n"),
              2);
}

// How the machine sleeps and comes back: what the last look before a sleep
// found, the guard's hold and the timer the alarm is set for.
TEST_F(StatusFile, WakingUp) {
    json doc = document(0.0);
    EXPECT_EQ(doc["waking"]["sleep_method"], "kernel");
    EXPECT_EQ(doc["waking"]["wake_on_lan"]["mode"], "off");
    EXPECT_EQ(doc["waking"]["wake_loop_guard"]["not_sleeping_until"], nullptr);
    EXPECT_EQ(doc["next_wake"], nullptr);

    edit_settings().sleep_method = SleepMethod::logind;
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    edit_settings().wake_loop_guard_enabled = true;
    edit_settings().wake_for_timers = true;
    WolInterface found;
    found.name = "eth0";
    found.readable = true;
    found.info.wolopts = 1u << 5;  // WAKE_MAGIC
    wake_on_lan_source().state.last_look = {found};
    for (int i = 0; i < 3; ++i) {
        note_sleep_length(1.0, static_cast<time_t>(noon));
    }
    wake_timers_source().state.last = {static_cast<time_t>(noon) + 3600, "backup.timer"};
    take_warnings();
    doc = document(0.0);
    EXPECT_EQ(doc["waking"]["sleep_method"], "logind");
    EXPECT_EQ(doc["waking"]["wake_on_lan"]["interfaces"],
              json::parse(R"([{"name": "eth0", "modes": "g", "ready": true}])"));
    EXPECT_EQ(doc["waking"]["wake_loop_guard"]["not_sleeping_until"], noon + 1800);
    EXPECT_EQ(doc["waking"]["wake_for_timers"]["margin_seconds"], 120);
    EXPECT_EQ(doc["next_wake"], json::parse(R"({"at": 1797991200, "source": "backup.timer"})"));
    const json watches = doc["daemon"]["settings"]["watches"];
    for (const char* watch : {"wake_on_lan", "wake_for_timers", "wake_loop_guard"}) {
        EXPECT_NE(std::find(watches.begin(), watches.end(), watch), watches.end()) << watch;
    }
}

}  // namespace
