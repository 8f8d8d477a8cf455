#include "checks/logind_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/Log.h"
#include "base/clock.h"
#include "base/log_file.h"
#include "base/system_bus.h"
#include "bus_peer.h"
#include "checks/check_reports.h"
#include "checks/inhibitor_check.h"
#include "checks/reasons.h"
#include "checks/user_check.h"
#include "config/settings.h"
#include "fakes.h"
#include "fixtures.h"
#include "terminal_fixture.h"

namespace {

constexpr uint64_t minute = 60ull * 1000 * 1000;
constexpr uint64_t now = 1767000000ull * 1000 * 1000;  // microseconds of the wall clock

Session session(std::string user, std::string session_class = "user", std::string seat = "seat0",
                std::string tty = "tty2") {
    Session s;
    s.id = "1";
    s.user = std::move(user);
    s.session_class = std::move(session_class);
    s.seat = std::move(seat);
    s.tty = std::move(tty);
    s.state = "active";
    return s;
}

Session idle(Session s, uint64_t since) {
    s.idle_hint = true;
    s.idle_since_usec = since;
    return s;
}

Session remote(std::string user, std::string host, std::string tty = "pts/0") {
    Session s = session(std::move(user), "user", "", std::move(tty));
    s.remote = true;
    s.remote_host = std::move(host);
    return s;
}

TEST(SessionRule, ClassesStatesAndIdleHints) {
    Session closing = session("alice");
    closing.state = "closing";
    Session online = session("alice");
    online.state = "online";
    const struct {
        const char* name;
        Session session;
        uint32_t limit;
        bool counts;
    } cases[] = {
        {"a user at a seat", session("alice"), 60, true},
        {"a remote user", remote("bob", "192.0.2.7"), 60, true},
        {"a user not in the foreground", online, 60, true},
        {"root on newer logind", session("root", "user-early"), 60, true},
        {"without a service manager", session("alice", "user-light"), 60, true},
        {"a greeter", session("gdm", "greeter"), 60, false},
        {"a lock screen", session("alice", "lock-screen"), 60, false},
        {"a cron job", session("alice", "background", "", ""), 60, false},
        {"a user's service manager", session("alice", "manager", "", ""), 60, false},
        {"no class", session("alice", ""), 60, false},
        {"a class that only starts like a user's", session("alice", "users"), 60, false},
        {"logged out, processes left", closing, 60, false},
        {"idle for less than the limit", idle(session("alice"), now - 59 * minute), 60, true},
        {"idle for the limit exactly", idle(session("alice"), now - 60 * minute), 60, true},
        {"idle for longer than the limit", idle(session("alice"), now - 60 * minute - 1), 60,
         false},
        {"idle for hours, remote", idle(remote("bob", "192.0.2.7"), now - 300 * minute), 60, false},
        {"idle for hours, limit 0", idle(session("alice"), now - 300 * minute), 0, true},
        {"idle since a time ahead of the clock", idle(session("alice"), now + minute), 1, true},
        {"idle since a time not known", idle(session("alice"), 0), 1, true},
        {"a time but no hint",
         [] {
             Session s = session("alice");
             s.idle_since_usec = now - 300 * minute;
             return s;
         }(),
         60, true},
        {"an idle greeter", idle(session("gdm", "greeter"), now - 1), 60, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_counts(c.session, now, c.limit), c.counts) << c.name;
    }
}

// The last input on a session's terminal, as the check found it, tells
// together with logind's idle hint: either idle past the limit is enough.
TEST(SessionRule, TerminalInput) {
    const double wall = static_cast<double>(now) / 1e6;
    const auto typed = [](Session s, double input) {
        s.terminal_input = input;
        return s;
    };
    const struct {
        const char* name;
        Session session;
        uint32_t limit;
        bool counts;
    } cases[] = {
        {"keys within the limit", typed(remote("bob", "192.0.2.7", ""), wall - 59 * 60), 60, true},
        {"no keys for longer, no hint", typed(remote("bob", "192.0.2.7", ""), wall - 61 * 60), 60,
         false},
        {"no keys for longer, limit 0", typed(remote("bob", "192.0.2.7", ""), wall - 61 * 60), 0,
         true},
        {"keys now, but the hint says idle for long",
         typed(idle(session("alice"), now - 61 * minute), wall), 60, false},
        {"input ahead of the clock", typed(remote("bob", "192.0.2.7", ""), wall + 3600), 1, true},
        {"no terminal known", typed(remote("bob", "192.0.2.7", ""), 0), 1, true},
        {"a greeter that has keys", typed(session("gdm", "greeter"), wall), 60, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_counts(c.session, now, c.limit), c.counts) << c.name;
    }
}

TEST(SessionRule, Text) {
    Session remote_unknown = remote("bob", "");
    remote_unknown.seat = "";
    const std::pair<Session, std::string> cases[] = {
        {session("alice"), "alice on seat0, tty2"},
        {session("alice", "user", "seat0", ""), "alice on seat0"},
        {remote("bob", "192.0.2.7"), "bob from 192.0.2.7, pts/0"},
        {remote("bob", "host.example", ""), "bob from host.example"},
        {remote_unknown, "bob, pts/0"},
        {session("carol", "user", "", ""), "carol"},
        {remote("eve\n", "192.0.2.7\x1b[2J", "pts/1"), "eve\\x0a from 192.0.2.7\\x1b[2J, pts/1"},
    };
    for (const auto& [s, text] : cases) {
        EXPECT_EQ(session_text(s), text);
    }
}

uint64_t wall_now_usec = now;
int fake_wall_clock(timeval* t) {
    t->tv_sec = static_cast<time_t>(wall_now_usec / 1000000);
    t->tv_usec = static_cast<suseconds_t>(wall_now_usec % 1000000);
    return 0;
}

class SessionCheck : public testing::Test {
  protected:
    void SetUp() override {
        session_source = &fake;
        edit_settings().user_source = UserSource::logind;
        edit_settings().user_idle_limit = 60;
        wall_clock_source = fake_wall_clock;
        logfile.stream = &log;
        log_startup_warnings();
        fake_time::install(1000.0);
    }
    void TearDown() override { wall_clock_source = read_wall_clock; }

