#include "config/options.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/warnings.h"
#include "config/config_file.h"

namespace {

std::string Settings::*value_setting(std::string_view option) {
    if (option == "--config")
        return &Settings::config_filename;
    if (option == "--ports")
        return &Settings::ports_filename;
    if (option == "--disks")
        return &Settings::disks_filename;
    if (option == "--interfaces")
        return &Settings::interfaces_filename;
    if (option == "--pidfile")
        return &Settings::pid_filename;
    if (option == "-i")
        return &Settings::interface_name;
    if (option == "--log" || option == "-l")
        return &Settings::log_filename;
    if (option == "--status-file")
        return &Settings::status_filename;
    return nullptr;
}

bool is_mode_option(std::string_view argument) {
    return argument == "-h" || argument == "--help" || argument == "--version" ||
           argument == "--check-config" || argument == "-t" || argument == "--quiet" ||
           argument == "--status" || argument == "--json";
}

}  // namespace

bool option_takes_value(std::string_view argument) {
    return value_setting(argument) != nullptr;
}

std::string unknown_argument_warning(std::string_view argument, bool starting_on_terminal) {
    std::string text = "Unknown command-line argument '" + shown_value(argument) + "' ignored";
    if (starting_on_terminal) {
        text += "; the daemon is starting anyway, Ctrl-C stops it";
    }
    return text;
}

void process_arguments(Settings& to, int argc, char** argv, bool report, bool starting) {
    const bool starting_on_terminal = starting && isatty(STDERR_FILENO) == 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // "--log=FILE" as "--log FILE"; only long options, whose names hold no "=".
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            if (const auto setting = value_setting(argument.substr(0, equals))) {
                to.*setting = argument.substr(equals + 1);
                if (setting == &Settings::interface_name && to.interface_name == "all") {
                    to.interface_name.clear();
                }
                continue;
            }
        }
        if (argument == "-D") {
            to.daemonize = true;
        } else if (argument == "-F") {
            to.daemonize = false;
        } else if (argument == "--verbose-log") {
            to.verbose_logging_enabled = true;
        } else if (argument == "--dry-run") {
            to.dry_run = true;
        } else if (const auto setting = value_setting(argument)) {
            if (i + 1 < argc) {
                to.*setting = argv[++i];
                if (setting == &Settings::interface_name && to.interface_name == "all") {
                    to.interface_name.clear();
                }
            } else if (report) {
                report_warning("Option '" + std::string(argument) + "' needs a value, ignored");
            }
        } else if (!is_mode_option(argument) && report) {
            report_warning(unknown_argument_warning(argument, starting_on_terminal));
        }
    }
}

void read_settings(Settings& to, int argc, char** argv, bool starting, bool report_command_line) {
    // The first pass only serves to learn the configuration file's name. The
    // options only ever assign, so applying them again after the file restores
    // every value the command line gives, while the file's other values stand.
    process_arguments(to, argc, argv, report_command_line, starting);
    process_config_file(to, to.config_filename);
    process_arguments(to, argc, argv, false);
}

void read_settings_quietly(Settings& to, int argc, char** argv) {
    const QuietReports quiet;
    read_settings(to, argc, argv);
}

void show_settings_warnings(int argc, char** argv) {
    // Read afresh from the built-in settings: the same settings, and their
    // warnings once more.
    Settings again;
    read_settings(again, argc, argv);
}
