#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/text_input.h"
#include "base/warnings.h"
#include "checks/inhibitor_check.h"
#include "fixtures.h"
#include "unusable_files.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

// Every setting the configuration file may touch, and the ones it must not.
struct Settings {
    // The order of these fields matters: current() fills them by position. Two neighbours of the
    // same type that are swapped in one place only would still compile and compare the wrong
    // settings.
    std::string config_filename, interfaces_filename, disks_filename, ports_filename, log_filename,
        pid_filename, interface_name;
    bool daemonize, verbose, user, cpu, disk, net, ipv6, connections, inhibitors;
    uint32_t idle_timeout, busy_check_period, cpu_threshold, disk_threshold, net_threshold;
    int32_t sleep_state;

    static Settings current() {
        return {::edit_settings().config_filename,
                ::edit_settings().interfaces_filename,
                ::edit_settings().disks_filename,
                ::edit_settings().ports_filename,
                ::edit_settings().log_filename,
                ::edit_settings().pid_filename,
                ::edit_settings().interface_name,
                ::edit_settings().daemonize,
                ::edit_settings().verbose_logging_enabled,
                ::edit_settings().user_check_enabled,
                ::edit_settings().cpu_check_enabled,
                ::edit_settings().disk_check_enabled,
                ::edit_settings().net_check_enabled,
                ::edit_settings().ipv6_traffic_enabled,
                ::edit_settings().connection_check_enabled,
                ::edit_settings().inhibitor_check_enabled,
                ::edit_settings().idle_timeout,
                ::edit_settings().busy_check_period,
                ::edit_settings().cpu_usage_threshold,
                ::edit_settings().disk_usage_threshold,
                ::edit_settings().net_usage_threshold,
                ::edit_settings().sleep_state_inuse};
    }

    // Equality rests on this list alone. A field that is added to the struct but not here is never
    // compared, and a wrong value in it would go unnoticed.
    auto tie() const {
        return std::tie(config_filename, interfaces_filename, disks_filename, ports_filename,
                        log_filename, pid_filename, interface_name, daemonize, verbose, user, cpu,
                        disk, net, ipv6, connections, inhibitors, idle_timeout, busy_check_period,
                        cpu_threshold, disk_threshold, net_threshold, sleep_state);
    }
    bool operator==(const Settings& other) const { return tie() == other.tie(); }
};

// GoogleTest uses this operator to print both sides when a comparison fails. The digits after
// "checks" are the user, cpu, disk, net, ipv6, connections and inhibitors switches in that order,
// so 1100000 means that only the user and cpu checks are on.
std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << "{log '" << s.log_filename << "' pid '" << s.pid_filename << "' iface '"
               << s.interface_name << "' daemonize " << s.daemonize << " verbose " << s.verbose
               << " checks " << s.user << s.cpu << s.disk << s.net << s.ipv6 << s.connections
               << s.inhibitors << " idle " << s.idle_timeout << " period " << s.busy_check_period
               << " thresholds " << s.cpu_threshold << '/' << s.disk_threshold << '/'
               << s.net_threshold << " sleep " << s.sleep_state << " files " << s.config_filename
               << ' ' << s.interfaces_filename << ' ' << s.disks_filename << ' ' << s.ports_filename
               << '}';
}

// One text and its effect. An expect that does nothing is a real expectation: the text must leave
// every compared setting as it was.
struct ConfigCase {
    const char* name;
    std::string text;
    std::function<void(Settings&)> expect;  // turns the settings before into those after
};

class ConfigFile : public testing::Test {
  protected:
    // Reads `text` as the configuration file and returns the settings after it.
    Settings apply(const std::string& text) {
        process_config_file(edit_settings(), dir.write("config", text));
        return Settings::current();
    }
    TempDir dir;
};

TEST_F(ConfigFile, NumericValues) {
    constexpr uint32_t before = 15;
    struct NumberCase {
        const char* value;
        std::optional<uint32_t> expected;  // none: the setting keeps its value
    };
    const NumberCase cases[] = {
        {"30", 30},
        {" 30", 30},
        {"\t 30", 30},
        {"\r30", 30},
        {"30 minutes", 30},
        {"30\r", 30},
        {"007", 7},
        // A sign makes no number: "-1" neither wraps round nor becomes 0.
        {"+20", std::nullopt},
        {"-1", std::nullopt},
        {" -0", std::nullopt},
        {"-4294967295", std::nullopt},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"12345678901", 4294967295u},
        {"-12345678901", std::nullopt},
        {"123456789012345678901234567890", 4294967295u},
        {"abc", 0},
        {"0x1F", 0},
        {"+", std::nullopt},
        {"- 1", std::nullopt},
        {"+-1", std::nullopt},
        {"=30", 0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\r", std::nullopt},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "value '" << c.value << "'");
        const uint32_t after = c.expected.value_or(before);
        edit_settings().idle_timeout = before;
        apply(std::string("IDLE_TIMEOUT=") + c.value + "\n");
        EXPECT_EQ(edit_settings().idle_timeout, after);
        edit_settings().cpu_usage_threshold = before;
        apply(std::string("CPU_USAGE_THRESHOLD=") + c.value);
        EXPECT_EQ(edit_settings().cpu_usage_threshold, after);

        uint32_t parsed = before;
        EXPECT_EQ(parse_config_number(c.value, parsed), c.expected.has_value());
        EXPECT_EQ(parsed, after);
    }
}

