#include "cli/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/warnings.h"
#include "checks/reasons.h"
#include "config/options.h"

#ifndef IDLEWARDEN_VERSION
#error "the build defines IDLEWARDEN_VERSION from the project's version"
#endif

namespace {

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
        } else if (option_takes_value(argument)) {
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
        if (option_takes_value(argument)) {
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
