#include "cli/check_config.h"

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "sleep/wake_on_lan.h"
#include "config/config_file.h"
#include "cli/status_command.h"
#include "cli/hold_command.h"
#include "config/settings.h"
#include "config/list_files.h"
#include "sleep/sleep_states.h"
#include "base/warnings.h"
#include "traffic/socket_setup.h"
#include "traffic/packet_prefilter.h"

namespace {

// Settings that are no configuration key, listed after the keys.
const std::vector<std::pair<const char*, std::function<std::string()>>>& other_settings() {
    static const std::vector<std::pair<const char*, std::function<std::string()>>> settings = {
        {"CONFIG_FILE", [] { return config_filename; }},
        {"PORTS_FILE", [] { return ports_filename; }},
        {"INTERFACES_FILE", [] { return interfaces_filename; }},
        {"DISKS_FILE", [] { return disks_filename; }},
        {"PORTS", listed_ports},
        {"INTERFACES", [] { return listed_names(interfaces); }},
        {"DISKS", [] { return listed_names(disks); }},
    };
    return settings;
}

void print(FILE* stream, const std::string& text) {
    fputs(text.c_str(), stream);
    fflush(stream);
}

}  // namespace

std::string problems_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " problem" : " problems");
}

std::string effective_settings_text() {
    std::string text;
    for (const ConfigKey& key : config_keys()) {
        text += std::string(key.name) + "=" + key.written() + "\n";
    }
    for (const auto& [name, value] : other_settings()) {
        text += std::string(name) + "=" + value() + "\n";
    }
    return text;
}

int check_config(int argc, char** argv, bool quiet) {
    const bool discovered = discover_supported_sleep_states();
    read_settings(argc, argv);
    process_ports_file(ports_filename);
    process_interfaces_file(interfaces_filename);
    process_disks_file(disks_filename);
    warn_if_ports_too_long_for_prefilter();

    std::size_t problems = warning_count();
    // Start-up would capture on every interface then, and the one named may
    // yet appear (a USB adapter): shown, not counted.
    if (const std::string capture = capture_interface_problem(interface_name); !capture.empty()) {
        report_warning(capture);
    }
    // The unit may start all the same: a machine that cannot come back is
    // kept awake, which is no fault of the configuration's form.
    if (!dry_run && wake_times.empty() && !wake_for_timers && wake_on_lan_never_wakes()) {
        report_warning(
            "This machine will never sleep: no interface can wake it by a magic packet and no "
            "wake alarm is set; set WAKE_ON_LAN=off, WAKE_ON_LAN=arm or WAKE_AT");
    }
    const std::string problem = sleep_state_problem(discovered, false);
    if (!problem.empty()) {
        report_error(problem);
        ++problems;
    } else if (!sleep_state_chosen()) {
        // Start-up chooses the first state then: a valid configuration, so
        // this warning is shown but leaves the check clean.
        report_warning(choose_first_sleep_state());
    }
    if (!quiet) {
        print(stdout, effective_settings_text());
        if (wake_on_lan != WakeOnLanMode::off) {
            print(stdout, wake_on_lan_found_text() + "\n");
        }
    } else if (problems == 0) {
        print(stdout, "Configuration OK\n");
    } else {
        print(stdout, problems_text(problems) + "\n");
    }
    return problems == 0 ? 0 : 1;
}

int run_command_line_mode(RunMode mode, int argc, char** argv) {
    switch (mode) {
        case RunMode::help:
            print(stdout, usage_text());
            return 0;
        case RunMode::version:
            print(stdout, version_text() + "\n");
            return 0;
        case RunMode::check_config:
            return check_config(argc, argv, flag_given(argc, argv, "--quiet"));
        case RunMode::status:
            return status_command(argc, argv);
        case RunMode::hold:
            return run_hold(argc, argv);
        case RunMode::daemon:
            break;
    }
    return 1;
}
