#include "globals.h"

std::string config_filename = "/etc/idlewarden/config";
std::string interfaces_filename = "/etc/idlewarden/interfaces";
std::string disks_filename = "/etc/idlewarden/disks";
std::string ports_filename = "/etc/idlewarden/ports";
std::string log_filename = "/var/log/idlewarden.log";
std::string pid_filename = "/var/run/idlewarden.pid";
std::string interface_name = "eth0";
bool daemonize = false;
bool verbose_logging_enabled = false;
bool user_check_enabled = false;
bool cpu_check_enabled = false;
bool disk_check_enabled = false;
bool net_check_enabled = false;
uint32_t idle_timeout = 15;
uint32_t busy_check_period = 10;
uint32_t cpu_usage_threshold = 5;
uint32_t disk_usage_threshold = 5;
uint32_t net_usage_threshold = 1000000;
int32_t sleep_state_inuse = -1;
bool ipv6_traffic_enabled = false;
bool connection_check_enabled = false;
bool inhibitor_check_enabled = false;
bool dry_run = false;
std::string metrics_filename;

std::vector<uint16_t> ports;
InterfaceMap interfaces;
DiskMap disks;
std::vector<std::string> supported_sleep_states;
std::vector<WakeTime> wake_times;

int32_t last_idle_timer_reset_reason = REASON_PROGRAM_START;
bool is_big_endian = false;
OpenConnection last_open_connection;
bool connection_check_failing = false;
Inhibitor last_inhibitor;
bool inhibitor_check_failing = false;
uint32_t last_jiffy_count = 0;
uint32_t last_idle_jiffy_count = 0;

std::map<int32_t, uint64_t> reset_counts;
uint64_t sleep_count = 0;
uint64_t sleep_failure_count = 0;
double asleep_seconds = 0.0;
double last_sleep_time = 0.0;
bool metrics_write_failing = false;