    static std::string status_text(const IdleTimer& timer) { return reason_text(timer); }

    FakeSessions fake;
    std::ostringstream log;
};

// The first session that counts resets the timer and names itself in the
// status line; an idle one and a greeter before it are passed over.
TEST_F(SessionCheck, FirstCountingSessionResetsTheTimer) {
    fake.list = {idle(session("alice"), now - 61 * minute), session("gdm", "greeter"),
                 remote("bob", "192.0.2.7"), session("carol")};
    IdleTimer idle_since = idle_timer_at(5.0);
    fake_time::set(1500.0);
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(timespec_to_double(idle_since), 1500.0);
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    EXPECT_EQ(status_text(idle_since), "user logged on (bob from 192.0.2.7, pts/0)");
    EXPECT_EQ(find_check("user")->report.values[""], 2.0);
    EXPECT_EQ(find_check("user")->report.culprit, "bob from 192.0.2.7, pts/0");
    EXPECT_EQ(fake.questions, 1);
}

// Only sessions that do not count: the timer runs on. The same idle session
// counts again once it is used (its hint cleared), or once the limit is 0.
TEST_F(SessionCheck, NoCountingSessionLeavesTheTimer) {
    fake.list = {idle(session("alice"), now - 61 * minute), session("gdm", "greeter"),
                 session("alice", "background", "", "")};
    IdleTimer idle_since = idle_timer_at(5.0);
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);
    EXPECT_EQ(find_check("user")->report.values[""], 0.0);

    edit_settings().user_idle_limit = 0;
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    EXPECT_EQ(status_text(idle_since), "user logged on (alice on seat0, tty2)");
}

// The idle hint is measured against the wall clock as it reads now.
TEST_F(SessionCheck, IdleTimeFromTheWallClock) {
    edit_settings().user_idle_limit = 1;
    fake.list = {idle(session("alice"), now - 30 * 1000000ull)};
    IdleTimer idle_since = idle_timer_at(5.0);
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);

    idle_since.reason = REASON_PROGRAM_START;
    wall_now_usec = now + 31 * 1000000ull;  // idle for 61 s now
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    wall_now_usec = now;
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);
}