TEST_F(ConfigFile, LinesAndKeys) {
    // "LOG_FILE=" has 9 characters, so the key and this value together fill a line to exactly
    // max_config_line_length, not counting the newline.
    const std::string long_value(max_config_line_length - 9, 'a');  // after "LOG_FILE="
    // Several rows first switch a setting on and then give it a word that is nearly right, such as
    // "Enabled" or "yes ". Ending at the starting value shows that such a word switches the
    // setting off; if it were ignored, the setting would still be on. The rows with overlong lines
    // hide a key in the part beyond the limit, where it must have no effect.
    const ConfigCase cases[] = {
        {"every key",
         "ETH_INTERFACE=wlan0\nLOG_FILE=/tmp/l.log\nPID_FILE=/tmp/p.pid\nDAEMONIZE=yes\n"
         "IDLE_TIMEOUT=30\nUSER_CHECKING=enabled\nCPU_CHECKING=enabled\nDISK_CHECKING=enabled\n"
         "NET_CHECKING=enabled\nBUSY_CHECK_PERIOD=20\nCPU_USAGE_THRESHOLD=7\n"
         "DISK_USAGE_THRESHOLD=8\nNET_USAGE_THRESHOLD=9000\nIPV6_TRAFFIC=enabled\n"
         "CONNECTION_CHECKING=enabled\nINHIBITOR_CHECKING=enabled\nVERBOSE_LOG=yes\n",
         [](Settings& s) {
             s.ipv6 = s.connections = s.verbose = true;
             // The key can only switch this check on in a build with D-Bus support; elsewhere it
             // stays off.
             s.inhibitors = have_dbus_support;
             s.interface_name = "wlan0";
             s.log_filename = "/tmp/l.log";
             s.pid_filename = "/tmp/p.pid";
             s.daemonize = s.user = s.cpu = s.disk = s.net = true;
             s.idle_timeout = 30;
             s.busy_check_period = 20;
             s.cpu_threshold = 7;
             s.disk_threshold = 8;
             s.net_threshold = 9000;
         }},
        {"verbose log switched on then off", "VERBOSE_LOG=yes\nVERBOSE_LOG=no\n", [](Settings&) {}},
        {"keys the file does not know", "CONFIG=/x\nPORTS=/x\nVERBOSE=yes\nidle_timeout=30\n",
         [](Settings&) {}},
        {"blank before the equals sign", "IDLE_TIMEOUT =30\n", [](Settings&) {}},
        {"blank before the key", " IDLE_TIMEOUT=30\n", [](Settings&) {}},
        {"comment", "#IDLE_TIMEOUT=30\n", [](Settings&) {}},
        {"blank before the comment sign", " #IDLE_TIMEOUT=30\n", [](Settings&) {}},
        {"line that begins with equals", "=30\n", [](Settings&) {}},
        {"line without equals", "IDLE_TIMEOUT\nIDLE_TIMEOUT 30\n\n", [](Settings&) {}},
        {"last line without newline", "IDLE_TIMEOUT=30", [](Settings& s) { s.idle_timeout = 30; }},
        {"later line wins", "IDLE_TIMEOUT=30\nIDLE_TIMEOUT=45\n",
         [](Settings& s) { s.idle_timeout = 45; }},
        {"empty number keeps the earlier line", "IDLE_TIMEOUT=30\nIDLE_TIMEOUT=\n",
         [](Settings& s) { s.idle_timeout = 30; }},
        {"check switched on then off", "CPU_CHECKING=enabled\nCPU_CHECKING=Enabled\n",
         [](Settings&) {}},
        {"check with trailing blank", "NET_CHECKING=enabled \n", [](Settings&) {}},
        {"DAEMONIZE capitalised", "DAEMONIZE=yes\nDAEMONIZE=Yes\n", [](Settings&) {}},
        {"DAEMONIZE trailing blank", "DAEMONIZE=yes\nDAEMONIZE=yes \n", [](Settings&) {}},
        {"DAEMONIZE empty", "DAEMONIZE=yes\nDAEMONIZE=\n", [](Settings&) {}},
        {"DAEMONIZE other word", "DAEMONIZE=yes\nDAEMONIZE=true\n", [](Settings&) {}},
        {"LOG_FILE keeps a further equals sign", "LOG_FILE=/var/log/a=b.log\n",
         [](Settings& s) { s.log_filename = "/var/log/a=b.log"; }},
        {"LOG_FILE keeps a note", "LOG_FILE=/var/log/x.log # note\n",
         [](Settings& s) { s.log_filename = "/var/log/x.log # note"; }},
        {"LOG_FILE and PID_FILE empty", "LOG_FILE=\nPID_FILE=\n",
         [](Settings& s) { s.log_filename = s.pid_filename = ""; }},
        {"ETH_INTERFACE all", "ETH_INTERFACE=all\n", [](Settings& s) { s.interface_name = ""; }},
        {"ETH_INTERFACE empty", "ETH_INTERFACE=\n", [](Settings& s) { s.interface_name = ""; }},
        {"ETH_INTERFACE All", "ETH_INTERFACE=All\n", [](Settings& s) { s.interface_name = "All"; }},
        {"ETH_INTERFACE leading blank", "ETH_INTERFACE= eth1\n",
         [](Settings& s) { s.interface_name = " eth1"; }},
        {"ETH_INTERFACE all with trailing blank", "ETH_INTERFACE=all \n",
         [](Settings& s) { s.interface_name = "all "; }},
        {"line of exactly the limit is whole", "LOG_FILE=" + long_value + "\nIDLE_TIMEOUT=30\n",
         [&](Settings& s) {
             s.log_filename = long_value;
             s.idle_timeout = 30;
         }},
        {"long line loses its tail, not the lines after it",
         "LOG_FILE=" + long_value + "IDLE_TIMEOUT=7\nCPU_CHECKING=enabled\n",
         [&](Settings& s) {
             // The line is cut right after long_value, so the "IDLE_TIMEOUT=7" that follows on the
             // same line is dropped and idle_timeout is not expected to change. The next line is
             // read as usual.
             s.log_filename = long_value;
             s.cpu = true;
         }},
        {"long comment whose tail looks like a key",
         "#" + std::string(max_config_line_length - 1, 'x') + "IDLE_TIMEOUT=7\nPID_FILE=/p\n",
         [](Settings& s) { s.pid_filename = "/p"; }},
        {"tail several limits long",
         "LOG_FILE=" + long_value + std::string(3000, 'b') + "\nIDLE_TIMEOUT=7=\n",
         [&](Settings& s) {
             s.log_filename = long_value;
             // The value on the last line is "7=", since only the first equals sign separates key
             // and value. The number ends at the second one, which gives 7.
             s.idle_timeout = 7;
         }},
        {"empty file", "", [](Settings&) {}},
        {"comments only", "# IDLE_TIMEOUT=30\n#\n#DAEMONIZE=yes", [](Settings&) {}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must start from the same state, because the rows with an empty expect compare
        // with it.
        restore_globals();
        // Taken before the text is applied: expect edits this copy, and the globals themselves are
        // only changed by apply below.
        Settings expected = Settings::current();
        c.expect(expected);
        EXPECT_EQ(apply(c.text), expected);
    }
}

// The same file with LF and with CRLF line ends gives the same settings: one
// carriage return before the newline belongs to the line end. A second one,
// or one in the middle of a value, stays.
TEST_F(ConfigFile, CarriageReturnLineEnds) {
    const std::vector<std::string> lines = {"DAEMONIZE=yes",       "CPU_CHECKING=enabled",
                                            "IDLE_TIMEOUT=30",     "BUSY_CHECK_PERIOD=20",
                                            "LOG_FILE=/tmp/l.log", "ETH_INTERFACE=all"};
    std::string lf, crlf;
    for (const std::string& line : lines) {
        lf += line + "\n";
        crlf += line + "\r\n";
    }
    Settings expected = Settings::current();
    expected.daemonize = expected.cpu = true;
    expected.idle_timeout = 30;
    expected.busy_check_period = 20;
    expected.log_filename = "/tmp/l.log";
    expected.interface_name = "";
    EXPECT_EQ(apply(lf), expected);

    restore_globals();
    EXPECT_EQ(apply(crlf), expected);

    restore_globals();
    apply(
        "LOG_FILE=/tmp/l.log\r\r\nPID_FILE=/tmp/p\r.pid\r\nMETRICS_FILE=/tmp/m\r\n"
        "ETH_INTERFACE=eth1\r\nDAEMONIZE=yes\r");
    EXPECT_EQ(edit_settings().log_filename, "/tmp/l.log\r");
    EXPECT_EQ(edit_settings().pid_filename, "/tmp/p\r.pid");
    EXPECT_EQ(edit_settings().metrics_filename, "/tmp/m");
    EXPECT_EQ(edit_settings().interface_name, "eth1");
    EXPECT_TRUE(edit_settings().daemonize);  // a last line that ends in a bare carriage return
}

TEST_F(ConfigFile, SleepStateMatchesExactly) {
    struct SleepCase {
        std::string text;
        int32_t expected;
    };
    const SleepCase cases[] = {
        {"SLEEP_STATE=mem\n", 1},
        {"SLEEP_STATE=freeze\n", 0},
        {"SLEEP_STATE=MEM\n", -1},
        {"SLEEP_STATE=mem \n", -1},
        {"SLEEP_STATE=me\n", -1},
        {"SLEEP_STATE=memory\n", -1},
        {"SLEEP_STATE=\n", -1},
        {"SLEEP_STATE=mem\r\n", 1},
        {"SLEEP_STATE=mem\r\r\n", -1},
        {"SLEEP_STATE=mem\nSLEEP_STATE=hibernate\n", 1},
        {"SLEEP_STATE=disk\nSLEEP_STATE=freeze\n", 0},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.text);
        edit_settings().sleep_state_inuse = -1;
        supported_sleep_states = {"freeze", "mem", "disk"};
        apply(c.text);
        EXPECT_EQ(edit_settings().sleep_state_inuse, c.expected);
    }

    // A word listed twice is chosen by its first place.
    supported_sleep_states = {"freeze", "mem", "mem"};
    edit_settings().sleep_state_inuse = -1;
    apply("SLEEP_STATE=mem\n");
    EXPECT_EQ(edit_settings().sleep_state_inuse, 1);

    // With no states discovered nothing can match.
    supported_sleep_states.clear();
    edit_settings().sleep_state_inuse = -1;
    apply("SLEEP_STATE=mem\n");
    EXPECT_EQ(edit_settings().sleep_state_inuse, -1);
}

