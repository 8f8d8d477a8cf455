#include "cli/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/warnings.h"
#include "config/config_file.h"
#include "checks/reasons.h"
#include "config/settings.h"

#ifndef IDLEWARDEN_VERSION
#error "the build defines IDLEWARDEN_VERSION from the project's version"
#endif

namespace {

std::string* value_setting(std::string_view option) {
    if (option == "--config")
        return &config_filename;
    if (option == "--ports")
        return &ports_filename;
    if (option == "--disks")
        return &disks_filename;
    if (option == "--interfaces")
        return &interfaces_filename;
    if (option == "--pidfile")
        return &pid_filename;
    if (option == "-i")
        return &interface_name;
    if (option == "--log" || option == "-l")
        return &log_filename;
    if (option == "--status-file")
        return &status_filename;
    return nullptr;
}

bool is_mode_option(std::string_view argument) {
    return argument == "-h" || argument == "--help" || argument == "--version" ||
           argument == "--check-config" || argument == "-t" || argument == "--quiet" ||
           argument == "--status" || argument == "--json";
}

// "  KEY=enabled" and the text beside it, each of its lines from the same column.
std::string watch_usage(const char* key, std::string_view text) {
    constexpr std::size_t column = 31;
    std::string out = std::string("  ") + key + "=enabled";
    out.append(out.size() < column ? column - out.size() : 1, ' ');
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (start > 0) {
            out += std::string(column, ' ');
        }
        out.append(text, start, end - start);
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The checks of the table that --help lists, in its order.
std::string check_usage() {
    std::string out;
    for (const ReasonEntry& reason : reason_table()) {
        if (reason.check.usage != nullptr && reason.check.key != nullptr) {
            out += watch_usage(reason.check.key, reason.check.usage);
        }
    }
    return out;
}

}  // namespace

std::string unknown_argument_warning(std::string_view argument, bool starting_on_terminal) {
    std::string text = "Unknown command-line argument '" + shown_value(argument) + "' ignored";
    if (starting_on_terminal) {
        text += "; the daemon is starting anyway, Ctrl-C stops it";
    }
    return text;
}

void process_arguments(int argc, char** argv, bool report, bool starting) {
    const bool starting_on_terminal = starting && isatty(STDERR_FILENO) == 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // "--log=FILE" as "--log FILE"; only long options, whose names hold no "=".
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            if (std::string* setting = value_setting(argument.substr(0, equals))) {
                *setting = argument.substr(equals + 1);
                if (setting == &interface_name && interface_name == "all") {
                    interface_name.clear();
                }
                continue;
            }
        }
        if (argument == "-D") {
            daemonize = true;
        } else if (argument == "-F") {
            daemonize = false;
        } else if (argument == "--verbose-log") {
            verbose_logging_enabled = true;
        } else if (argument == "--dry-run") {
            dry_run = true;
        } else if (std::string* setting = value_setting(argument)) {
            if (i + 1 < argc) {
                *setting = argv[++i];
                if (setting == &interface_name && interface_name == "all") {
                    interface_name.clear();
                }
            } else if (report) {
                report_warning("Option '" + std::string(argument) + "' needs a value, ignored");
            }
        } else if (!is_mode_option(argument) && report) {
            report_warning(unknown_argument_warning(argument, starting_on_terminal));
        }
    }
}

void read_settings(int argc, char** argv, bool starting, bool report_command_line) {
    // The first pass only serves to learn the configuration file's name. The
    // options only ever assign, so applying them again after the file restores
    // every value the command line gives, while the file's other values stand.
    process_arguments(argc, argv, report_command_line, starting);
    process_config_file(config_filename);
    process_arguments(argc, argv, false);
}

void read_settings_quietly(int argc, char** argv) {
    const QuietReports quiet;
    read_settings(argc, argv);
}

void show_settings_warnings(int argc, char** argv) {
    // The options only assign and the file is read afresh: the same settings.
    read_settings(argc, argv);
}

RunMode requested_run_mode(int argc, char** argv) {
    bool check_config = false;
    bool status = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            return RunMode::help;
        }
        if (argument == "--version") {
            return RunMode::version;
        }
        if (argument == "--hold") {
            return RunMode::hold;
        }
        // "-t" as sshd -t and nginx -t test their configuration.
        if (argument == "--check-config" || argument == "-t") {
            check_config = true;
        } else if (argument == "--status") {
            status = true;
        } else if (value_setting(argument) != nullptr) {
            ++i;  // its value, whatever it looks like
        }
    }
    return check_config ? RunMode::check_config : status ? RunMode::status : RunMode::daemon;
}

bool flag_given(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == flag) {
            return true;
        }
        if (value_setting(argument) != nullptr) {
            ++i;
        }
    }
    return false;
}

std::string usage_text() {
    return "Usage: idlewarden [OPTION]...\n"
           "Puts the machine to sleep when it has been idle for the configured time.\n"
           "  -D                  detach and run in the background\n"
           "  -F                  stay in the foreground (the default)\n"
           "  --config FILE       configuration file (default /etc/idlewarden/config)\n"
           "  --ports FILE        important ports file (default /etc/idlewarden/ports)\n"
           "  --interfaces FILE   interfaces file (default /etc/idlewarden/interfaces)\n"
           "  --disks FILE        disks file (default /etc/idlewarden/disks)\n"
           "  --pidfile FILE      pid file (default /var/run/idlewarden.pid)\n"
           "  -i NAME             capture interface, or 'all' (default eth0)\n"
           "  --log FILE, -l FILE log file (default /var/log/idlewarden.log)\n"
           "  --verbose-log       log a status line every 30 seconds\n"
           "  --dry-run           do everything but sleep and set the wake alarm\n"
           "  -t, --check-config  check the settings, print them and exit\n"
           "  --quiet             with --check-config: only the problems and one line\n"
           "  --status            say whether the daemon runs, what it does and why\n"
           "  --json              with --status: print the status file itself\n"
           "  --status-file FILE  status file (default: STATUS_FILE of the configuration)\n"
           "  --hold NAME -- COMMAND [ARGS...]\n"
           "                      run COMMAND, keeping the machine awake while it runs\n"
           "  -h, --help          print this help and exit\n"
           "  --version           print the version and exit\n"
           "Watches beyond the ports file, each off unless the configuration file enables it\n"
           "(the shipped one does):\n" +
           watch_usage("IPV6_TRAFFIC", "IPv6 frames to or from a listed port count too") +
           check_usage();
}

std::string version_text() {
    return std::string("idlewarden ") + IDLEWARDEN_VERSION;
}
