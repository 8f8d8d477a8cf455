#include "config/reload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "cli/command_line.h"
#include "config/list_files.h"
#include "config/settings.h"
#include "daemon/main_loop.h"
#include "fixtures.h"
#include "report/status_file.h"
#include "traffic/packet_prefilter.h"

namespace {

// A daemon started with a configuration and a ports file of the scratch
// directory and `-i lo` on its command line, as start-up reads them.
class Reload : public testing::Test {
  protected:
    void SetUp() override {
        supported_sleep_states = {"freeze", "mem"};
        write("IDLE_TIMEOUT=20\nSLEEP_STATE=mem\n", "22\n");
        arguments = {"idlewarden",
                     "--config",
                     dir.file("config"),
                     "--ports",
                     dir.file("ports"),
                     "--interfaces",
                     dir.file("none"),
                     "--disks",
                     dir.file("none"),
                     "-i",
                     "lo"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        remember_start_settings(static_cast<int>(argv.size()), argv.data());
        read_settings(edit_settings(), static_cast<int>(argv.size()), argv.data());
        process_ports_file(edit_settings(), edit_settings().ports_filename);
        take_warnings();
        logfile.stream = &log;
        log_startup_warnings();  // after start-up: warnings go to the log
    }
    void write(const std::string& config, const std::string& port_list) {
        dir.write("config", config);
        dir.write("ports", port_list);
    }
    bool reload() {
        return reload_configuration({.more_warnings = warn_if_ports_too_long_for_prefilter,
                                     .restart =
                                         [this](const Settings& before) {
                                             restart_checks_after_reload(before);
                                             ++traffic_set_ups;
                                         },
                                     .watching = [] { return "Watching again"; }});
    }
    TempDir dir;
    std::vector<std::string> arguments;
    std::ostringstream log;
    int traffic_set_ups = 0;
};

TEST_F(Reload, NewSettingsApplyAndTheCommandLineStillWins) {
    write("IDLE_TIMEOUT=30\nSLEEP_STATE=freeze\nCPU_CHECKING=enabled\nETH_INTERFACE=eth1\n",
          "22\n445\n");
    ASSERT_TRUE(reload());
    EXPECT_EQ(edit_settings().idle_timeout, 30u);
    EXPECT_EQ(edit_settings().sleep_state_inuse, 0);
    EXPECT_TRUE(edit_settings().cpu_check_enabled);
    EXPECT_EQ(edit_settings().interface_name, "lo")
        << "the command line wins over the file, as at start-up";
    EXPECT_EQ(edit_settings().ports, (std::vector<uint16_t>{22, 445}));
    EXPECT_EQ(traffic_set_ups, 1);
    EXPECT_EQ(occurrences(log.str(), "] Configuration reloaded\n"), 1);
    EXPECT_EQ(occurrences(log.str(), "] Watching again\n"), 1);
    EXPECT_EQ(occurrences(log.str(), "WARNING"), 0) << log.str();

    // A key no longer in the file is back at its built-in value.
    write("SLEEP_STATE=mem\n", "22\n");
    ASSERT_TRUE(reload());
    EXPECT_EQ(edit_settings().idle_timeout, 15u);
    EXPECT_FALSE(edit_settings().cpu_check_enabled);
    EXPECT_EQ(edit_settings().ports, (std::vector<uint16_t>{22}));
}

// Settings that choose no sleep state take the first the kernel lists, and
// the log says so in the words start-up uses.
TEST_F(Reload, NoSleepStateChosenTakesTheFirst) {
    write("IDLE_TIMEOUT=30\n", "22\n");
    ASSERT_TRUE(reload());
    EXPECT_EQ(edit_settings().sleep_state_inuse, 0);
    EXPECT_EQ(occurrences(log.str(), "] WARNING - No sleep state chosen, using freeze\n"), 1)
        << log.str();
}

// A mistake that --check-config would count keeps everything in force.
TEST_F(Reload, AMistakeKeepsTheSettingsInForce) {
    write("IDLE_TIMEOUT=forty\nCPU_CHECKING=enabled\nSLEEP_STATE=mem\n", "22\n80\n70000\n");
    EXPECT_FALSE(reload());
    EXPECT_EQ(edit_settings().idle_timeout, 20u);
    EXPECT_FALSE(edit_settings().cpu_check_enabled);
    EXPECT_EQ(edit_settings().sleep_state_inuse, 1);
    EXPECT_EQ(edit_settings().ports, (std::vector<uint16_t>{22}));
    EXPECT_EQ(traffic_set_ups, 0);
    EXPECT_EQ(
        occurrences(log.str(), "] ERROR - Configuration not reloaded: 2 problems, see above\n"), 1)
        << log.str();
    EXPECT_EQ(occurrences(log.str(), "Configuration reloaded"), 0);
    EXPECT_EQ(occurrences(log.str(), "Watching"), 0);
}

// A file caught while an editor or a copy writes it is not read: a key after
// the cut would otherwise fall back to its built-in value, a port cut short
// would go unwatched.
TEST_F(Reload, AnEmptyOrHalfWrittenFileIsNotRead) {
    struct CutCase {
        std::string text;
        std::string port_list;
        std::string names;  // the interfaces and disks files
        std::string logged;
    };
    const std::string path = dir.file("config");
    const std::string cut = " ends without a newline (still being written?)";
    const std::string whole = "IDLE_TIMEOUT=30\nSLEEP_STATE=freeze\n";
    const CutCase cases[] = {
        {"", "22\n445\n", "", path + " is empty"},
        {"IDLE_TIMEOUT=3", "22\n445\n", "", path + cut},
        {"IDLE_TIMEOUT=30\nSLEEP_STATE=freeze\nCPU_CHECKING=enab", "22\n445\n", "", path + cut},
        {whole, "22\n44", "", dir.file("ports") + cut},
        {whole, "22", "", dir.file("ports") + cut},
        {whole + "NET_CHECKING=enabled\n", "22\n445\n", "lo\neth", dir.file("none") + cut},
        {whole + "DISK_CHECKING=enabled\n", "22\n445\n", "sda", dir.file("none") + cut},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.text + "|" + c.port_list + "|" + c.names);
        log.str("");
        write(c.text, c.port_list);
        dir.write("none", c.names);
        EXPECT_FALSE(reload());
        EXPECT_EQ(edit_settings().idle_timeout, 20u);
        EXPECT_EQ(edit_settings().sleep_state_inuse, 1);
        EXPECT_EQ(edit_settings().ports, (std::vector<uint16_t>{22}));
        EXPECT_EQ(traffic_set_ups, 0);
        EXPECT_EQ(
            occurrences(log.str(), "] ERROR - Configuration not reloaded: " + c.logged + "\n"), 1)
            << log.str();
        EXPECT_EQ(occurrences(log.str(), "WARNING"), 0) << log.str();
        EXPECT_FALSE(edit_settings().net_check_enabled);
        EXPECT_FALSE(edit_settings().disk_check_enabled);
    }
    // Written out, the same files are taken; a names file that no check on
    // reads is not looked at.
    write("IDLE_TIMEOUT=3\nSLEEP_STATE=mem\n", "22\n445\n");
    dir.write("none", "sda");
    EXPECT_TRUE(reload());
    EXPECT_EQ(edit_settings().idle_timeout, 3u);
    EXPECT_EQ(edit_settings().ports, (std::vector<uint16_t>{22, 445}));
}

// The status file says when the settings in force were read, so that
// --status can tell a file changed since: a reload taken moves the time, a
// refused one does not.
TEST_F(Reload, TheStatusFileSaysWhenTheSettingsWereRead) {
    const auto read_at = [] {
        return nlohmann::json::parse(
            status_text(0.0, wall_clock_now()))["daemon"]["settings"]["read_at"];
    };
    EXPECT_GT(read_at().get<double>(), 0.0) << "start-up noted it";
    edit_settings().settings_read_at = 1.0;
    write("IDLE_TIMEOUT=", "22\n");
    EXPECT_FALSE(reload());
    EXPECT_EQ(read_at(), 1.0);
    write("IDLE_TIMEOUT=3\nSLEEP_STATE=mem\n", "22\n");
    const double before = wall_clock_now();
    ASSERT_TRUE(reload());
    EXPECT_GE(read_at().get<double>(), before);
}

// A reload refuses what --check-config counts, the filter's limit too, and
// takes what it does not: an empty ports list, for a set-up that watches
// only the sampled checks.
TEST_F(Reload, RefusesWhatTheCheckCounts) {
    std::string many;
    for (int port = 10000; port < 16000; port += 2) {
        many += std::to_string(port) + "\n";
    }
    write("IDLE_TIMEOUT=30\nSLEEP_STATE=mem\n", many);
    EXPECT_FALSE(reload());
    EXPECT_EQ(edit_settings().ports, (std::vector<uint16_t>{22}));
    EXPECT_EQ(edit_settings().idle_timeout, 20u);
    EXPECT_EQ(
        occurrences(log.str(), "] ERROR - Configuration not reloaded: 1 problem, see above\n"), 1)
        << log.str();

    write("IDLE_TIMEOUT=30\nSLEEP_STATE=mem\n", "ssh\n22\n");
    EXPECT_FALSE(reload());
    EXPECT_EQ(occurrences(log.str(), "' is not a port\n"), 1) << log.str();

    write("IDLE_TIMEOUT=30\nSLEEP_STATE=mem\nCPU_CHECKING=enabled\n", "# none\n");
    ASSERT_TRUE(reload());
    EXPECT_TRUE(edit_settings().ports.empty());
    EXPECT_TRUE(edit_settings().cpu_check_enabled);
    EXPECT_EQ(edit_settings().idle_timeout, 30u);
    EXPECT_EQ(occurrences(log.str(),
                          "] WARNING - No important ports: network traffic never resets the idle "
                          "timer\n"),
              1)
        << log.str();
}

// What only a restart can change stays, and the log says so.
TEST_F(Reload, RestartOnlySettingsAreKeptAndWarnedAbout) {
    const std::string pid_file = edit_settings().pid_filename;
    write("IDLE_TIMEOUT=20\nSLEEP_STATE=mem\nPID_FILE=/run/other.pid\nDAEMONIZE=yes\n", "22\n");
    ASSERT_TRUE(reload());
    EXPECT_EQ(edit_settings().pid_filename, pid_file);
    EXPECT_FALSE(edit_settings().daemonize);
    EXPECT_EQ(occurrences(log.str(), "] WARNING - PID_FILE changes at the next restart\n"), 1);
    EXPECT_EQ(occurrences(log.str(), "] WARNING - DAEMONIZE changes at the next restart\n"), 1);
    // The same file again: nothing to warn about any more.
    ASSERT_TRUE(reload());
    EXPECT_EQ(occurrences(log.str(), "changes at the next restart"), 4)
        << "the file still asks for them";
}

}  // namespace
