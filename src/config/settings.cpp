#include "config/settings.h"

std::string config_filename;
std::string interfaces_filename;
std::string disks_filename;
std::string ports_filename;
std::string log_filename;
std::string pid_filename;
std::string interface_name;
bool daemonize;
bool verbose_logging_enabled;
bool user_check_enabled;
bool cpu_check_enabled;
bool disk_check_enabled;
bool net_check_enabled;
uint32_t idle_timeout;
uint32_t busy_check_period;
uint32_t cpu_usage_threshold;
uint32_t disk_usage_threshold;
uint32_t net_usage_threshold;
int32_t sleep_state_inuse;
bool ipv6_traffic_enabled;
bool connection_check_enabled;
bool inhibitor_check_enabled;
bool dry_run;
std::string metrics_filename;
uint32_t connection_idle_limit;
std::string status_filename;
std::string hold_dir;
uint32_t hold_max_age;
UserSource user_source;
uint32_t user_idle_limit;
bool wakeup_handshake_enabled;
bool wake_loop_guard_enabled;
WakeOnLanMode wake_on_lan;
SleepMethod sleep_method;
bool wake_for_timers;
uint32_t wake_margin;
uint32_t min_sleep;

PortList ports;
InterfaceMap interfaces;
DiskMap disks;
std::vector<std::string> supported_sleep_states;
std::vector<WakeTime> wake_times;

bool is_big_endian;
double settings_read_at = 0.0;

// The built-in defaults. The definitions above start empty; this gives them
// their values before main, and the unit tests call it again before each test.
void reset_globals() {
    config_filename = "/etc/idlewarden/config";
    interfaces_filename = "/etc/idlewarden/interfaces";
    disks_filename = "/etc/idlewarden/disks";
    ports_filename = "/etc/idlewarden/ports";
    log_filename = "/var/log/idlewarden.log";
    pid_filename = "/var/run/idlewarden.pid";
    interface_name = "eth0";
    daemonize = false;
    verbose_logging_enabled = false;
    user_check_enabled = false;
    cpu_check_enabled = false;
    disk_check_enabled = false;
    net_check_enabled = false;
    idle_timeout = 15;
    busy_check_period = 10;
    cpu_usage_threshold = 5;
    disk_usage_threshold = 5;
    net_usage_threshold = 1000000;
    sleep_state_inuse = -1;
    ipv6_traffic_enabled = false;
    connection_check_enabled = false;
    inhibitor_check_enabled = false;
    dry_run = false;
    metrics_filename.clear();
    connection_idle_limit = 0;
    status_filename.clear();
    hold_dir.clear();
    hold_max_age = 24;
    user_source = UserSource::who;
    user_idle_limit = 0;
    wakeup_handshake_enabled = false;
    wake_loop_guard_enabled = false;
    wake_on_lan = WakeOnLanMode::off;
    sleep_method = SleepMethod::kernel;
    wake_for_timers = false;
    wake_margin = 120;
    min_sleep = 10;

    ports.clear();
    interfaces.clear();
    disks.clear();
    supported_sleep_states.clear();
    wake_times.clear();

    is_big_endian = false;
    settings_read_at = 0.0;
}

namespace {

[[maybe_unused]] const bool defaults_set = (reset_globals(), true);

}  // namespace

namespace {

template <typename Map>
std::string join_names(const Map& map) {
    std::string names;
    for (const auto& entry : map) {
        if (!names.empty()) {
            names += ' ';
        }
        names += entry.first;
    }
    return names;
}

}  // namespace

std::string listed_ports() {
    std::string numbers;
    for (const uint16_t port : ports) {
        if (!numbers.empty()) {
            numbers += ' ';
        }
        numbers += std::to_string(port);
    }
    return numbers;
}

std::string listed_names(const InterfaceMap& names) {
    return join_names(names);
}
std::string listed_names(const DiskMap& names) {
    return join_names(names);
}