TEST_F(SessionCheck, WarnsOnceAndSaysWhenItWorksAgain) {
    fake.error = ECONNREFUSED;
    IdleTimer idle_since = idle_timer_at(5.0);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    }
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(find_check("user")->report.error,
              "Cannot ask logind for sessions: Connection refused");
    fake.error = 0;
    fake.list = {session("alice")};
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    const std::string text = log.str();
    EXPECT_EQ(occurrences(text, "WARNING - Cannot ask logind for sessions: Connection refused"), 1)
        << text;
    EXPECT_EQ(occurrences(text, "] Asking logind for sessions again"), 1) << text;
    EXPECT_LT(text.find("Cannot ask"), text.find("Asking logind for sessions again"));
    EXPECT_EQ(fake.questions, 5);
}

// An SSH login that logind gives no terminal and no idle hint, as on Debian
// 12: the terminal that the shell below its leader holds tells whether it is
// in use. A terminal that logind names tells too; a graphical session's does
// not, since its keys never go through it.
TEST_F(SessionCheck, SessionsJudgedByTheirTerminals) {
    TerminalFixture fixture;
    const double wall = static_cast<double>(now) / 1e6;
    fixture.process(500, 1, 0, {501});                   // sshd's process for the session
    fixture.process(501, 500, TerminalFixture::pts(0));  // the shell
    Session ssh = remote("root", "192.0.2.7", "");
    ssh.type = "tty";
    ssh.leader = 500;
    Session desktop = session("alice", "user", "seat0", "tty2");
    desktop.type = "wayland";
    Session console = session("carol", "user", "seat0", "tty3");
    console.type = "tty";
    fixture.terminal("tty2", wall - 7200);
    edit_settings().user_idle_limit = 1;
    const struct {
        const char* name;
        std::vector<Session> list;
        double pts0_input;  // seconds before now
        double tty3_input;
        unsigned int counted;
    } cases[] = {
        {"the SSH login typed in half a minute ago", {ssh}, 30, 0, 1},
        {"the SSH login idle for longer", {ssh}, 61, 0, 0},
        {"a desktop whose terminal has no keys", {desktop}, 61, 0, 1},
        {"a console login idle for longer", {console}, 61, 120, 0},
        {"a console login in use", {console}, 61, 10, 1},
    };
    for (const auto& c : cases) {
        fixture.terminal("pts/0", wall - c.pts0_input);
        fixture.terminal("tty3", wall - c.tty3_input);
        fake.list = c.list;
        IdleTimer idle_since = idle_timer_at(5.0);
        EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
        EXPECT_EQ(find_check("user")->report.values[""], c.counted) << c.name;
        EXPECT_EQ(idle_since.reason, c.counted != 0 ? REASON_USER_LOGGED_ON : REASON_PROGRAM_START)
            << c.name;
    }
}