TEST_F(ConfigFile, MissingFileChangesNothing) {
    edit_settings().idle_timeout = 42;
    const Settings before = Settings::current();
    process_config_file(edit_settings(), dir.file("absent"));
    process_config_file(edit_settings(), dir.path());  // a directory reads as nothing, too
    EXPECT_EQ(Settings::current(), before);
}

}  // namespace

namespace {

using Warnings = std::vector<std::string>;

// Each case is a file's text and the warnings it gives, "F" standing for the
// file's path. The settings are those of the tables above: only what is
// reported is new.
TEST(ConfigWarnings, Texts) {
    struct WarningCase {
        const char* name;
        std::string text;
        Warnings expected;
    };
    const WarningCase cases[] = {
        {"clean file",
         "# note\n\n  \t\nIDLE_TIMEOUT=30\nDAEMONIZE=no\nCPU_CHECKING=disabled\n"
         "USER_CHECKING=\nIDLE_TIMEOUT=\nBUSY_CHECK_PERIOD=  \nNET_USAGE_THRESHOLD= 5 \r\n"
         "SLEEP_STATE=mem\nLOG_FILE=x y=z\nETH_INTERFACE=whatever\n",
         {}},
        {"unknown keys",
         "IDLE_TIMOUT=1\nidle_timeout=1\nIDLE_TIMEOUT =1\n #CPU_CHECKING=enabled\n",
         {"F:1: unknown key 'IDLE_TIMOUT'", "F:2: unknown key 'idle_timeout'",
          "F:3: unknown key 'IDLE_TIMEOUT '", "F:4: unknown key ' #CPU_CHECKING'"}},
        {"lines without an equals sign",
         "IDLE_TIMEOUT\n=30\n\r\nIDLE_TIMEOUT 30",
         {"F ends without a newline (still being written?)", "F:1: line has no '='",
          "F:2: line has no '='", "F:4: line has no '='"}},
        // Caught while an editor or a copy writes it: said before its lines.
        {"an empty file", "", {"F is empty"}},
        {"a file cut short", "IDLE_TIMEOUT=3", {"F ends without a newline (still being written?)"}},
        {"comments only, ending in a newline", "# nothing set\n", {}},
        {"numbers the rules read otherwise",
         "IDLE_TIMEOUT=fifteen\nIDLE_TIMEOUT=0.5\nBUSY_CHECK_PERIOD=30 s\nCPU_USAGE_THRESHOLD=-1\n"
         "DISK_USAGE_THRESHOLD=4294967296\nNET_USAGE_THRESHOLD=+20\nIDLE_TIMEOUT=0x1F\n",
         {"F:1: IDLE_TIMEOUT value 'fifteen' is not a number, using 0",
          "F:2: IDLE_TIMEOUT value '0.5' is not a number, using 0",
          "F:3: BUSY_CHECK_PERIOD value '30 s' is not a number, using 30",
          "F:4: CPU_USAGE_THRESHOLD value '-1' is not a number, using 5",
          "F:5: DISK_USAGE_THRESHOLD value '4294967296' is not a number, using 4294967295",
          "F:6: NET_USAGE_THRESHOLD value '+20' is not a number, using 1000000",
          "F:7: IDLE_TIMEOUT value '0x1F' is not a number, using 0"}},
        {"a signed value keeps the value in force",
         "IDLE_TIMEOUT=30\nIDLE_TIMEOUT=-1\nIDLE_TIMEOUT= +0\r\n",
         {"F:2: IDLE_TIMEOUT value '-1' is not a number, using 30",
          "F:3: IDLE_TIMEOUT value ' +0' is not a number, using 30"}},
        {"plain numbers",
         "IDLE_TIMEOUT=4294967295\nIDLE_TIMEOUT=\t007\t\nBUSY_CHECK_PERIOD=0\n",
         {}},
        {"a timeout of 0",
         "IDLE_TIMEOUT=0\nIDLE_TIMEOUT= 00 \r\nIDLE_TIMEOUT=zero\nIDLE_TIMEOUT=\n",
         {"F:1: IDLE_TIMEOUT=0: the machine sleeps again about a second after every wake-up",
          "F:2: IDLE_TIMEOUT=0: the machine sleeps again about a second after every wake-up",
          "F:3: IDLE_TIMEOUT value 'zero' is not a number, using 0"}},
        {"words",
         "DAEMONIZE=Yes\nDAEMONIZE=true\nUSER_CHECKING=on\nCPU_CHECKING=Enabled\n"
         "DISK_CHECKING=enabled \nNET_CHECKING=no\n",
         {"F:1: DAEMONIZE value 'Yes' is not 'yes' or 'no', using no",
          "F:2: DAEMONIZE value 'true' is not 'yes' or 'no', using no",
          "F:3: USER_CHECKING value 'on' is not 'enabled' or 'disabled', using disabled",
          "F:4: CPU_CHECKING value 'Enabled' is not 'enabled' or 'disabled', using disabled",
          "F:5: DISK_CHECKING value 'enabled ' is not 'enabled' or 'disabled', using disabled",
          "F:6: NET_CHECKING value 'no' is not 'enabled' or 'disabled', using disabled"}},
        {"the watches' words",
         "IPV6_TRAFFIC=yes\nCONNECTION_CHECKING=Enabled\nINHIBITOR_CHECKING=on\n"
         "IPV6_TRAFFIC=disabled\nINHIBITOR_CHECKING=disabled\n",
         {"F:1: IPV6_TRAFFIC value 'yes' is not 'enabled' or 'disabled', using disabled",
          "F:2: CONNECTION_CHECKING value 'Enabled' is not 'enabled' or 'disabled', using disabled",
          "F:3: INHIBITOR_CHECKING value 'on' is not 'enabled' or 'disabled', using disabled"}},
        {"sleep states",
         "SLEEP_STATE=suspend\nSLEEP_STATE=MEM\nSLEEP_STATE=\n",
         {"F:1: SLEEP_STATE 'suspend' is not one of: freeze mem disk",
          "F:2: SLEEP_STATE 'MEM' is not one of: freeze mem disk",
          "F:3: SLEEP_STATE '' is not one of: freeze mem disk"}},
        {"CRLF line ends read as line ends",
         "IDLE_TIMOUT=1\r\nIDLE_TIMEOUT=fifteen\r\nSLEEP_STATE=suspend\r\nDAEMONIZE=yes\r\n"
         "CPU_CHECKING=enabled\r\nIDLE_TIMEOUT=30\r\nDAEMONIZE=no\r\n",
         {"F:1: unknown key 'IDLE_TIMOUT'",
          "F:2: IDLE_TIMEOUT value 'fifteen' is not a number, using 0",
          "F:3: SLEEP_STATE 'suspend' is not one of: freeze mem disk"}},
        {"a carriage return beyond the line end shows",
         "DAEMONIZE=yes\r\r\nCPU_CHECKING=en\rabled\n",
         {"F:1: DAEMONIZE value 'yes\\x0d' is not 'yes' or 'no', using no",
          "F:2: CPU_CHECKING value 'en\\x0dabled' is not 'enabled' or 'disabled', using disabled"}},
        {"control characters and overrides show as bytes",
         std::string(
             "LOG_FILE=x\nDAEMONIZE=y\x1b[31mes\nWAKE_AT=01:00\x7f\nSLEEP_STATE=m\0em\n"
             "DRY_RUN=n\xc2\x9bo\nUSER_CHECKING=\xe2\x80\xae"
             "enabled\xe2\x80\xac\n"
             "CPU_CHECKING=\xe2\x81\xa6on\xe2\x81\xa9\nNET_CHECKING=caf\xc3\xa9\xe2\x80\xa8\n"
             "K\x01Y=1\n",
             153),
         {"F:2: DAEMONIZE value 'y\\x1b[31mes' is not 'yes' or 'no', using no",
          "F:3: WAKE_AT time '01:00\\x7f' is not HH:MM, ignored",
          "F:4: SLEEP_STATE 'm\\x00em' is not one of: freeze mem disk",
          "F:5: DRY_RUN value 'n\\xc2\\x9bo' is not 'yes' or 'no', using no",
          "F:6: USER_CHECKING value '\\xe2\\x80\\xaeenabled\\xe2\\x80\\xac' is not 'enabled' or "
          "'disabled', using disabled",
          "F:7: CPU_CHECKING value '\\xe2\\x81\\xa6on\\xe2\\x81\\xa9' is not 'enabled' or "
          "'disabled', "
          "using disabled",
          "F:8: NET_CHECKING value 'caf\xc3\xa9\\xe2\\x80\\xa8' is not 'enabled' or 'disabled', "
          "using disabled",
          "F:9: unknown key 'K\\x01Y'"}},
        {"dry run, wake times and metrics file",
         "DRY_RUN=yes\nDRY_RUN=maybe\nDRY_RUN=no\nWAKE_AT=03:00 25:00,3am\r\nWAKE_AT=\n"
         "WAKE_AT=12:30,\t00:00\r\nMETRICS_FILE=/var/lib/node_exporter/idlewarden.prom\n",
         {"F:2: DRY_RUN value 'maybe' is not 'yes' or 'no', using no",
          "F:4: WAKE_AT time '25:00' is not HH:MM, ignored",
          "F:4: WAKE_AT time '3am' is not HH:MM, ignored"}},
        {"holds and stay-awake hours",
         "HOLD_DIR=/run/idlewarden/hold\nHOLD_MAX_AGE=two\n"
         "STAY_AWAKE=Mon-Fri 07:30-19:00, Sun 25:00-26:00, Xyz 01:00-02:00\n",
         {"F:2: HOLD_MAX_AGE value 'two' is not a number, using 0",
          "F:3: STAY_AWAKE window 'Sun 25:00-26:00' is not [DAYS] HH:MM-HH:MM, ignored",
          "F:3: STAY_AWAKE window 'Xyz 01:00-02:00' is not [DAYS] HH:MM-HH:MM, ignored"}},
        {"the tail of a long line is not read as a line",
         "LOG_FILE=" + std::string(2000, 'a') + "IDLE_TIMOUT=1\nIDLE_TIMOUT=2\n",
         {"F:2: unknown key 'IDLE_TIMOUT'"}},
    };
    TempDir dir;
    const std::string path = dir.file("F");
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore_globals();
        supported_sleep_states = {"freeze", "mem", "disk"};
        dir.write("F", c.text);
        process_config_file(edit_settings(), path);
        Warnings expected;
        for (const std::string& text : c.expected) {
            expected.push_back(path + text.substr(1));
        }
        EXPECT_EQ(take_warnings(), expected);
    }
}

