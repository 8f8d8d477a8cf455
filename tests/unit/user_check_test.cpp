#include "checks/user_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "base/signals.h"
#include "fixtures.h"
#include "terminal_fixture.h"

namespace {

constexpr const char* real_wc = "/usr/bin/wc";

// Runs the user check with a directory of its own as the whole search path, so
// that the shell finds only the `who` and `wc` that a test puts there.
class UserCheck : public testing::Test {
  protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        saved_path = path == nullptr ? std::nullopt : std::optional<std::string>(path);
        bin = dir.path() + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(setenv("PATH", bin.c_str(), 1), 0);
    }
    void TearDown() override {
        if (saved_path) {
            setenv("PATH", saved_path->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    void script(const std::string& name, const std::string& body) const {
        const std::string path = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    void use_real_wc() const { ASSERT_EQ(symlink(real_wc, (bin + "/wc").c_str()), 0); }
    // The fake clock, ten times as fast as real waits, and the warnings in
    // `log`.
    void fast_clock() {
        fake_time::install(1000.0);
        fake_time::scale_real_waits(10.0);
        logfile.stream = &log;
        log_startup_warnings();
    }

    TempDir dir;
    std::string bin;
    std::optional<std::string> saved_path;
    std::ostringstream log;
};

TEST(UserCount, ParsesTheLine) {
    struct CountCase {
        const char* line;
        unsigned int expected;
    };
    const CountCase cases[] = {
        {"2\n", 2},
        {"0\n", 0},
        {"      3\n", 3},
        {"\t7", 7},
        {"12 users\n", 12},
        {"none\n", 0},
        {"", 0},
        {"\n", 0},
        {"4294967296\n", 4294967295u},  // more users than fit still means somebody
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "line '" << c.line << "'");
        EXPECT_EQ(parse_user_count(c.line), c.expected);
    }
}

TEST_F(UserCheck, Outcomes) {
    struct UserCase {
        const char* name;
        const char* who;  // script body; nullptr: no `who` at all
        const char* wc;   // script body; nullptr: the real wc
        bool result;
        bool logged_on;  // when result is true
    };
    const UserCase cases[] = {
        {"two users", "echo 'alice pts/0 2026-01-01 10:00'; echo 'bob pts/1 2026-01-01 10:01'",
         nullptr, true, true},
        {"nobody", "exit 0", nullptr, true, false},
        {"who missing, wc present", nullptr, nullptr, false, false},  // no count, not nobody
        {"no output at all", "exit 0", "exit 0", false, false},
        {"blanks before the number", "exit 0", "echo '      3'", true, true},
        {"line with no number", "exit 0", "echo 'no users'", true, false},
        {"count without newline", "exit 0", "printf 1", true, true},
        {"failing pipeline that still prints", "exit 3", "echo 1; exit 4", true, true},
    };
    for (const UserCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((bin + "/who").c_str());
        unlink((bin + "/wc").c_str());
        if (c.who != nullptr) {
            script("who", c.who);
        }
        if (c.wc != nullptr) {
            script("wc", c.wc);
        } else {
            use_real_wc();
        }
        // Start from the opposite answer, so that a value left alone shows.
        bool logged_on = !c.logged_on;
        EXPECT_EQ(user_logged_on(logged_on), c.result);
        EXPECT_EQ(logged_on, c.result ? c.logged_on : !c.logged_on);
    }
}

TEST_F(UserCheck, ResetsTheTimerOnlyForALoggedOnUser) {
    fake_time::install(1000.0);
    IdleTimer idle_since = idle_timer_at(5.0);
    use_real_wc();

    script("who", "exit 0");
    run_round(registered<::UserCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    unlink((bin + "/wc").c_str());
    script("wc", "exit 0");
    run_round(registered<::UserCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    unlink((bin + "/wc").c_str());
    use_real_wc();
    script("who", "echo 'alice pts/0'; echo 'bob pts/1'");
    fake_time::set(1500.75);
    run_round(registered<::UserCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1500.75);
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
}

// Without `who` on the search path the pipeline would count nobody: the
// check gives no count, warns once until `who` is there again, and runs no
// shell, which would only complain on standard error.
TEST_F(UserCheck, MissingWhoIsWarnedAboutOnce) {
    fast_clock();
    use_real_wc();
    const std::string runs = dir.file("wc.runs");
    unlink((bin + "/wc").c_str());
    script("wc", "echo run >> '" + runs + "'; echo 0");
    IdleTimer idle_since = idle_timer_at(5.0);
    for (int round = 0; round < 3; ++round) {
        begin_check("user");
        EXPECT_TRUE(run_round(registered<::UserCheck>(), idle_since));
        EXPECT_EQ(find_check("user")->report.error, "Cannot count users: who not found");
    }
    EXPECT_EQ(read_text(runs), "") << "a shell was started";
    EXPECT_EQ(occurrences(log.str(), "] WARNING - Cannot count users: who not found\n"), 1)
        << log.str();
    script("who", "echo 'alice pts/0'");
    unlink((bin + "/wc").c_str());
    use_real_wc();
    EXPECT_TRUE(run_round(registered<::UserCheck>(), idle_since));
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    unlink((bin + "/who").c_str());
    bool logged_on = true;
    EXPECT_FALSE(user_logged_on(logged_on));
    EXPECT_EQ(occurrences(log.str(), "Cannot count users: who not found"), 2)
        << "gone again after it was found: told again";
}

// With who as the source and an idle limit, utmp is read instead of running
// who, and a login whose terminal has had no input for longer than the limit
// does not count.
TEST_F(UserCheck, IdleLimitReadsUtmp) {
    fake_time::install(1000.0);
    TerminalFixture fixture;
    const double wall = wall_clock_now();
    use_real_wc();
    script("who", "echo 'alice pts/0'; echo 'bob pts/1'");
    fixture.process(300, 1, TerminalFixture::pts(4));
    fixture.utmp({{"pts/4", "carol", "192.0.2.7", 300}});
    edit_settings().user_idle_limit = 1;
    const struct {
        double input;  // seconds before now
        bool counts;
    } cases[] = {{5, true}, {90, false}};
    for (const auto& c : cases) {
        fixture.terminal("pts/4", wall - c.input);
        IdleTimer idle_since = idle_timer_at(5.0);
        EXPECT_TRUE(run_round(registered<::UserCheck>(), idle_since));
        EXPECT_EQ(find_check("user")->report.values[""], c.counts ? 1.0 : 0.0);
        EXPECT_EQ(idle_since.reason, c.counts ? REASON_USER_LOGGED_ON : REASON_PROGRAM_START);
    }
    EXPECT_FALSE(user_check_open());
}

// A count from who | wc -l that fails is no proof that nobody is logged on:
// the round counts the logins in utmp instead, and the report still names the
// failure. Only when utmp cannot be read either does the round count nobody.
TEST_F(UserCheck, FailedCountFallsBackToUtmp) {
    fast_clock();
    TerminalFixture fixture;
    fixture.process(300, 1, TerminalFixture::pts(4));
    enum class Utmp { login, no_login, unreadable };
    struct FallbackCase {
        const char* name;
        const char* who;  // script body; nullptr: no `who` at all
        const char* wc;   // script body; nullptr: the real wc
        Utmp utmp;
        const char* error;
        bool counts;
    };
    const char* const no_count = "no count from who | wc -l";
    const char* const no_who = "Cannot count users: who not found";
    const FallbackCase cases[] = {
        {"who missing", nullptr, nullptr, Utmp::login, no_who, true},
        {"who hangs", "exec /bin/sleep 30", nullptr, Utmp::login, no_count, true},
        {"no output", "exit 0", "exit 0", Utmp::login, no_count, true},
        {"who missing, nobody in utmp", nullptr, nullptr, Utmp::no_login, no_who, false},
        {"who missing, utmp unreadable", nullptr, nullptr, Utmp::unreadable, no_who, false},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((bin + "/who").c_str());
        unlink((bin + "/wc").c_str());
        std::filesystem::remove_all(system_paths.utmp);
        if (c.who != nullptr) {
            script("who", c.who);
        }
        if (c.wc != nullptr) {
            script("wc", c.wc);
        } else {
            use_real_wc();
        }
        if (c.utmp == Utmp::unreadable) {
            ASSERT_EQ(mkdir(system_paths.utmp.c_str(), 0755), 0);
        } else {
            fixture.utmp(c.utmp == Utmp::login
                             ? std::vector<UtmpLogin>{{"pts/4", "carol", "192.0.2.7", 300}}
                             : std::vector<UtmpLogin>{});
        }
        IdleTimer idle_since = idle_timer_at(5.0);
        begin_check("user");
        EXPECT_TRUE(run_round(registered<::UserCheck>(), idle_since));
        EXPECT_FALSE(user_check_open());
        EXPECT_EQ(find_check("user")->report.error, c.error);
        EXPECT_EQ(idle_since.reason, c.counts ? REASON_USER_LOGGED_ON : REASON_PROGRAM_START);
        if (c.utmp != Utmp::unreadable) {
            EXPECT_EQ(find_check("user")->report.values[""], c.counts ? 1.0 : 0.0);
        }
    }
    EXPECT_EQ(occurrences(log.str(), "] WARNING - " + std::string(no_who) + "\n"), 2)
        << "once, and once more after who was found again\n"
        << log.str();
    EXPECT_EQ(occurrences(log.str(), "] WARNING - The user check did not finish in 2 s\n"), 1)
        << log.str();
}

bool gone_or_zombie(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(") ");
    return stat.empty() || (end != std::string::npos && stat[end + 2] == 'Z');
}

// The pid that the fake `who` wrote, once it is there.
pid_t pid_in(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = read_text(path);
        if (!text.empty() && text.back() == '\n') {
            return static_cast<pid_t>(std::stol(text));
        }
        usleep(10000);
    }
    return -1;
}

bool ends_soon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (gone_or_zombie(pid)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A pipeline that does not finish in time is killed, counts as nobody logged
// on, and is reported once until a check succeeds again. The clock runs ten
// times fast here, so the two seconds pass in a fifth of one.
TEST_F(UserCheck, HungPipelineIsKilledAfterTwoSeconds) {
    fast_clock();
    use_real_wc();
    const std::string pid_file = dir.file("who.pid");
    script("who", "echo $$ > '" + pid_file + "'; echo 'alice pts/0'; exec /bin/sleep 30");
    for (int round = 0; round < 2; ++round) {
        unlink(pid_file.c_str());
        bool logged_on = true;
        EXPECT_FALSE(user_logged_on(logged_on));
        EXPECT_TRUE(logged_on) << "left alone";
        const pid_t who = pid_in(pid_file);
        ASSERT_GT(who, 0);
        EXPECT_TRUE(ends_soon(who)) << "the hung who is still running";
        EXPECT_GE(fake_time::now(), 1000.0 + 2.0 * (round + 1));
    }
    auto warnings = [&] {
        std::istringstream lines(log.str());
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            n += line.find("] WARNING - The user check did not finish in 2 s") != std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(warnings(), 1);

    unlink((bin + "/who").c_str());
    script("who", "echo 'alice pts/0'");
    bool logged_on = false;
    EXPECT_TRUE(user_logged_on(logged_on));
    EXPECT_TRUE(logged_on);
    script("who", "exec /bin/sleep 30");
    EXPECT_FALSE(user_logged_on(logged_on));
    EXPECT_EQ(warnings(), 2) << "after a success, a hang is reported again";
}

// SIGTERM while the check waits for a hung pipeline cuts the check short at
// once, and the daemon's way out (main returning, so exit) ends the pipeline.
TEST_F(UserCheck, SigtermDuringTheCheckEndsTheDaemon) {
    use_real_wc();
    const std::string pid_file = dir.file("who.pid");
    EXPECT_EXIT(
        {
            install_signal_handlers();
            script("who", "echo $$ > '" + pid_file + "'; kill -TERM " + std::to_string(getpid()) +
                              "; exec /bin/sleep 30");
            bool logged_on = false;
            user_logged_on(logged_on);
            handle_pending_signals();
            exit(stop_requested() && user_check_open() ? 0 : 7);
        },
        testing::ExitedWithCode(0), "");
    const pid_t who = pid_in(pid_file);
    ASSERT_GT(who, 0);
    EXPECT_TRUE(ends_soon(who)) << "the pipeline outlived the daemon";
}

// A signal cuts the check short before its answer, without a word; the next
// call, once the signal's work is done, goes on with the same pipeline.
TEST_F(UserCheck, ASignalCutsTheCheckShortAndTheNextCallGoesOn) {
    use_real_wc();
    logfile.stream = &log;
    ASSERT_TRUE(install_signal_handlers());
    const std::string runs = dir.file("who.runs");
    script("who", "echo run >> '" + runs + "'; /bin/sleep 0.1; echo 'alice pts/0'");
    IdleTimer idle_since;
    raise(SIGUSR1);
    EXPECT_FALSE(run_round(registered<::UserCheck>(), idle_since));
    EXPECT_TRUE(user_check_open());
    EXPECT_EQ(log.str(), "");
    EXPECT_TRUE(handle_pending_signals());
    EXPECT_TRUE(run_round(registered<::UserCheck>(), idle_since));
    EXPECT_FALSE(user_check_open());
    EXPECT_EQ(idle_since.reason, REASON_USER_LOGGED_ON);
    EXPECT_EQ(read_text(runs), "run\n") << "asked once, not anew";
    EXPECT_EQ(log.str().find("WARNING"), std::string::npos) << log.str();
}

// The time limit holds across a cut: a check cut short at its start and then
// left to a hung pipeline gives up two seconds after it began, on the fake
// clock that drives the wait.
TEST_F(UserCheck, TheTimeLimitHoldsAcrossACut) {
    fast_clock();
    use_real_wc();
    ASSERT_TRUE(install_signal_handlers());
    script("who", "exec /bin/sleep 30");
    bool logged_on = false;
    raise(SIGUSR1);
    EXPECT_FALSE(user_logged_on(logged_on));
    EXPECT_TRUE(user_check_open());
    EXPECT_EQ(fake_time::now(), 1000.0);
    handle_pending_signals();
    fake_time::advance(0.5);
    EXPECT_FALSE(user_logged_on(logged_on));
    EXPECT_FALSE(user_check_open());
    EXPECT_GE(fake_time::now(), 1002.0);
    EXPECT_LT(fake_time::now(), 1002.5) << "the limit began anew after the cut";
    EXPECT_NE(log.str().find("] WARNING - The user check did not finish in 2 s"), std::string::npos)
        << log.str();
}

// The shell and the utilities it runs see none of the daemon's descriptors.
// A descriptor opened without close-on-exec shows that the listing would see
// one that leaked.
TEST_F(UserCheck, ShellInheritsNoDescriptorOfTheDaemon) {
    const std::string log_path = dir.file("idlewarden.log");
    const std::string control_path = dir.write("control", "");
    const std::string listing = dir.file("fds");
    edit_settings().log_filename = log_path;
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    ASSERT_TRUE(log_stream.is_open());
    const int control = open(control_path.c_str(), O_RDONLY);
    ASSERT_GE(control, 0);

    use_real_wc();
    script("who", "for fd in /proc/$$/fd/*; do /bin/readlink \"$fd\"; done > '" + listing + "'");
    bool logged_on = true;
    const bool result = user_logged_on(logged_on);
    close(control);
    log_stream.close();

    EXPECT_TRUE(result);
    EXPECT_FALSE(logged_on);
    std::istringstream lines(read_text(listing));
    std::vector<std::string> targets;
    for (std::string line; std::getline(lines, line);) {
        targets.push_back(line);
    }
    EXPECT_NE(std::find(targets.begin(), targets.end(), control_path), targets.end())
        << "the listing does not show inherited descriptors";
    EXPECT_EQ(std::find(targets.begin(), targets.end(), log_path), targets.end())
        << "the log file reached the shell";
}

}  // namespace