// A question that fails is not taken for nobody logged on: the round counts
// the users in utmp, with the idle limit, and the failure is told once.
TEST_F(SessionCheck, FailedQuestionCountsTheUsersInUtmp) {
    TerminalFixture fixture;
    const double wall = static_cast<double>(now) / 1e6;
    fixture.process(700, 1, TerminalFixture::pts(1));
    fixture.terminal("pts/1", wall - 20);
    fixture.utmp({{"pts/1", "alice", "192.0.2.7", 700}});
    edit_settings().user_idle_limit = 1;
    fake.error = ENOBUFS;
    fake.list = {session("bob")};
    registered<UserCheck>().sessions.last_session = session("bob");
    IdleTimer idle_since;
    for (int round = 0; round < 3; ++round) {
        idle_since = idle_timer_at(5.0);
        fake_time::advance(1.0);
        EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
        EXPECT_EQ(timespec_to_double(idle_since), fake_time::now());
        EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
        EXPECT_EQ(find_check("user")->report.values[""], 1.0);
    }
    EXPECT_EQ(status_text(idle_since), "user logged on");
    EXPECT_EQ(occurrences(log.str(),
                          "WARNING - Cannot ask logind for sessions: No buffer space "
                          "available"),
              1)
        << log.str();
    // The last look before a sleep counts them too.
    idle_since = idle_timer_at(5.0);
    edit_settings().user_check_enabled = true;
    EXPECT_TRUE(run_last_look(registered<UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    // Idle past the limit, the login does not count.
    fixture.terminal("pts/1", wall - 61);
    idle_since.reason = REASON_PROGRAM_START;
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);
    EXPECT_EQ(find_check("user")->report.values[""], 0.0);
}

// A question that a signal cut short is no failure: the step says so, and
// the next call asks anew.
TEST_F(SessionCheck, CutShortIsNoFailure) {
    fake.error = EINTR;
    IdleTimer idle_since = idle_timer_at(5.0);
    EXPECT_FALSE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(log.str().find("Cannot ask"), std::string::npos);
    EXPECT_TRUE(find_check("user")->report.error.empty());
    fake.error = 0;
    fake.list = {session("alice")};
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
}

// The last look before a sleep: logind is asked anew, and only a session
// that counts (or a look cut short, to be made again) keeps the machine
// awake. With the user check off, or `who` as its source, nothing is asked.
TEST_F(SessionCheck, LastLookBeforeASleep) {
    const struct {
        const char* name;
        bool enabled;
        UserSource source;
        std::vector<Session> list;
        int error;
        bool awake;
        int questions;
        int32_t reason;
    } cases[] = {
        {"a session that counts",
         true,
         UserSource::logind,
         {session("alice")},
         0,
         true,
         1,
         REASON_USER_LOGGED_ON},
        {"only an idle one",
         true,
         UserSource::logind,
         {idle(session("alice"), now - 61 * minute)},
         0,
         false,
         1,
         REASON_PROGRAM_START},
        {"none", true, UserSource::logind, {}, 0, false, 1, REASON_PROGRAM_START},
        {"logind cannot be asked",
         true,
         UserSource::logind,
         {},
         ECONNREFUSED,
         false,
         1,
         REASON_PROGRAM_START},
        {"cut short", true, UserSource::logind, {}, EINTR, true, 1, REASON_PROGRAM_START},
        {"user check off",
         false,
         UserSource::logind,
         {session("alice")},
         0,
         false,
         0,
         REASON_PROGRAM_START},
        {"who as the source",
         true,
         UserSource::who,
         {session("alice")},
         0,
         false,
         0,
         REASON_PROGRAM_START},
    };
    for (const auto& c : cases) {
        edit_settings().user_check_enabled = c.enabled;
        edit_settings().user_source = c.source;
        fake.list = c.list;
        fake.error = c.error;
        fake.questions = 0;
        IdleTimer idle_since = idle_timer_at(5.0);
        EXPECT_EQ(run_last_look(registered<UserCheck>(), idle_since), c.awake) << c.name;
        EXPECT_EQ(fake.questions, c.questions) << c.name;
        EXPECT_EQ(idle_since.reason, c.reason) << c.name;
        EXPECT_EQ(timespec_to_double(idle_since), c.reason == REASON_USER_LOGGED_ON ? 1000.0 : 5.0)
            << c.name;
    }
}

// With who as the source logind is not asked, and a user that who counts
// reads as it always has, even after logind named a session.
TEST_F(SessionCheck, WhoAsTheSourceAsksNoLogind) {
    fake.list = {session("alice")};
    IdleTimer idle_since = idle_timer_at(5.0);
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(status_text(idle_since), "user logged on (alice on seat0, tty2)");
    edit_settings().user_source = UserSource::who;
    edit_settings().user_idle_limit = 0;  // with a limit, utmp is read instead of running who
    TempDir dir;
    const std::string who = dir.write("who", "#!/bin/sh\necho 'alice pts/0'\n");
    ASSERT_EQ(chmod(who.c_str(), 0755), 0);
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
    idle_since.reason = REASON_PROGRAM_START;
    EXPECT_TRUE(run_round(registered<UserCheck>(), idle_since));
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(fake.questions, 1);
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    EXPECT_EQ(status_text(idle_since), "user logged on");
}

// The "Watching " part tells the source, and the limit when there is one.
TEST_F(SessionCheck, WatchingPart) {
    EXPECT_EQ(registered<UserCheck>().watching(), "user check (logind, idle limit 60 min)");
    edit_settings().user_idle_limit = 0;
    EXPECT_EQ(registered<UserCheck>().watching(), "user check (logind)");
    edit_settings().user_source = UserSource::who;
    EXPECT_EQ(registered<UserCheck>().watching(), "user check");
}

#ifdef IDLEWARDEN_HAVE_SD_BUS

// The real question, against a peer that answers as logind would: the list,
// then each session's properties; properties the check does not use, or of
// another type than logind gives them, are passed over.
int logind_answer(sd_bus_message* m, unsigned, bool&) {
    const std::string member = sd_bus_message_get_member(m);
    const std::string path = sd_bus_message_get_path(m);
    if (member == "ListSessions") {
        return sd_bus_reply_method_return(m, "a(susso)", 3, "c1", 1000u, "alice", "seat0",
                                          "/org/freedesktop/login1/session/c1", "c7", 1001u, "gone",
                                          "", "/org/freedesktop/login1/session/c7", "c3", 1002u,
                                          "bob", "", "/org/freedesktop/login1/session/c3");
    }
    if (member != "GetAll") {
        return 0;
    }
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        std::string(interface) != "org.freedesktop.login1.Session") {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "no");
    }
    if (path == "/org/freedesktop/login1/session/c1") {
        return sd_bus_reply_method_return(
            m, "a{sv}", 7, "Id", "s", "c1", "Seat", "(so)", "seat0",
            "/org/freedesktop/login1/seat/seat0", "Class", "s", "user", "TTY", "s", "tty2",
            "IdleHint", "s", "yes", "IdleSinceHint", "t", uint64_t{1234}, "State", "s", "active");
    }
    if (path == "/org/freedesktop/login1/session/c3") {
        return sd_bus_reply_method_return(m, "a{sv}", 6, "Class", "s", "user", "TTY", "s", "pts/0",
                                          "Remote", "b", 1, "RemoteHost", "s", "192.0.2.7",
                                          "IdleHint", "b", 1, "IdleSinceHint", "t", uint64_t{99});
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "Unknown object '%s'",
                                      path.c_str());
}

