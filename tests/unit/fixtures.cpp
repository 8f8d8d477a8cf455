#include "fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "clock.h"
#include "connection_check.h"
#include "globals.h"
#include "inhibitor_check.h"
#include "log_file.h"
#include "warnings.h"

TempDir::TempDir() {
    char name[] = "/tmp/idlewarden-test.XXXXXX";
    dir = mkdtemp(name);
}

TempDir::~TempDir() {
    std::filesystem::remove_all(dir);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

timespec make_timespec(double seconds) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(std::floor(seconds));
    t.tv_nsec = static_cast<long>(std::llround((seconds - std::floor(seconds)) * 1e9));
    if (t.tv_nsec >= 1000000000L) {
        ++t.tv_sec;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

namespace fake_time {
namespace {
double current = 0.0;
int pause_count = 0;
timespec read_fake() {
    return make_timespec(current);
}
void fake_pause() {
    ++pause_count;
    current += 1.0;
}
}  // namespace

void install(double start_seconds) {
    current = start_seconds;
    pause_count = 0;
    clock_source = read_fake;
    pause_source = fake_pause;
}
void set(double seconds) {
    current = seconds;
}
void advance(double seconds) {
    current += seconds;
}
double now() {
    return current;
}
int pauses() {
    return pause_count;
}
}  // namespace fake_time

int FakeSocket::read(char* buffer, unsigned int size) {
    ++reads;
    fake_time::advance(read_seconds);
    if (results.empty()) {
        return 0;
    }
    Result result = results.front();
    results.pop_front();
    if (result.frame.empty()) {
        return result.value;
    }
    const unsigned int n = std::min<unsigned int>(size, result.frame.size());
    std::memcpy(buffer, result.frame.data(), n);
    return static_cast<int>(n);
}

std::vector<std::string> take_warnings() {
    std::vector<std::string> taken = startup_warnings();
    reset_warnings();
    return taken;
}

namespace {

struct Snapshot {
    std::string config_filename = ::config_filename, interfaces_filename = ::interfaces_filename,
                disks_filename = ::disks_filename, ports_filename = ::ports_filename,
                log_filename = ::log_filename, pid_filename = ::pid_filename,
                interface_name = ::interface_name;
    bool daemonize = ::daemonize, verbose_logging_enabled = ::verbose_logging_enabled,
         user_check_enabled = ::user_check_enabled, cpu_check_enabled = ::cpu_check_enabled,
         disk_check_enabled = ::disk_check_enabled, net_check_enabled = ::net_check_enabled;
    uint32_t idle_timeout = ::idle_timeout, busy_check_period = ::busy_check_period,
             cpu_usage_threshold = ::cpu_usage_threshold,
             disk_usage_threshold = ::disk_usage_threshold,
             net_usage_threshold = ::net_usage_threshold;
    int32_t sleep_state_inuse = ::sleep_state_inuse;
    bool ipv6_traffic_enabled = ::ipv6_traffic_enabled;
    bool connection_check_enabled = ::connection_check_enabled;
    bool inhibitor_check_enabled = ::inhibitor_check_enabled;
    int32_t reason = ::last_idle_timer_reset_reason;
};

const Snapshot& defaults() {
    static const Snapshot snapshot;
    return snapshot;
}

}  // namespace

void restore_globals() {
    const Snapshot& d = defaults();
    config_filename = d.config_filename;
    interfaces_filename = d.interfaces_filename;
    disks_filename = d.disks_filename;
    ports_filename = d.ports_filename;
    log_filename = d.log_filename;
    pid_filename = d.pid_filename;
    interface_name = d.interface_name;
    daemonize = d.daemonize;
    verbose_logging_enabled = d.verbose_logging_enabled;
    user_check_enabled = d.user_check_enabled;
    cpu_check_enabled = d.cpu_check_enabled;
    disk_check_enabled = d.disk_check_enabled;
    net_check_enabled = d.net_check_enabled;
    idle_timeout = d.idle_timeout;
    busy_check_period = d.busy_check_period;
    cpu_usage_threshold = d.cpu_usage_threshold;
    disk_usage_threshold = d.disk_usage_threshold;
    net_usage_threshold = d.net_usage_threshold;
    sleep_state_inuse = d.sleep_state_inuse;
    ipv6_traffic_enabled = d.ipv6_traffic_enabled;
    connection_check_enabled = d.connection_check_enabled;
    last_open_connection = OpenConnection{};
    connection_check_failing = false;
    sock_diag_opener = open_netlink_sock_diag;
    inhibitor_check_enabled = d.inhibitor_check_enabled;
    last_inhibitor = Inhibitor{};
    inhibitor_check_failing = false;
    inhibitor_source = &system_bus_inhibitors();
    last_idle_timer_reset_reason = d.reason;
    ports.clear();
    interfaces.clear();
    disks.clear();
    supported_sleep_states.clear();
    reset_warnings();
    is_big_endian = false;
    last_jiffy_count = 0;
    last_idle_jiffy_count = 0;
    // Nothing a test does may reach the real kernel files, least of all the
    // power state file: tests that need them point these at fixtures.
    power_state_path = "/nonexistent/idlewarden-test/power-state";
    proc_stat_path = "/nonexistent/idlewarden-test/stat";
    diskstats_path = "/nonexistent/idlewarden-test/diskstats";
    net_dev_path = "/nonexistent/idlewarden-test/net-dev";
    if (log_stream.is_open()) {
        log_stream.close();
    }
    log_stream.clear();
    logfile.stream = &std::cout;
    logfile.useLocalTime = 0;
    logfile.autoFlush = false;
    wall_clock_source = read_wall_clock;
    clock_source = read_boottime_clock;
    pause_source = nanosleep_one_second;
}

std::vector<unsigned char> ipv4_frame(unsigned char protocol, std::vector<unsigned char> source,
                                      unsigned short src_port, unsigned short dst_port,
                                      unsigned char ihl) {
    const unsigned int header = 4u * ihl;
    std::vector<unsigned char> frame(14 + std::max(header, 20u) + 8, 0);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[14] = static_cast<unsigned char>(0x40 | (ihl & 0x0f));
    frame[23] = protocol;
    for (int i = 0; i < 4; ++i) frame[26 + i] = source[i];
    const unsigned int transport = 14 + header;
    frame[transport] = static_cast<unsigned char>(src_port >> 8);
    frame[transport + 1] = static_cast<unsigned char>(src_port & 0xff);
    frame[transport + 2] = static_cast<unsigned char>(dst_port >> 8);
    frame[transport + 3] = static_cast<unsigned char>(dst_port & 0xff);
    return frame;
}

IpAddress ipv4_address(std::vector<unsigned char> bytes) {
    IpAddress address;
    std::copy(bytes.begin(), bytes.begin() + 4, address.bytes);
    return address;
}