TEST(ConfigWarnings, FilesThatCannotBeRead) {
    TempDir dir;
    edit_settings().idle_timeout = 42;
    Warnings expected;
    for (const auto& [path, error] : unusable_files(dir, "idlewarden.conf")) {
        process_config_file(edit_settings(), path);  // a FIFO without a writer: opening must not wait for one
        expected.push_back("Cannot read configuration file " + path + ": " + error +
                           ", using built-in settings");
    }
    // Opens, then fails the read (EIO), as a file on a failing disk does.
    const std::string unreadable = dir.file("unreadable");
    ASSERT_EQ(symlink("/proc/self/mem", unreadable.c_str()), 0);
    process_config_file(edit_settings(), unreadable);
    expected.push_back("Cannot read configuration file " + unreadable +
                       ": Input/output error, using built-in settings");
    EXPECT_EQ(take_warnings(), expected);
    EXPECT_EQ(edit_settings().idle_timeout, 42u);
}

// A file past the limit is applied up to it; the rest is ignored, with a warning.
TEST(ConfigWarnings, OnlyTheFirstMebibyteIsRead) {
    TempDir dir;
    std::string text = "IDLE_TIMEOUT=30\n";
    text += std::string(max_settings_file_bytes - text.size() - 1, '#') + "\n";
    const std::string path = dir.write("config", text + "IDLE_TIMEOUT=45\n");
    process_config_file(edit_settings(), path);
    EXPECT_EQ(edit_settings().idle_timeout, 30u);
    EXPECT_EQ(take_warnings(), Warnings{path + ": only the first 1048576 bytes are read"});

    process_config_file(edit_settings(), dir.write("config", text));  // exactly the limit: whole
    EXPECT_EQ(take_warnings(), Warnings{});
}

