// The settings of the daemon, as one value read through settings(), and the
// few values about the machine that the settings rest on.
#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class UserSource { who, logind };
enum class WakeOnLanMode { off, check, arm };
enum class SleepMethod { kernel, logind };

// The important ports in file order, and a bit for each of the 65,536 numbers,
// so that a frame or a connection is judged in constant time however long the
// list is.
class PortList {
  public:
    using const_iterator = std::vector<uint16_t>::const_iterator;
    using iterator = const_iterator;
    PortList() = default;
    PortList(std::initializer_list<uint16_t> list) : PortList(std::vector<uint16_t>(list)) {}
    PortList(const std::vector<uint16_t>& list) {  // NOLINT: a list converts implicitly
        for (const uint16_t port : list) push_back(port);
    }
    void push_back(uint16_t port) {
        order.push_back(port);
        listed.set(port);
    }
    void clear() {
        order.clear();
        listed.reset();
    }
    bool contains(uint16_t port) const { return listed.test(port); }
    bool empty() const { return order.empty(); }
    std::size_t size() const { return order.size(); }
    const_iterator begin() const { return order.begin(); }
    const_iterator end() const { return order.end(); }
    operator const std::vector<uint16_t>&() const { return order; }  // NOLINT
    friend bool operator==(const PortList& a, const std::vector<uint16_t>& b) {
        return a.order == b;
    }

  private:
    std::vector<uint16_t> order;
    std::bitset<65536> listed;
};

// The names of the watched interfaces or disks, ordered; std::less<> lets the
// monitors look a name up without a copy.
using NameSet = std::set<std::string, std::less<>>;

// The words of the power state file, in its order: what the kernel offers,
// read once at start-up; SLEEP_STATE chooses one of them.
extern std::vector<std::string> supported_sleep_states;

// The listed ports in force, or the names (of interfaces, disks, sleep
// states), in their order, separated by blanks; empty for an empty list.
std::string listed_ports();
template <typename Names>
std::string listed_names(const Names& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ' ';
        }
        text += name;
    }
    return text;
}

// A local time of day at which the real-time clock wakes the machine.
struct WakeTime {
    int hour = 0;    // 0 to 23
    int minute = 0;  // 0 to 59
    bool operator==(const WakeTime&) const = default;
};
// One window of stay-awake hours: the days on which it starts and its times
// of day in minutes after midnight. A window whose end is earlier than its
// start runs across midnight into the next day.
struct StayAwakeWindow {
    uint8_t days = 0x7f;  // bit 0 Monday ... bit 6 Sunday
    int start = 0;        // minute of the day, 0 to 1439
    int end = 0;          // minute of the day, 0 to 1439, never equal to start
    bool operator==(const StayAwakeWindow&) const = default;
};

