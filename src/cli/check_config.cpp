#include "cli/check_config.h"

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "base/warnings.h"
#include "cli/hold_command.h"
#include "cli/status_command.h"
#include "config/config_file.h"
#include "config/list_files.h"
#include "config/settings.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_on_lan.h"
#include "sleep/wake_sources.h"
#include "traffic/packet_prefilter.h"
#include "traffic/socket_setup.h"

namespace {

// Settings that are no configuration key, listed after the keys.
const std::vector<std::pair<const char*, std::function<std::string()>>>& other_settings() {
    static const std::vector<std::pair<const char*, std::function<std::string()>>> list = {
        {"CONFIG_FILE", [] { return settings().config_filename; }},
        {"PORTS_FILE", [] { return settings().ports_filename; }},
        {"INTERFACES_FILE", [] { return settings().interfaces_filename; }},
        {"DISKS_FILE", [] { return settings().disks_filename; }},
        {"PORTS", listed_ports},
        {"INTERFACES", [] { return listed_names(settings().interfaces); }},
        {"DISKS", [] { return listed_names(settings().disks); }},
    };
    return list;
}

void print(FILE* stream, const std::string& text) {
    fputs(text.c_str(), stream);
    fflush(stream);
}

}  // namespace

std::string effective_settings_text() {
    std::string text;
    for (const ConfigKey& key : config_keys()) {
        text += std::string(key.name) + "=" + key.written(settings()) + "\n";
    }
    for (const auto& [name, value] : other_settings()) {
        text += std::string(name) + "=" + value() + "\n";
    }
    return text;
}

int check_config(int argc, char** argv, bool quiet) {
    const bool discovered = discover_supported_sleep_states();
    // A mode of its own, this process reads the settings into place as start-up does.
    Settings& read = edit_settings();
    read_settings(read, argc, argv);
    process_list_files(read);
    warn_if_ports_too_long_for_prefilter(read);

    std::size_t problems = warning_count();
    // Start-up would capture on every interface then, and the one named may
    // yet appear (a USB adapter): shown, not counted.
    if (const std::string capture = capture_interface_problem(read.interface_name);
        !capture.empty()) {
        report_warning(capture);
    }
    // The unit may start all the same: a machine that cannot come back is
    // kept awake, which is no fault of the configuration's form.
    if (!read.dry_run && no_way_back_ever()) {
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
        report_warning(choose_first_sleep_state(read));
    }
    if (!quiet) {
        print(stdout, effective_settings_text());
        if (read.wake_on_lan != WakeOnLanMode::off) {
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