// Every key writes its effective value back as the file would hold it, and
// reading those lines again gives the same settings.
TEST(ConfigKeys, WrittenValuesReadBack) {
    supported_sleep_states = {"freeze", "mem", "disk"};
    apply_config_text(
        edit_settings(),
        "ETH_INTERFACE=all\nLOG_FILE=/l\nPID_FILE=/p\nDAEMONIZE=yes\nIDLE_TIMEOUT=4294967295\n"
        "SLEEP_STATE=disk\nUSER_CHECKING=enabled\nCPU_CHECKING=x\nDISK_CHECKING=enabled\n"
        "NET_CHECKING=enabled\nBUSY_CHECK_PERIOD=3\nCPU_USAGE_THRESHOLD=4\n"
        "DISK_USAGE_THRESHOLD=5\nNET_USAGE_THRESHOLD=6\nIPV6_TRAFFIC=enabled\n"
        "CONNECTION_CHECKING=enabled\nINHIBITOR_CHECKING=enabled\nDRY_RUN=yes\n"
        "WAKE_AT=3:00,12:30\nMETRICS_FILE=/m\nVERBOSE_LOG=yes\nCONNECTION_IDLE_LIMIT=7\n"
        "STATUS_FILE=/s\nHOLD_DIR=/h\nHOLD_MAX_AGE=2\n"
        "STAY_AWAKE=mon-fri 7:30-19:00,Sat 9:00-12:00\n"
        "USER_SOURCE=logind\nUSER_IDLE_LIMIT=60\n"
        "WAKEUP_HANDSHAKE=yes\nWAKE_LOOP_GUARD=yes\nWAKE_ON_LAN=arm\n"
        "WAKE_FOR_TIMERS=yes\nWAKE_MARGIN=300\nMIN_SLEEP=5\nSLEEP_METHOD=logind\n");
    take_warnings();
    std::string written;
    for (const ConfigKey& key : config_keys()) {
        written += std::string(key.name) + "=" + key.written(settings()) + "\n";
    }
    EXPECT_EQ(written,
              "ETH_INTERFACE=all\nLOG_FILE=/l\nPID_FILE=/p\nDAEMONIZE=yes\n"
              "IDLE_TIMEOUT=4294967295\nSLEEP_STATE=disk\nUSER_CHECKING=enabled\n"
              "CPU_CHECKING=disabled\nDISK_CHECKING=enabled\nNET_CHECKING=enabled\n"
              "BUSY_CHECK_PERIOD=3\nCPU_USAGE_THRESHOLD=4\nDISK_USAGE_THRESHOLD=5\n"
              "NET_USAGE_THRESHOLD=6\nIPV6_TRAFFIC=enabled\nCONNECTION_CHECKING=enabled\n"
              "INHIBITOR_CHECKING=" +
                  std::string(have_dbus_support ? "enabled" : "disabled") +
                  "\nDRY_RUN=yes\nWAKE_AT=03:00 12:30\nMETRICS_FILE=/m\nVERBOSE_LOG=yes\n"
                  "CONNECTION_IDLE_LIMIT=7\nSTATUS_FILE=/s\nHOLD_DIR=/h\nHOLD_MAX_AGE=2\n"
                  "STAY_AWAKE=Mon-Fri 07:30-19:00, Sat 09:00-12:00\nUSER_SOURCE=" +
                  std::string(have_dbus_support ? "logind" : "who") +
                  "\nUSER_IDLE_LIMIT=60\n"
                  "WAKEUP_HANDSHAKE=yes\nWAKE_LOOP_GUARD=yes\nWAKE_ON_LAN=arm\n"
                  "WAKE_FOR_TIMERS=yes\nWAKE_MARGIN=300\nMIN_SLEEP=5\nSLEEP_METHOD=logind\n");
    const Settings before = Settings::current();
    restore_globals();
    supported_sleep_states = {"freeze", "mem", "disk"};
    apply_config_text(edit_settings(), written);
    EXPECT_EQ(Settings::current(), before);
    EXPECT_TRUE(edit_settings().dry_run);
    EXPECT_EQ(edit_settings().wake_times, (std::vector<WakeTime>{{3, 0}, {12, 30}}));
    EXPECT_EQ(edit_settings().metrics_filename, "/m");
    EXPECT_TRUE(edit_settings().wakeup_handshake_enabled);
    EXPECT_TRUE(edit_settings().wake_loop_guard_enabled);
    EXPECT_EQ(edit_settings().wake_on_lan, WakeOnLanMode::arm);
    EXPECT_TRUE(edit_settings().wake_for_timers);
    EXPECT_EQ(edit_settings().wake_margin, 300u);
    EXPECT_EQ(edit_settings().min_sleep, 5u);
    EXPECT_EQ(edit_settings().sleep_method, SleepMethod::logind);
    EXPECT_EQ(edit_settings().user_source,
              have_dbus_support ? UserSource::logind : UserSource::who);
    EXPECT_EQ(edit_settings().user_idle_limit, 60u);
    EXPECT_EQ(take_warnings(), Warnings{});
}

