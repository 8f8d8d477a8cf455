#include "config/reload.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log_file.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "config/config_file.h"
#include "config/list_files.h"
#include "config/options.h"
#include "config/setting_values.h"

namespace {

std::vector<std::string> start_arguments;

void refuse_reload(const std::string& why) {
    report_error("Configuration not reloaded: " + why);
}

}  // namespace

void remember_start_settings(int argc, char** argv) {
    start_arguments.assign(argv, argv + argc);
    edit_settings().settings_read_at = wall_clock_now();
}

bool reload_configuration(const ReloadSteps& steps) {
    const Settings& old = settings();
    // A file caught empty or half-written is not read at all: its warning
    // would only follow the warnings about what it lacks.
    if (const std::string problem = config_file_problem(old.config_filename); !problem.empty()) {
        refuse_reload(problem);
        return false;
    }
    // Taken before the files are read: one changed while they are read is
    // newer than the settings.
    const double reading = wall_clock_now();
    const std::size_t warnings_before = warning_count();

    // From the built-in settings and the command line up, as at start-up.
    Settings next;
    std::vector<char*> argv;
    for (std::string& argument : start_arguments) {
        argv.push_back(argument.data());
    }
    read_settings(next, static_cast<int>(argv.size()), argv.data(), false, false);
    // A list file caught half-written is not read either: "44" of "445" would
    // leave a port in use unwatched. Which list files are read depends on the
    // checks that the new settings switch on, so this comes after them.
    if (const std::string problem = list_files_problem(next); !problem.empty()) {
        refuse_reload(problem);
        return false;
    }
    process_list_files(next);
    if (steps.more_warnings) {
        steps.more_warnings(next);
    }
    const std::size_t problems = warning_count() - warnings_before;
    if (problems > 0) {
        refuse_reload(problems_text(problems) + ", see above");
        return false;
    }
    if (!sleep_state_chosen(next)) {
        // As at start-up: the first state the kernel lists, said in the log.
        logfile.writeWarning(choose_first_sleep_state(next));
    }
    next.settings_read_at = reading;

    logfile.write("Configuration reloaded");
    // What only a restart can change stays as it is, and the log says so.
    const auto keep = [&](const char* name, auto Settings::*member) {
        if (next.*member != old.*member) {
            report_warning(std::string(name) + " changes at the next restart");
            next.*member = old.*member;
        }
    };
    keep("PID_FILE", &Settings::pid_filename);
    keep("DAEMONIZE", &Settings::daemonize);
    const Settings before = std::exchange(edit_settings(), std::move(next));
    if (settings().log_filename != before.log_filename) {
        close_log();
        open_log(settings().log_filename, settings().daemonize);
    }
    if (steps.restart) {
        steps.restart(before);
    }
    if (steps.watching) {
        logfile.write(steps.watching());
    }
    return true;
}