// Every setting, with its built-in default, and the lists read from the list
// files. The key table (config/config_file.h) binds each configuration key to
// its member; the command line sets some of them too.
struct Settings {
    std::string config_filename = "/etc/idlewarden/config";          // "--config"
    std::string interfaces_filename = "/etc/idlewarden/interfaces";  // "--interfaces"
    std::string disks_filename = "/etc/idlewarden/disks";            // "--disks"
    std::string ports_filename = "/etc/idlewarden/ports";            // "--ports"
    std::string log_filename = "/var/log/idlewarden.log";            // LOG_FILE, "--log", "-l"
    std::string pid_filename = "/var/run/idlewarden.pid";            // PID_FILE, "--pidfile"
    std::string interface_name = "eth0";  // capture interface, empty for all (ETH_INTERFACE, "-i")
    bool daemonize = false;               // detach at start-up (DAEMONIZE, "-D", "-F")
    bool verbose_logging_enabled =
        false;                          // the periodic status line (VERBOSE_LOG, "--verbose-log")
    bool user_check_enabled = false;    // USER_CHECKING
    bool cpu_check_enabled = false;     // CPU_CHECKING
    bool disk_check_enabled = false;    // DISK_CHECKING
    bool net_check_enabled = false;     // NET_CHECKING
    uint32_t idle_timeout = 15;         // minutes idle before sleeping (IDLE_TIMEOUT)
    uint32_t busy_check_period = 10;    // seconds between check rounds (BUSY_CHECK_PERIOD)
    uint32_t cpu_usage_threshold = 5;   // percent CPU busy (CPU_USAGE_THRESHOLD)
    uint32_t disk_usage_threshold = 5;  // percent of the period doing I/O (DISK_USAGE_THRESHOLD)
    uint32_t net_usage_threshold =
        1000000;                     // bytes per second on one interface (NET_USAGE_THRESHOLD)
    int32_t sleep_state_inuse = -1;  // index in supported_sleep_states, -1 for none (SLEEP_STATE)
    bool ipv6_traffic_enabled = false;      // judge IPv6 frames as well (IPV6_TRAFFIC)
    bool connection_check_enabled = false;  // CONNECTION_CHECKING
    bool inhibitor_check_enabled = false;   // INHIBITOR_CHECKING
    bool dry_run = false;                   // all but sleeping and the alarm (DRY_RUN, "--dry-run")
    std::string metrics_filename;           // metrics file, empty for none (METRICS_FILE)
    // Minutes without data after which a connection no longer counts, 0 never
    // (CONNECTION_IDLE_LIMIT).
    uint32_t connection_idle_limit = 0;
    std::string status_filename;  // status file, empty for none (STATUS_FILE, "--status-file")
    std::string hold_dir;         // directory of holds, empty for none (HOLD_DIR)
    uint32_t hold_max_age = 24;   // hours after which a hold no longer counts (HOLD_MAX_AGE)
    UserSource user_source = UserSource::who;  // where the user check counts users (USER_SOURCE)
    // Minutes idle after which a session no longer counts, 0 never (USER_IDLE_LIMIT).
    uint32_t user_idle_limit = 0;
    bool wakeup_handshake_enabled =
        false;                             // the kernel's wakeup_count handshake (WAKEUP_HANDSHAKE)
    bool wake_loop_guard_enabled = false;  // stop sleeping when it wakes at once (WAKE_LOOP_GUARD)
    WakeOnLanMode wake_on_lan =
        WakeOnLanMode::off;  // look at wake-on-LAN before a sleep (WAKE_ON_LAN)
    SleepMethod sleep_method =
        SleepMethod::kernel;           // write the state file, or ask logind (SLEEP_METHOD)
    bool wake_for_timers = false;      // wake for systemd's timers (WAKE_FOR_TIMERS)
    uint32_t wake_margin = 120;        // seconds awake before a timer elapses (WAKE_MARGIN)
    uint32_t min_sleep = 10;           // minutes a sleep must last at least (MIN_SLEEP)
    std::vector<WakeTime> wake_times;  // when to wake the machine, in list order (WAKE_AT)
    std::vector<StayAwakeWindow> stay_awake_windows;  // STAY_AWAKE, in list order

    PortList ports;      // important TCP/UDP ports (the ports file)
    NameSet interfaces;  // watched interfaces (the interfaces file)
    NameSet disks;       // watched disks (the disks file)

    // Wall clock when these settings were read (start-up, or the reload that
    // put them in force); the status file shows it, so that --status can tell
    // a file changed since. 0 before.
    double settings_read_at = 0.0;
};

// The settings in force. Everything reads them here; they change only at
// start-up and when a reload puts new ones in force.
const Settings& settings();

// Puts `next` in force, as start-up and a reload do.
void install_settings(Settings next);

// The settings in force, to change in place: for start-up, which reads them
// into place, and for tests.
Settings& edit_settings();

// ---- Shared run-time state ----
extern bool is_big_endian;  // host stores 16-bit numbers big-endian

// Puts the settings back to their built-in defaults, empties the sleep
// states, and sets the shared state as it is at start. For tests.
void reset_globals();