// A later WAKE_AT line replaces the list; an empty one turns the alarm off.
TEST(ConfigKeys, LaterWakeAtReplaces) {
    apply_config_text(edit_settings(), "WAKE_AT=03:00 04:00\nWAKE_AT=05:00\n");
    EXPECT_EQ(edit_settings().wake_times, (std::vector<WakeTime>{{5, 0}}));
    apply_config_text(edit_settings(), "WAKE_AT=03:00\nWAKE_AT=\n");
    EXPECT_EQ(edit_settings().wake_times, std::vector<WakeTime>{});
    EXPECT_EQ(take_warnings(), Warnings{});
}

// A daemon built without sd-bus cannot ask logind: the key says so and the
// check stays off. That is the build, not a mistake in the file: not counted.
TEST(ConfigKeys, InhibitorCheckingWithoutDbus) {
    reset_warnings();
    apply_config_text(edit_settings(), "INHIBITOR_CHECKING=enabled\n", "F");
    EXPECT_EQ(edit_settings().inhibitor_check_enabled, have_dbus_support);
    EXPECT_EQ(warning_count(), 0u);
    EXPECT_EQ(
        take_warnings(),
        have_dbus_support
            ? Warnings{}
            : Warnings{"F:1: INHIBITOR_CHECKING: built without D-Bus support, using disabled"});
}