TEST(LogindSessionsBus, ListAndProperties) {
    serve_bus_peers(logind_answer);
    std::vector<Session> list;
    int error = 0;
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    ASSERT_EQ(list.size(), 2u);  // the session that ended meanwhile is left out
    EXPECT_EQ(list[0].id, "c1");
    EXPECT_EQ(list[0].user, "alice");
    EXPECT_EQ(list[0].seat, "seat0");
    EXPECT_EQ(list[0].session_class, "user");
    EXPECT_EQ(list[0].state, "active");
    EXPECT_EQ(list[0].tty, "tty2");
    EXPECT_FALSE(list[0].idle_hint);  // given as a string: passed over
    EXPECT_EQ(list[0].idle_since_usec, 1234u);
    EXPECT_FALSE(list[0].remote);
    EXPECT_EQ(session_text(list[1]), "bob from 192.0.2.7, pts/0");
    EXPECT_TRUE(list[1].idle_hint);
    EXPECT_EQ(list[1].idle_since_usec, 99u);
    EXPECT_EQ(bus_peer_opens(), 1);  // one connection for the list and every session
    stop_bus_peers();
}

// The sessions of the last list are asked about together with the new list:
// here the peer answers the list only once those questions have come, which
// would never happen if they waited for it. A session that has left the list
// meanwhile is passed over; one that is new in it is asked about after it.
TEST(LogindSessionsBus, KnownSessionsAreAskedAboutWithTheList) {
    registered<UserCheck>().reset();
    static sd_bus_message* held = nullptr;
    static int round = 0;
    static std::vector<std::string> asked;
    round = 0;
    asked.clear();
    serve_bus_peers([](sd_bus_message* m, unsigned, bool& hang_up) {
        const std::string member = sd_bus_message_get_member(m);
        if (member == "ListSessions" && ++round == 2) {
            held = sd_bus_message_ref(m);  // answered once c3 is asked about
            return 1;
        }
        if (member == "GetAll" && round <= 2) {  // not the questions the second round asks ahead
            asked.push_back(sd_bus_message_get_path(m));
            if (round == 2 && held != nullptr &&
                asked.back() == "/org/freedesktop/login1/session/c3") {
                sd_bus_reply_method_return(held, "a(susso)", 2, "c1", 1000u, "alice", "seat0",
                                           "/org/freedesktop/login1/session/c1", "c9", 1003u,
                                           "carol", "", "/org/freedesktop/login1/session/c9");
                sd_bus_message_unref(held);
                held = nullptr;
            }
            if (asked.back() == "/org/freedesktop/login1/session/c9") {
                return sd_bus_reply_method_return(m, "a{sv}", 2, "Class", "s", "user", "TTY", "s",
                                                  "pts/4");
            }
        }
        return logind_answer(m, 0, hang_up);
    });
    std::vector<Session> list;
    int error = 0;
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    ASSERT_EQ(list.size(), 2u);
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c1");
    EXPECT_EQ(list[0].tty, "tty2");
    EXPECT_EQ(list[1].id, "c9");
    EXPECT_EQ(list[1].tty, "pts/4");
    EXPECT_EQ(bus_peer_opens(), 1);
    stop_bus_peers();  // the peer's thread has ended: `asked` is settled
    // The first round asks about every session after the list (c7 has
    // ended meanwhile); the second about the two left with the list, and
    // about the new one after it.
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "/org/freedesktop/login1/session/c1", "/org/freedesktop/login1/session/c7",
                  "/org/freedesktop/login1/session/c3", "/org/freedesktop/login1/session/c1",
                  "/org/freedesktop/login1/session/c3", "/org/freedesktop/login1/session/c9"}));
    registered<UserCheck>().reset();
}

