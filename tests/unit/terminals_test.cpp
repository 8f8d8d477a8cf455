#include "checks/terminals.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

#include "terminal_fixture.h"

namespace {

constexpr double now = 1767000000.0;  // seconds of the wall clock

TEST(Utmp, UserLoginsOnly) {
    TerminalFixture fixture;
    // A line, user and host that fill their fields have no NUL.
    const std::string line32(32, 'l'), user32(32, 'u');
    fixture.utmp(
        {{"pts/3", "alice", "192.0.2.7", 4321}, {line32, user32, "", 7}, {"tty2", "", "", 9}},
        {{"tty1", "LOGIN", "", 600}}, LOGIN_PROCESS);
    std::string bytes = read_text(system_paths.utmp);
    bytes += std::string(100, 'x');  // a piece of a record, left out
    const std::vector<UtmpLogin> logins = parse_utmp(bytes);
    ASSERT_EQ(logins.size(), 2u);  // no user name, a getty's record: not logins
    EXPECT_EQ(logins[0].line, "pts/3");
    EXPECT_EQ(logins[0].user, "alice");
    EXPECT_EQ(logins[0].host, "192.0.2.7");
    EXPECT_EQ(logins[0].pid, 4321);
    EXPECT_EQ(logins[1].line, line32);
    EXPECT_EQ(logins[1].user, user32);
    EXPECT_TRUE(parse_utmp(bytes.substr(0, sizeof(utmp) - 1)).empty());

    fixture.utmp({}, {{"pts/3", "alice", "", 4321}}, DEAD_PROCESS);  // logged out
    std::vector<UtmpLogin> read;
    ASSERT_TRUE(read_utmp(read));
    EXPECT_TRUE(read.empty());
    system_paths.utmp = fixture.dir.file("no-utmp");
    read = {{"stale", "x", "", 1}};
    EXPECT_TRUE(read_utmp(read)) << "no utmp: no login, as who finds";
    EXPECT_TRUE(read.empty());
}

TEST(Terminal, LastInputOfPlainNamesBelowDev) {
    TerminalFixture fixture;
    fixture.terminal("pts/3", now - 90.5);
    fixture.terminal("tty2", now - 5);
    fixture.dir.write("secret", "");  // beside dev, out of reach
    const struct {
        const char* line;
        bool found;
    } cases[] = {
        {"pts/3", true},  {"tty2", true},     {"pts/4", false},     {":0", false},
        {"pts", false},   {"", false},        {"../secret", false}, {"pts/../tty2", false},
        {"/tty2", false}, {"./tty2", false},  {"pts//3", false},    {"pts/3/", false},
        {"tty2 ", false}, {"pts/3\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_last_input(c.line).has_value(), c.found) << c.line;
    }
    EXPECT_DOUBLE_EQ(*terminal_last_input("pts/3"), now - 90.5);
}

TEST(Terminal, IdleAgainstTheLimit) {
    EXPECT_FALSE(terminal_idle_past(now - 60, now, 1));  // a minute exactly
    EXPECT_TRUE(terminal_idle_past(now - 60.5, now, 1));
    EXPECT_FALSE(terminal_idle_past(now - 86400, now, 0));  // no limit
    EXPECT_FALSE(terminal_idle_past(now + 3600, now, 1));   // ahead of a clock set back
}

TEST(ProcStat, ParentAndTerminal) {
    const struct {
        const char* stat;
        std::optional<pid_t> parent;
        std::optional<uint64_t> terminal;
    } cases[] = {
        {"1234 (bash) S 1200 1234 1234 34816 1234 4194560 0", 1200, 34816},
        {"77 (sshd: root@pts/0) S 40 77 77 0 -1 4194560", 40, 0},
        {"5 (a) b) (c) R 4 5 5 1025 5", 4, 1025},  // a name with blanks and parentheses
        {"9 (x) S 1 9 9 -1 9", 1, 0},
        {"1 (init) S 0 1 1 0 -1", std::nullopt, 0},
        {"9 (x) S 1 9", 1, std::nullopt},  // cut short
        {"9 x S 1 9 9 0", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"9 (x) S z 9 9 q", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_stat_parent(c.stat), c.parent) << c.stat;
        EXPECT_EQ(parse_stat_terminal(c.stat), c.terminal) << c.stat;
    }
}

TEST(Terminal, NamesOfDeviceNumbers) {
    const std::pair<uint64_t, const char*> cases[] = {
        {makedev(136, 0), "pts/0"}, {makedev(136, 4095), "pts/4095"}, {makedev(4, 2), "tty2"},
        {makedev(4, 64), "ttyS0"},  {makedev(4, 65), "ttyS1"},        {makedev(8, 0), ""},
        {makedev(5, 1), ""},  // the console: whichever terminal it is now
    };
    for (const auto& [device, name] : cases) {
        EXPECT_EQ(terminal_name(device), name) << major(device) << ":" << minor(device);
    }
}

// sshd's process for a session (the leader), its child for the user and the
// shell below that: the shell's terminal and the utmp line of the user's
// process are found, and the latest input of them is taken. A process
// elsewhere is not looked at.
TEST(ProcessTree, TerminalsBelowTheLeader) {
    for (const bool children_files : {true, false}) {
        SCOPED_TRACE(children_files ? "children files" : "parents only");
        TerminalFixture fixture;
        fixture.process(100, 1, 0, {101}, children_files);
        fixture.process(101, 100, 0, {102}, children_files);
        fixture.process(102, 101, TerminalFixture::pts(3), {}, children_files);
        fixture.process(200, 1, TerminalFixture::pts(7), {}, children_files);  // another login
        fixture.terminal("pts/3", now - 600);
        fixture.terminal("pts/5", now - 30);
        fixture.terminal("pts/7", now);
        EXPECT_EQ(process_tree(100), (std::vector<pid_t>{100, 101, 102}));
        EXPECT_EQ(process_tree(100, 1), (std::vector<pid_t>{100, 101}));
        const std::vector<HeldTerminal> held = process_terminals(process_tree(100));
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].name, "pts/3");
        EXPECT_EQ(latest_terminal_input(process_tree(100), {}), now - 600);
        const std::vector<UtmpLogin> logins = {{"pts/5", "alice", "", 101},
                                               {"pts/7", "bob", "", 200}};
        EXPECT_EQ(latest_terminal_input(process_tree(100), logins), now - 30);
        EXPECT_EQ(latest_terminal_input(process_tree(300), logins), std::nullopt);  // gone
    }
}