// The source of the user check: who, or logind where the build can ask it; a
// word it does not know is warned about and counts with who.
TEST(ConfigKeys, UserSource) {
    const struct {
        const char* line;
        UserSource source;
        Warnings warnings;
    } cases[] = {
        {"USER_SOURCE=who", UserSource::who, {}},
        {"USER_SOURCE=", UserSource::who, {}},
        {"USER_SOURCE=logind", have_dbus_support ? UserSource::logind : UserSource::who,
         have_dbus_support ? Warnings{}
                           : Warnings{"F:1: USER_SOURCE: built without D-Bus support, using who"}},
        {"USER_SOURCE=Logind",
         UserSource::who,
         {"F:1: USER_SOURCE value 'Logind' is not 'who' or 'logind', using who"}},
        {"USER_SOURCE=logind ",
         UserSource::who,
         {"F:1: USER_SOURCE value 'logind ' is not 'who' or 'logind', using who"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        edit_settings().user_source = UserSource::logind;
        reset_warnings();
        apply_config_text(edit_settings(), std::string(c.line) + "\n", "F");
        EXPECT_EQ(edit_settings().user_source, c.source);
        EXPECT_EQ(take_warnings(), c.warnings);
    }
}

// --check-config lists the keys in this order, the checks' switches among
// the other settings where they have always stood.
TEST(ConfigKeys, ListedInTheirOrder) {
    std::string names;
    for (const ConfigKey& key : config_keys()) {
        // A blank follows every name, the last one included, which is why the expected text ends
        // in one.
        names += std::string(key.name) + " ";
    }
    // A new key has to be added here at its place in the table, and the text expected by
    // WrittenValuesReadBack follows the same order.
    EXPECT_EQ(names,
              "ETH_INTERFACE LOG_FILE PID_FILE DAEMONIZE IDLE_TIMEOUT SLEEP_STATE "
              "USER_CHECKING CPU_CHECKING DISK_CHECKING NET_CHECKING BUSY_CHECK_PERIOD "
              "CPU_USAGE_THRESHOLD DISK_USAGE_THRESHOLD NET_USAGE_THRESHOLD IPV6_TRAFFIC "
              "CONNECTION_CHECKING INHIBITOR_CHECKING DRY_RUN WAKE_AT METRICS_FILE VERBOSE_LOG "
              "CONNECTION_IDLE_LIMIT STATUS_FILE HOLD_DIR HOLD_MAX_AGE STAY_AWAKE USER_SOURCE "
              "USER_IDLE_LIMIT WAKEUP_HANDSHAKE WAKE_LOOP_GUARD WAKE_ON_LAN WAKE_FOR_TIMERS "
              "WAKE_MARGIN MIN_SLEEP SLEEP_METHOD ");
}

}  // namespace