// A round sends the next round's questions before it ends, so that their
// replies are in when that round comes: the peer gets the second list
// question before the second round, and that round asks nothing more.
TEST(LogindSessionsBus, NextRoundIsAskedAhead) {
    registered<UserCheck>().reset();
    static std::atomic<int> lists{0};
    lists = 0;
    // The lists tell which question they answer: bob has logged out by the
    // third, and everybody by the fourth.
    serve_bus_peers([](sd_bus_message* m, unsigned, bool& hang_up) {
        if (std::string(sd_bus_message_get_member(m)) == "ListSessions") {
            const int n = ++lists;
            if (n == 3) {
                return sd_bus_reply_method_return(m, "a(susso)", 1, "c1", 1000u, "alice", "seat0",
                                                  "/org/freedesktop/login1/session/c1");
            }
            if (n >= 4) {
                return sd_bus_reply_method_return(m, "a(susso)", 0);
            }
        }
        return logind_answer(m, 0, hang_up);
    });
    std::vector<Session> list;
    int error = 0;
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    EXPECT_TRUE(system_bus_ahead_kept());
    const timespec give_up = time_after(get_time(), 5.0);
    while (lists < 2 && seconds_between(give_up, get_time()) > 0) {
        pause_until(time_after(get_time(), 0.001));
    }
    EXPECT_EQ(lists, 2);  // asked before the round
    // The second round takes the second list, not a third.
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c1");
    EXPECT_EQ(list[1].remote_host, "192.0.2.7");
    EXPECT_EQ(bus_peer_opens(), 1);
    // The last look before a sleep does not take the third list, asked
    // ahead by the second round: it asks anew, and finds nobody.
    IdleTimer idle_since;
    idle_since.since = get_time();
    edit_settings().user_check_enabled = true;
    edit_settings().user_source = UserSource::logind;
    EXPECT_FALSE(run_last_look(registered<UserCheck>(), idle_since));
    EXPECT_GE(lists, 4);
    stop_bus_peers();
    restore_globals();
}

