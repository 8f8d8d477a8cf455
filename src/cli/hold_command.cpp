#include "cli/hold_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/warnings.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "cli/command_line.h"
#include "config/settings.h"
#include "report/journal.h"
#include "sleep/sleep_states.h"

namespace {

// The options the settings were read from, while a failure may be the
// configuration's doing: the failure then says its warnings first. The held
// command's output is its own, so they are said only then.
std::vector<char*>* settings_options = nullptr;

void fail(const std::string& text) {
    if (settings_options != nullptr) {
        show_settings_warnings(static_cast<int>(settings_options->size()),
                               settings_options->data());
        settings_options = nullptr;
    }
    // The journal names the program in every entry itself.
    const std::string prefix = journal_on_stderr ? journal_priority("ERROR - ") : "idlewarden: ";
    fprintf(stderr, "%sERROR - %s\n", prefix.c_str(), text.c_str());
}

// Makes `path` and the directories above it that are missing, mode 0755.
bool make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

int exit_status_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : hold_failed_status;
}

double boot_seconds() {
    return timespec_to_double(read_boottime_clock());
}

bool write_pid_line(int file, pid_t pid) {
    const std::string line = std::to_string(pid) + "\n";
    return write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Makes the hold file NAME in the trusted hold directory and runs the command
// under it; the signals are blocked already. The file goes however the
// command ends, but only the file this hold made: a job that replaced it
// keeps its own.
int take_hold_and_run(const std::string& name, char** command, const sigset_t& command_mask) {
    if (!make_directories(settings().hold_dir)) {
        fail("Cannot make the hold directory " + shown_bus_text(settings().hold_dir) + ": " +
             strerror(errno));
        return hold_failed_status;
    }
    const auto cannot_take = [&name](const std::string& why) {
        fail("Cannot take hold " + shown_bus_text(name) + " in " +
             shown_bus_text(settings().hold_dir) + ": " + why);
        return hold_failed_status;
    };
    const int directory = open(settings().hold_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return cannot_take(strerror(errno));
    }
    // The daemon, which runs as root, would pass such a directory over: a
    // hold in it would keep nothing awake.
    struct stat status {};
    if (fstat(directory, &status) != 0 || !hold_directory_trusted(status, 0)) {
        close(directory);
        return cannot_take("users other than root can write it");
    }
    const int file =
        openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) {
        const int saved = errno;
        close(directory);
        return cannot_take(saved == EEXIST ? std::string("another job holds it")
                                           : std::string(strerror(saved)));
    }
    // The file holds without its contents; they only tell whose it is.
    write_pid_line(file, getpid());
    struct stat made {};
    fstat(file, &made);

    // The command's output is its own: the configuration's warnings are said
    // only for a hold that could not be taken.
    settings_options = nullptr;
    const int result = run_held_command(command, file, command_mask, hold_renew_seconds);

    close(file);
    struct stat now {};
    if (fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == made.st_ino && now.st_dev == made.st_dev) {
        unlinkat(directory, name.c_str(), 0);
    }
    close(directory);
    return result;
}

}  // namespace

sigset_t hold_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// The signals stay blocked in this process and are taken with sigtimedwait,
// so none can come between the fork and the wait unseen; the command gets the
// mask this process had before they were blocked.
int run_held_command(char** command, int hold_file, const sigset_t& command_mask,
                     int renew_seconds) {
    const sigset_t handled = hold_signals();
    const pid_t child = fork();
    if (child < 0) {
        fail(std::string("Cannot run the command: ") + strerror(errno));
        return hold_failed_status;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &command_mask, nullptr);
        execvp(command[0], command);
        const int saved = errno;
        fail("Cannot run " + shown_bus_text(command[0]) + ": " + strerror(saved));
        _exit(saved == ENOENT ? hold_not_found_status : hold_cannot_run_status);
    }
    write_pid_line(hold_file, child);
    // Renewed on the clock that counts a sleep too, so that the file never
    // looks older than HOLD_MAX_AGE while the command runs.
    double renew_at = boot_seconds() + renew_seconds;
    for (;;) {
        const double left = std::max(0.0, renew_at - boot_seconds());
        const timespec timeout{
            static_cast<time_t>(left),
            static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
        siginfo_t info{};
        if (sigtimedwait(&handled, &info, &timeout) < 0) {
            if (errno == EAGAIN) {
                futimens(hold_file, nullptr);
                renew_at = boot_seconds() + renew_seconds;
            }
            continue;  // or EINTR from a signal outside the set
        }
        if (info.si_signo != SIGCHLD) {
            kill(child, info.si_signo);
            continue;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return exit_status_of(status);
        }
    }
}

bool valid_hold_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int run_hold(int argc, char** argv) {
    int hold_at = 0;
    int dashes_at = 0;
    for (int i = 1; i < argc && dashes_at == 0; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--hold" && hold_at == 0) {
            hold_at = i;
            ++i;  // the name, whatever it looks like
        } else if (argument == "--" && hold_at != 0) {
            dashes_at = i;
        }
    }
    if (hold_at == 0 || hold_at + 1 >= argc || dashes_at == 0 || dashes_at + 1 >= argc) {
        fail("Usage: idlewarden --hold NAME -- COMMAND [ARGS...]");
        return hold_failed_status;
    }
    const std::string name = argv[hold_at + 1];
    if (!valid_hold_name(name)) {
        fail("Hold name '" + shown_bus_text(name) + "' is not a file name");
        return hold_failed_status;
    }
    // The settings come from the options before the command, without the hold.
    std::vector<char*> options;
    for (int i = 0; i < dashes_at; ++i) {
        if (i != hold_at && i != hold_at + 1) {
            options.push_back(argv[i]);
        }
    }
    // Known states, so that SLEEP_STATE is not taken for a mistake.
    discover_supported_sleep_states();
    read_settings_quietly(edit_settings(), static_cast<int>(options.size()), options.data());
    settings_options = &options;
    if (settings().hold_dir.empty()) {
        fail("HOLD_DIR is not set, no hold can be taken");
        return hold_failed_status;
    }
    // Blocked before the file is made: a stop signal from now on is passed to
    // the command, or, before it runs, ends it at once, and the file goes.
    const sigset_t handled = hold_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const int status = take_hold_and_run(name, argv + dashes_at + 1, previous);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return status;
}
