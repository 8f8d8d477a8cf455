#include "config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/warnings.h"
#include "cli/command_line.h"
#include "cli/hold_command.h"
#include "fixtures.h"

namespace {

void run(std::vector<std::string> args) {
    args.insert(args.begin(), "idlewarden");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    process_arguments(edit_settings(), static_cast<int>(args.size()), argv.data());
}

// One row of the argument table: the arguments, then the value each global must have afterwards.
// Rows are filled by position and seven neighbouring fields are all strings, so two swapped values
// still compile and show up only as a failing comparison.
struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    std::string config, ports, disks, interfaces, pid, log, interface;
    bool daemonize, verbose;
};

// The values expected when no argument names another path. A change to a built-in path has to be
// repeated here, or the rows that leave that setting alone fail.
const std::string C = "/etc/idlewarden/config", P = "/etc/idlewarden/ports",
                  D = "/etc/idlewarden/disks", I = "/etc/idlewarden/interfaces",
                  PID = "/var/run/idlewarden.pid", L = "/var/log/idlewarden.log";

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgumentCase. It makes a failing row show its name.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class ArgumentTable : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTable, SetsExactlyTheNamedSettings) {
    const ArgumentCase& c = GetParam();
    run(c.args);
    EXPECT_EQ(edit_settings().config_filename, c.config);
    EXPECT_EQ(edit_settings().ports_filename, c.ports);
    EXPECT_EQ(edit_settings().disks_filename, c.disks);
    EXPECT_EQ(edit_settings().interfaces_filename, c.interfaces);
    EXPECT_EQ(edit_settings().pid_filename, c.pid);
    EXPECT_EQ(edit_settings().log_filename, c.log);
    EXPECT_EQ(edit_settings().interface_name, c.interface);
    EXPECT_EQ(edit_settings().daemonize, c.daemonize);
    EXPECT_EQ(edit_settings().verbose_logging_enabled, c.verbose);
}