TEST(ProcessTree, Bounded) {
    TerminalFixture fixture;
    // A chain deeper than three generations, and a process listing itself.
    fixture.process(10, 1, 0, {10, 11});
    fixture.process(11, 10, 0, {12});
    fixture.process(12, 11, 0, {13});
    fixture.process(13, 12, 0, {14});
    EXPECT_EQ(process_tree(10), (std::vector<pid_t>{10, 11, 12, 13}));
    std::vector<pid_t> many;
    for (pid_t pid = 1000; pid < 1100; ++pid) {
        many.push_back(pid);
    }
    fixture.process(20, 1, 0, many);
    EXPECT_EQ(process_tree(20).size(), 64u);
    EXPECT_TRUE(process_tree(0).empty());
}

// Users as who counts them: the logins whose process runs (one /proc does
// not show may still run: this test's own); with a limit, less those whose
// terminal has been idle for longer.
TEST(Utmp, CountsUsers) {
    TerminalFixture fixture;
    fixture.process(11, 1, TerminalFixture::pts(1));
    fixture.process(12, 1, TerminalFixture::pts(2));
    fixture.process(14, 1, 0);
    fixture.terminal("pts/1", now - 10);
    fixture.terminal("pts/2", now - 3600);
    fixture.utmp({{"pts/1", "alice", "", 11},
                  {"pts/2", "bob", "192.0.2.7", 12},
                  {"pts/3", "carol", "", 2000000000},  // no such process: died, not logged out
                  {":0", "dave", "", 14},              // no terminal to tell
                  {"pts/9", "eve", "", 0},             // no process known
                  {"pts/8", "frank", "", getpid()}});  // hidden from /proc
    const struct {
        uint32_t limit;
        unsigned int count;
    } cases[] = {{0, 5}, {1, 4}, {61, 5}};
    for (const auto& c : cases) {
        unsigned int count = 99;
        EXPECT_TRUE(count_utmp_users(c.limit, now, count));
        EXPECT_EQ(count, c.count) << "limit " << c.limit;
    }
    system_paths.utmp = fixture.dir.file("dev");  // a directory
    unsigned int count = 99;
    EXPECT_FALSE(count_utmp_users(1, now, count));
    EXPECT_EQ(count, 99u);
}

}  // namespace
