// Process-wide state of the daemon: settings parsed once at start-up and read
// afterwards, the lists read from the list files, and the values the main loop,
// the monitors and the traffic filter share.
#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// ---- Settings, with their built-in defaults ----
extern std::string config_filename;      // configuration file ("--config")
extern std::string interfaces_filename;  // interfaces to watch ("--interfaces")
extern std::string disks_filename;       // disks to watch ("--disks")
extern std::string ports_filename;       // important ports ("--ports")
extern std::string log_filename;         // log file, appended to (LOG_FILE, "--log", "-l")
extern std::string pid_filename;         // pid file (PID_FILE, "--pidfile")
extern std::string interface_name;       // capture interface, empty for all (ETH_INTERFACE, "-i")
extern bool daemonize;                   // detach at start-up (DAEMONIZE, "-D", "-F")
extern bool verbose_logging_enabled;     // the periodic status line (VERBOSE_LOG, "--verbose-log")
extern bool user_check_enabled;          // run the logged-on user check (USER_CHECKING)
extern bool cpu_check_enabled;           // run the CPU check (CPU_CHECKING)
extern bool disk_check_enabled;          // run the disk check (DISK_CHECKING)
extern bool net_check_enabled;           // run the network bandwidth check (NET_CHECKING)
extern uint32_t idle_timeout;            // minutes idle before sleeping (IDLE_TIMEOUT)
extern uint32_t busy_check_period;       // seconds between check rounds (BUSY_CHECK_PERIOD)
extern uint32_t cpu_usage_threshold;     // percent CPU busy (CPU_USAGE_THRESHOLD)
extern uint32_t disk_usage_threshold;    // percent of the period doing I/O (DISK_USAGE_THRESHOLD)
extern uint32_t net_usage_threshold;     // bytes per second on one interface (NET_USAGE_THRESHOLD)
extern int32_t sleep_state_inuse;        // chosen sleep state's index, -1 for none (SLEEP_STATE)
extern bool ipv6_traffic_enabled;        // judge IPv6 frames as well (IPV6_TRAFFIC)
extern bool connection_check_enabled;    // run the open-connection check (CONNECTION_CHECKING)
extern bool inhibitor_check_enabled;     // honour logind's sleep inhibitors (INHIBITOR_CHECKING)
extern bool dry_run;                     // all but sleeping and the alarm (DRY_RUN, "--dry-run")
extern std::string metrics_filename;     // metrics file, empty for none (METRICS_FILE)
extern uint32_t connection_idle_limit;   // minutes without data after which a connection no longer counts, 0 never (CONNECTION_IDLE_LIMIT)
extern std::string status_filename;      // status file, empty for none (STATUS_FILE)
extern std::string hold_dir;             // directory of holds, empty for none (HOLD_DIR)
extern uint32_t hold_max_age;            // hours after which a hold no longer counts (HOLD_MAX_AGE)
enum class UserSource { who, logind };
extern UserSource user_source;           // where the user check counts users (USER_SOURCE)
extern uint32_t user_idle_limit;         // minutes idle after which a logind session no longer counts, 0 never (USER_IDLE_LIMIT)
extern bool wakeup_handshake_enabled;    // the kernel's wakeup_count handshake (WAKEUP_HANDSHAKE)
extern bool wake_loop_guard_enabled;     // stop sleeping when it wakes at once (WAKE_LOOP_GUARD)
enum class WakeOnLanMode { off, check, arm };
extern WakeOnLanMode wake_on_lan;        // look at wake-on-LAN before a sleep (WAKE_ON_LAN)
enum class SleepMethod { kernel, logind };
extern SleepMethod sleep_method;         // write the state file, or ask logind (SLEEP_METHOD)
extern bool wake_for_timers;             // wake for systemd's timers (WAKE_FOR_TIMERS)
extern uint32_t wake_margin;             // seconds awake before a timer elapses (WAKE_MARGIN)
extern uint32_t min_sleep;               // minutes a sleep must last at least (MIN_SLEEP)

// ---- Lists read at start-up ----
struct Interface {
    uint64_t last_rx_bytes = 0;  // received-bytes counter at the last sample
    uint64_t last_tx_bytes = 0;  // transmitted-bytes counter at the last sample
    bool has_sample = false;     // a sample has been stored
    timespec sampled_at{};       // when, on the daemon's clock
};

struct Disk {
    uint64_t last_io_time_ms = 0;  // milliseconds spent doing I/O at the last sample
    bool has_sample = false;       // a sample has been stored
    timespec sampled_at{};         // when, on the daemon's clock
};

// Ordered by name; std::less<> lets the monitors look names up without a copy.
using InterfaceMap = std::map<std::string, Interface, std::less<>>;
using DiskMap = std::map<std::string, Disk, std::less<>>;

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

extern PortList ports;           // important TCP/UDP ports
extern InterfaceMap interfaces;  // watched interfaces and their last samples
extern DiskMap disks;            // watched disks and their last samples
extern std::vector<std::string> supported_sleep_states;  // words of the power state file, in order

// The listed ports, interfaces or disks in their order, separated by blanks;
// empty for an empty list.
std::string listed_ports();
std::string listed_names(const InterfaceMap& names);
std::string listed_names(const DiskMap& names);

// A local time of day at which the real-time clock wakes the machine.
struct WakeTime {
    int hour = 0;    // 0 to 23
    int minute = 0;  // 0 to 59
    bool operator==(const WakeTime&) const = default;
};
extern std::vector<WakeTime> wake_times;  // when to wake the machine, in list order (WAKE_AT)

// ---- Shared run-time state ----
extern bool is_big_endian;  // host stores 16-bit numbers big-endian
// Wall clock when the settings in force were read (start-up, or the last
// reload taken); the status file shows it, so that --status can tell a file
// changed since. 0 before.
extern double settings_read_at;

// Puts every setting back to its built-in default, empties the lists and
// the sleep states, and sets the shared state as it is at start.
void reset_globals();