// Long options with a value also accept "=", split at the first one: "--pidfile=x=y.pid" gives
// "x=y.pid", and "--log=" gives an empty name. Short options and switches don't, so "-i=eth1" and
// "--verbose-log=yes" change nothing. An option takes the next argument whatever it looks like,
// hence "--log -D" logs to "-D" and does not daemonize. One that comes last without a value leaves
// its default. "all" becomes the empty interface name, in lower case only, and "-DF" is not read
// as "-D -F".
INSTANTIATE_TEST_SUITE_P(
    ProcessArguments, ArgumentTable,
    testing::Values(
        ArgumentCase{"none", {}, C, P, D, I, PID, L, "eth0", false, false},
        ArgumentCase{"every_option",
                     {"--config", "c", "--ports", "p", "--disks", "d", "--interfaces", "i",
                      "--pidfile", "x.pid", "-i", "wlan0", "--log", "l.log", "-D", "--verbose-log"},
                     "c",
                     "p",
                     "d",
                     "i",
                     "x.pid",
                     "l.log",
                     "wlan0",
                     true,
                     true},
        ArgumentCase{
            "short_log", {"-l", "short.log"}, C, P, D, I, PID, "short.log", "eth0", false, false},
        ArgumentCase{
            "log_takes_dash_D", {"--log", "-D"}, C, P, D, I, PID, "-D", "eth0", false, false},
        ArgumentCase{
            "all_means_every_interface", {"-i", "all"}, C, P, D, I, PID, L, "", false, false},
        ArgumentCase{"ALL_is_a_name", {"-i", "ALL"}, C, P, D, I, PID, L, "ALL", false, false},
        ArgumentCase{"empty_interface", {"-i", ""}, C, P, D, I, PID, L, "", false, false},
        ArgumentCase{
            "trailing_pidfile", {"-D", "--pidfile"}, C, P, D, I, PID, L, "eth0", true, false},
        ArgumentCase{"second_config_wins",
                     {"--config", "a", "--config", "b"},
                     "b",
                     P,
                     D,
                     I,
                     PID,
                     L,
                     "eth0",
                     false,
                     false},
        ArgumentCase{"later_wins",
                     {"-D", "-F", "--log", "a", "-l", "b"},
                     C,
                     P,
                     D,
                     I,
                     PID,
                     "b",
                     "eth0",
                     false,
                     false},
        ArgumentCase{"equals_form",
                     {"--config=c", "--ports=p", "--disks=d", "--interfaces=i", "--pidfile=x=y.pid",
                      "--log=", "-i=eth1", "--verbose-log=yes", "-l=z"},
                     "c",
                     "p",
                     "d",
                     "i",
                     "x=y.pid",
                     "",
                     "eth0",
                     false,
                     false},
        ArgumentCase{"unknown_arguments_skipped",
                     {"--help", "-x", "-DF", "--confg=foo", "--=x", "-", "stray", "-i"},
                     C,
                     P,
                     D,
                     I,
                     PID,
                     L,
                     "eth0",
                     false,
                     false},
        ArgumentCase{"verbose_twice",
                     {"--verbose-log", "--verbose-log"},
                     C,
                     P,
                     D,
                     I,
                     PID,
                     L,
                     "eth0",
                     false,
                     true}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST(ProcessArguments, DryRunOnlyTurnsOn) {
    run({"--log", "--dry-run"});
    EXPECT_FALSE(edit_settings().dry_run);  // a value, not the option
    run({"--dry-run", "--dry-run"});
    EXPECT_TRUE(edit_settings().dry_run);
}

TEST(ReadSettings, CommandLineWinsOverTheFileItNames) {
    TempDir dir;
    const std::string config = dir.write(
        "config", "LOG_FILE=/from/file.log\nDAEMONIZE=yes\nIDLE_TIMEOUT=30\nETH_INTERFACE=eth9\n");
    std::vector<std::string> args = {"idlewarden", "--config", "/nonexistent", "--config", config,
                                     "-F",         "-l",       "cli.log",      "-i",       "all"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    read_settings(edit_settings(), static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(edit_settings().config_filename, config);
    EXPECT_EQ(edit_settings().log_filename, "cli.log");
    EXPECT_FALSE(edit_settings().daemonize);
    EXPECT_EQ(edit_settings().interface_name, "");
    EXPECT_EQ(edit_settings().idle_timeout,
              30u);  // not on the command line: the file's value stands
}

// Takes the strings by reference because the result points into them: the caller has to keep args
// alive and unchanged while argv is in use. The result is one longer than args for the closing
// null, so callers pass args.size() as the count.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Skipped arguments are reported, each once, although the command line is
// applied before and after the configuration file.
TEST(ReadSettings, ReportsSkippedArgumentsOnce) {
    TempDir dir;
    std::vector<std::string> args = {"idlewarden", "--config",       dir.write("config", "\n"),
                                     "--help=x",   "--confg=foo",    "-DF",
                                     "stray\r",    "--check-config", "-t",
                                     "-l",         "--verbose",      "--pidfile"};
    std::vector<char*> argv = argv_of(args);
    read_settings(edit_settings(), static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(take_warnings(),
              (std::vector<std::string>{"Unknown command-line argument '--help=x' ignored",
                                        "Unknown command-line argument '--confg=foo' ignored",
                                        "Unknown command-line argument '-DF' ignored",
                                        "Unknown command-line argument 'stray\\x0d' ignored",
                                        "Option '--pidfile' needs a value, ignored"}));
    EXPECT_EQ(edit_settings().log_filename, "--verbose");
    EXPECT_EQ(edit_settings().pid_filename, PID);
}

// At a terminal, a mistyped option that the daemon ignores is no reason to
// think it did not start; elsewhere (a service manager, a script) the
// warning stays as it was.
TEST(ReadSettings, UnknownArgumentAtATerminalSaysTheDaemonStarts) {
    EXPECT_EQ(unknown_argument_warning("--check-conifg", false),
              "Unknown command-line argument '--check-conifg' ignored");
    EXPECT_EQ(unknown_argument_warning("-V", true),
              "Unknown command-line argument '-V' ignored; the daemon is starting anyway, Ctrl-C "
              "stops it");
    // Standard error is no terminal here: the daemon's start adds nothing.
    if (isatty(STDERR_FILENO) == 1) {
        GTEST_SKIP() << "standard error is a terminal";
    }
    std::vector<std::string> args = {"idlewarden", "-V"};
    std::vector<char*> argv = argv_of(args);
    process_arguments(edit_settings(), static_cast<int>(args.size()), argv.data(), true, true);
    EXPECT_EQ(take_warnings(),
              std::vector<std::string>{"Unknown command-line argument '-V' ignored"});
}

TEST(RunMode, FirstRequestWins) {
    struct ModeCase {
        std::vector<std::string> args;
        RunMode expected;
    };
    const ModeCase cases[] = {
        {{}, RunMode::daemon},
        {{"-D", "--verbose-log"}, RunMode::daemon},
        {{"--help"}, RunMode::help},
        {{"-h"}, RunMode::help},
        {{"--version"}, RunMode::version},
        {{"--check-config"}, RunMode::check_config},
        // As sshd -t and nginx -t.
        {{"-t"}, RunMode::check_config},
        {{"-D", "-t", "--quiet"}, RunMode::check_config},
        {{"--log", "-t"}, RunMode::daemon},
        {{"-t", "--help"}, RunMode::help},
        {{"--check-config", "--version", "-h"}, RunMode::version},
        {{"-D", "-h", "--version"}, RunMode::help},
        {{"--log", "--help"}, RunMode::daemon},
        {{"-i", "--version", "--check-config"}, RunMode::check_config},
        {{"--pidfile", "x", "--help"}, RunMode::help},
        {{"--helpme", "-H", "--Version"}, RunMode::daemon},
        {{"--config"}, RunMode::daemon},
        // What follows the hold belongs to its command.
        {{"--config", "c", "--hold", "backup", "--", "tool", "--help", "--check-config"},
         RunMode::hold},
        {{"--log", "--hold", "--version"}, RunMode::version},
    };
    for (const ModeCase& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "idlewarden");
        std::vector<char*> argv = argv_of(args);
        EXPECT_EQ(requested_run_mode(static_cast<int>(args.size()), argv.data()), c.expected)
            << testing::PrintToString(c.args);
    }
}

TEST(FlagGiven, NotAsTheValueOfAnOption) {
    struct FlagCase {
        std::vector<std::string> args;
        bool expected;
    };
    // The flag's position is free, but the argument after "--log" is its value: "--log --quiet" is
    // false, while "--log x --quiet" is true. Only the exact spelling matches.
    const FlagCase cases[] = {
        {{"--check-config", "--quiet"}, true}, {{"--quiet", "--check-config"}, true},
        {{"--check-config"}, false},           {{"--log", "--quiet", "--check-config"}, false},
        {{"--log", "x", "--quiet"}, true},     {{"--quiet=yes", "-quiet"}, false},
    };
    for (const FlagCase& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "idlewarden");
        std::vector<char*> argv = argv_of(args);
        EXPECT_EQ(flag_given(static_cast<int>(args.size()), argv.data(), "--quiet"), c.expected)
            << testing::PrintToString(c.args);
    }
}

// Dots and spaces are fine inside a name. Refused are the empty name, "." and "..", and names with
// a slash, which would lead out of the directory or below it.
TEST(Hold, NamesAreFileNamesOfTheDirectory) {
    for (const char* good : {"backup", "nightly backup", ".hidden", "a..b"}) {
        EXPECT_TRUE(valid_hold_name(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd", "../x"}) {
        EXPECT_FALSE(valid_hold_name(bad)) << bad;
    }
}

TEST(Usage, OneLinePerOption) {
    const std::string usage = usage_text();
    EXPECT_EQ(usage.rfind("Usage: idlewarden", 0), 0u);
    for (const char* option : {"-D", "-F", "--config", "--ports", "--interfaces", "--disks",
                               "--pidfile", "-i", "--log", "-l", "--verbose-log", "--dry-run",
                               "--check-config", "-t", "--quiet", "-h", "--help", "--version"}) {
        std::size_t lines = 0;
        std::size_t start = 0;
        while (start < usage.size()) {
            const std::size_t end = usage.find('\n', start);
            const std::string line = usage.substr(start, end - start);
            const std::string padded = line + " ";
            for (const char* sep : {" ", ","}) {
                if (padded.find(std::string(" ") + option + sep) != std::string::npos) {
                    ++lines;
                    break;
                }
            }
            start = end + 1;
        }
        EXPECT_EQ(lines, 1u) << option;
    }
    EXPECT_EQ(version_text().rfind("idlewarden ", 0), 0u);
}

// The watches that are off without a configuration file close the summary,
// each key's text in one column, lines that go on indented to it.
TEST(Usage, WatchesEndTheSummary) {
    // The descriptions start after 31 characters, which leaves two spaces behind the longest key,
    // CONNECTION_CHECKING=enabled. A longer key would move the column for all the lines.
    const std::string watches =
        "Watches beyond the ports file, each off unless the configuration file enables it\n"
        "(the shipped one does):\n"
        "  IPV6_TRAFFIC=enabled         IPv6 frames to or from a listed port count too\n"
        "  CONNECTION_CHECKING=enabled  an open TCP connection on a listed port keeps the\n"
        "                               machine awake, even when it carries no traffic\n"
        "  INHIBITOR_CHECKING=enabled   a logind lock (systemd-inhibit --what=sleep or\n"
        "                               idle, mode block) keeps the machine awake\n";
    const std::string usage = usage_text();
    // Has to stop the test, not just record a failure: with a shorter text the subtraction below
    // would wrap around and substr would throw.
    ASSERT_GE(usage.size(), watches.size());
    EXPECT_EQ(usage.substr(usage.size() - watches.size()), watches);
}

}  // namespace
