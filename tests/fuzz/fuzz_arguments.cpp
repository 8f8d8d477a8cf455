// The command line, one argument per line of the input, checked against a
// statement of the option table and of the warnings about what it skips, and
// the choice of what the program does against a statement of that rule.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "config/settings.h"
#include "fuzz.h"

namespace {

struct SettingValues {
    std::string config_filename = ::edit_settings().config_filename,
                ports_filename = ::edit_settings().ports_filename,
                disks_filename = ::edit_settings().disks_filename,
                interfaces_filename = ::edit_settings().interfaces_filename,
                pid_filename = ::edit_settings().pid_filename,
                interface_name = ::edit_settings().interface_name,
                log_filename = ::edit_settings().log_filename,
                status_filename = ::edit_settings().status_filename;
    bool daemonize = ::edit_settings().daemonize,
         verbose = ::edit_settings().verbose_logging_enabled, dry_run = ::edit_settings().dry_run;
    uint32_t idle_timeout = ::edit_settings().idle_timeout;
    bool user_check_enabled = ::edit_settings().user_check_enabled;

    bool operator==(const SettingValues&) const = default;
};

std::string describe(const SettingValues& s) {
    return "config '" + printable(s.config_filename) + "' ports '" + printable(s.ports_filename) +
           "' disks '" + printable(s.disks_filename) + "' interfaces '" +
           printable(s.interfaces_filename) + "' pid '" + printable(s.pid_filename) + "' -i '" +
           printable(s.interface_name) + "' log '" + printable(s.log_filename) + "' status '" +
           printable(s.status_filename) + "' daemonize " + std::to_string(s.daemonize) +
           " verbose " + std::to_string(s.verbose) + " dry run " + std::to_string(s.dry_run);
}

// Each option is a whole argument; a value is the next argument, taken
// verbatim; an option without a following argument, and anything else, is
// passed over; a later option wins.
struct Model {
    SettingValues settings;
    std::vector<std::string> warnings;
};

std::string shown(std::string_view value) {
    return model_escaped(value);
}

// The options that choose what the program does are passed over quietly; any
// other argument that is no option, and an option without its value, is warned
// about.
Model model(const std::vector<std::string>& args) {
    Model m;
    SettingValues& s = m.settings;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* target = nullptr;
        // "--option=value" for the long options that take a value.
        const std::size_t equals = a.find('=');
        const std::string name = a.substr(0, equals);
        if (a.rfind("--", 0) == 0 && equals != std::string::npos &&
            (name == "--config" || name == "--ports" || name == "--disks" ||
             name == "--interfaces" || name == "--pidfile" || name == "--log" ||
             name == "--status-file")) {
            std::string& setting = name == "--config"        ? s.config_filename
                                   : name == "--ports"       ? s.ports_filename
                                   : name == "--disks"       ? s.disks_filename
                                   : name == "--interfaces"  ? s.interfaces_filename
                                   : name == "--pidfile"     ? s.pid_filename
                                   : name == "--status-file" ? s.status_filename
                                                             : s.log_filename;
            setting = a.substr(equals + 1);
            continue;
        }
        if (a == "-D") {
            s.daemonize = true;
        } else if (a == "-F") {
            s.daemonize = false;
        } else if (a == "--verbose-log") {
            s.verbose = true;
        } else if (a == "--dry-run") {
            s.dry_run = true;
        } else if (a == "--config") {
            target = &s.config_filename;
        } else if (a == "--ports") {
            target = &s.ports_filename;
        } else if (a == "--disks") {
            target = &s.disks_filename;
        } else if (a == "--interfaces") {
            target = &s.interfaces_filename;
        } else if (a == "--pidfile") {
            target = &s.pid_filename;
        } else if (a == "-i") {
            target = &s.interface_name;
        } else if (a == "--log" || a == "-l") {
            target = &s.log_filename;
        } else if (a == "--status-file") {
            target = &s.status_filename;
        }
        if (target && i + 1 < args.size()) {
            *target = args[++i];
            if (target == &s.interface_name && *target == "all") {
                target->clear();
            }
        } else if (target) {
            m.warnings.push_back("Option '" + a + "' needs a value, ignored");
        } else if (a != "-D" && a != "-F" && a != "--verbose-log" && a != "--dry-run" &&
                   a != "-h" && a != "--help" && a != "--version" && a != "--check-config" &&
                   a != "-t" && a != "--quiet" && a != "--status" && a != "--json") {
            m.warnings.push_back("Unknown command-line argument '" + shown(a) + "' ignored");
        }
    }
    return m;
}

// The first "-h", "--help", "--version" or "--hold" decides, an option's value being no
// request; without one, "--check-config" or "-t" anywhere, then "--status" anywhere;
// otherwise the daemon runs.
RunMode model_mode(const std::vector<std::string>& args) {
    static const char* const takes_value[] = {"--config",     "--ports",   "--disks",
                                              "--interfaces", "--pidfile", "-i",
                                              "--log",        "-l",        "--status-file"};
    bool check_config = false;
    bool status = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            return RunMode::help;
        }
        if (a == "--version") {
            return RunMode::version;
        }
        if (a == "--hold") {
            return RunMode::hold;
        }
        if (a == "--check-config" || a == "-t") {
            check_config = true;
        } else if (a == "--status") {
            status = true;
        } else if (std::find(std::begin(takes_value), std::end(takes_value), a) !=
                   std::end(takes_value)) {
            ++i;
        }
    }
    return check_config ? RunMode::check_config : status ? RunMode::status : RunMode::daemon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    std::vector<std::string> args = {"idlewarden"};
    std::string_view text = as_text(data, size);
    // A line break or a zero byte ends an argument, as a C string would.
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(std::string_view("\n\0", 2));
        args.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    FUZZ_CHECK(requested_run_mode(static_cast<int>(args.size()), argv.data()) == model_mode(args),
               "requested_run_mode differs from the model");
    const Model want = model(args);
    process_arguments(edit_settings(), static_cast<int>(args.size()), argv.data());
    const SettingValues got;
    FUZZ_CHECK(got == want.settings,
               "settings " + describe(got) + ", the model " + describe(want.settings));
    fuzz_check_warnings(fuzz_warnings(), want.warnings);
    return 0;
}
