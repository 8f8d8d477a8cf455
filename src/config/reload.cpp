#include "config/reload.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log_file.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/cpu_monitor.h"
#include "checks/disk_monitor.h"
#include "checks/net_monitor.h"
#include "cli/check_config.h"
#include "config/config_file.h"
#include "config/list_files.h"
#include "cli/command_line.h"
#include "sleep/sleep_states.h"
#include "config/settings.h"
#include "traffic/packet_prefilter.h"

namespace {

// Every key's value as the configuration file would write it.
using SettingsText = std::vector<std::pair<std::string, std::string>>;

struct InForce {
    SettingsText keys;
    int32_t sleep_state = -1;  // SLEEP_STATE's written form is empty for none
    PortList ports;
    InterfaceMap interfaces;
    DiskMap disks;
};

std::vector<std::string> start_arguments;
SettingsText built_in;

SettingsText settings_text() {
    SettingsText text;
    for (const ConfigKey& key : config_keys()) {
        text.emplace_back(std::string(key.name), key.written());
    }
    return text;
}

// Puts written values back. They read back as the same settings, without a
// word; SLEEP_STATE is set apart, since "no state chosen" is no word to apply.
void apply_settings_text(const SettingsText& text, int32_t sleep_state) {
    const QuietReports quiet;
    const ConfigLine where{"(settings in force)", 0};
    for (const auto& [name, value] : text) {
        for (const ConfigKey& key : config_keys()) {
            if (key.name == name && name != "SLEEP_STATE") {
                key.apply(value, where);
            }
        }
    }
    sleep_state_inuse = sleep_state;
}

InForce in_force() {
    return {settings_text(), sleep_state_inuse, ports, interfaces, disks};
}

void restore(const InForce& old) {
    apply_settings_text(old.keys, old.sleep_state);
    ports = old.ports;
    interfaces = old.interfaces;
    disks = old.disks;
}

std::string value_of(const SettingsText& text, const std::string& name) {
    for (const auto& [key, value] : text) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

void refuse_reload(const std::string& why) {
    report_error("Configuration not reloaded: " + why);
}

}  // namespace

void remember_start_settings(int argc, char** argv) {
    start_arguments.assign(argv, argv + argc);
    built_in = settings_text();
    settings_read_at = wall_clock_now();
}

bool reload_configuration(const std::function<void()>& apply_traffic,
                          const std::function<std::string()>& watching) {
    // A file caught empty or half-written is not read at all: its warning
    // would only follow the warnings about what it lacks.
    if (const std::string problem = config_file_problem(config_filename); !problem.empty()) {
        refuse_reload(problem);
        return false;
    }
    // Taken before the files are read: one changed while they are read is
    // newer than the settings.
    const double reading = wall_clock_now();
    const InForce old = in_force();
    const std::size_t warnings_before = warning_count();

    apply_settings_text(built_in, -1);
    ports = PortList{};
    interfaces.clear();
    disks.clear();
    std::vector<char*> argv;
    for (std::string& argument : start_arguments) {
        argv.push_back(argument.data());
    }
    read_settings(static_cast<int>(argv.size()), argv.data(), false, false);
    // A list file caught half-written is not read either: "44" of "445" would
    // leave a port in use unwatched. Which list files are read depends on the
    // checks that the new settings switch on, so this comes after them.
    if (const std::string problem = list_files_problem(); !problem.empty()) {
        restore(old);
        refuse_reload(problem);
        return false;
    }
    process_ports_file(ports_filename);
    process_interfaces_file(interfaces_filename);
    process_disks_file(disks_filename);
    warn_if_ports_too_long_for_prefilter();
    const std::size_t problems = warning_count() - warnings_before;
    if (problems > 0) {
        restore(old);
        refuse_reload(problems_text(problems) + ", see above");
        return false;
    }
    if (!sleep_state_chosen()) {
        // As at start-up: the first state the kernel lists, said in the log.
        logfile.writeWarning(choose_first_sleep_state());
    }

    settings_read_at = reading;
    logfile.write("Configuration reloaded");
    // What only a restart can change stays as it is, and the log says so.
    const SettingsText now = settings_text();
    for (const char* name : {"PID_FILE", "DAEMONIZE"}) {
        if (value_of(now, name) != value_of(old.keys, name)) {
            report_warning(std::string(name) + " changes at the next restart");
            const QuietReports quiet;
            for (const ConfigKey& key : config_keys()) {
                if (key.name == name) {
                    key.apply(value_of(old.keys, name), ConfigLine{"(settings in force)", 0});
                }
            }
        }
    }
    if (value_of(now, "LOG_FILE") != value_of(old.keys, "LOG_FILE")) {
        close_log();
        open_log(log_filename, daemonize);
    }
    // A check switched on measures from now, not from a sample taken when it
    // was last on.
    if (value_of(now, "CPU_CHECKING") != value_of(old.keys, "CPU_CHECKING")) {
        reset_cpu_monitor();
    }
    restart_disk_samples();
    restart_net_samples();
    apply_traffic();
    logfile.write(watching());
    return true;
}