// The inhibitor check's question of the round rides along with the user
// check's: the peer answers the list of sessions only once the question about
// inhibitors has come, and the round's inhibitor check asks nothing more.
TEST(LogindSessionsBus, InhibitorQuestionRidesAlong) {
    restore_globals();
    edit_settings().inhibitor_check_enabled = true;
    static sd_bus_message* held = nullptr;
    static int inhibitor_questions = 0;
    inhibitor_questions = 0;
    serve_bus_peers([](sd_bus_message* m, unsigned, bool& hang_up) {
        const std::string member = sd_bus_message_get_member(m);
        if (member == "ListSessions" && inhibitor_questions == 0) {
            held = sd_bus_message_ref(m);
            return 1;
        }
        if (member == "ListInhibitors") {
            // Each answer names its question: "backup1" for the first.
            const std::string who = "backup" + std::to_string(++inhibitor_questions);
            sd_bus_reply_method_return(m, "a(ssssuu)", 1, "sleep", who.c_str(), "nightly", "block",
                                       0u, 42u);
            if (held != nullptr) {
                logind_answer(held, 0, hang_up);
                sd_bus_message_unref(held);
                held = nullptr;
            }
            return 1;
        }
        return logind_answer(m, 0, hang_up);
    });
    IdleTimer idle_since;
    idle_since.since = get_time();
    edit_settings().user_source = UserSource::logind;
    ASSERT_TRUE(run_round(registered<UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    ASSERT_TRUE(run_round(registered<InhibitorCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_SLEEP_INHIBITED);
    // The answer that rode along; a question of the check's own would be the
    // third, after the one the round asked ahead for the next.
    EXPECT_EQ(registered<InhibitorCheck>().state.last_inhibitor.who, "backup1");
    stop_bus_peers();
    restore_globals();
}

// More sessions than the bus lets one connection wait for replies at once:
// the peer holds its replies until nothing has come for a while, and refuses
// a call as dbus-daemon does once 128 wait. Every session is still asked
// about, never more than 64 at a time.
TEST(LogindSessionsBus, ManySessionsWithinTheBusLimit) {
    registered<UserCheck>().reset();
    static std::vector<sd_bus_message*> held;
    static std::size_t most_held = 0;
    static int refused = 0;
    held.clear();
    most_held = 0;
    refused = 0;
    constexpr int sessions = 300;
    serve_bus_peers(
        [](sd_bus_message* m, unsigned, bool&) {
            const std::string member = sd_bus_message_get_member(m);
            if (member == "ListSessions") {
                sd_bus_message* reply = nullptr;
                sd_bus_message_new_method_return(m, &reply);
                sd_bus_message_open_container(reply, 'a', "(susso)");
                for (int i = 0; i < sessions; ++i) {
                    const std::string id = "c" + std::to_string(i);
                    const std::string path = "/org/freedesktop/login1/session/" + id;
                    sd_bus_message_append(reply, "(susso)", id.c_str(), 1000u + i, "user", "",
                                          path.c_str());
                }
                sd_bus_message_close_container(reply);
                sd_bus_send(nullptr, reply, nullptr);
                sd_bus_message_unref(reply);
                return 1;
            }
            if (held.size() >= 128) {
                ++refused;
                return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                  "The maximum number of pending replies per "
                                                  "connection has been reached");
            }
            held.push_back(sd_bus_message_ref(m));
            most_held = std::max(most_held, held.size());
            return 1;
        },
        [] {
            for (sd_bus_message* m : held) {
                const std::string path = sd_bus_message_get_path(m);
                const char* tty = path == "/org/freedesktop/login1/session/c299" ? "pts/9" : "";
                sd_bus_reply_method_return(m, "a{sv}", 2, "Class", "s", "user", "TTY", "s", tty);
                sd_bus_message_unref(m);
            }
            held.clear();
        });
    std::vector<Session> list;
    int error = 0;
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(sessions));
    EXPECT_EQ(list.back().tty, "pts/9");
    // The next round, with the questions asked ahead, asks about each too.
    ASSERT_TRUE(logind_sessions().list_sessions(list, error)) << strerror(error);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(sessions));
    stop_bus_peers();
    // The questions the second round asked ahead for a third are still held.
    for (sd_bus_message* m : held) {
        sd_bus_message_unref(m);
    }
    held.clear();
    EXPECT_EQ(refused, 0);
    EXPECT_LE(most_held, 64u);
    registered<UserCheck>().reset();
}

TEST(LogindSessionsBus, ListOfAnotherTypeFails) {
    serve_bus_peers([](sd_bus_message* m, unsigned, bool&) {
        return sd_bus_reply_method_return(m, "as", 1, "alice");
    });
    std::vector<Session> list = {session("stale")};
    int error = 0;
    EXPECT_FALSE(logind_sessions().list_sessions(list, error));
    EXPECT_EQ(error, EBADMSG);
    EXPECT_TRUE(list.empty());
    stop_bus_peers();
}

#endif

}  // namespace
