#include "config/hold_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/warnings.h"
#include "checks/inhibitor_check.h"
#include "config/settings.h"
#include "core/sleep_states.h"
#include "globals.h"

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
    fprintf(stderr, "idlewarden: ERROR - %s\n", text.c_str());
}

// Makes `path` and the directories above it that are missing, mode 0755.
bool make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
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

// Runs argv[0] with its arguments and waits for it, passing the stop signals
// on. The signals stay blocked in this process and are taken with sigwaitinfo,
// so none can come between the fork and the wait unseen.
int run_command(char** command) {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&handled, signal_number);
    }
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const pid_t child = fork();
    if (child < 0) {
        fail(std::string("Cannot run the command: ") + strerror(errno));
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return hold_failed_status;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execvp(command[0], command);
        const int saved = errno;
        fail("Cannot run " + shown_bus_text(command[0]) + ": " + strerror(saved));
        _exit(saved == ENOENT ? hold_not_found_status : hold_cannot_run_status);
    }
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&handled, &info) < 0) {
            continue;  // EINTR from a signal outside the set
        }
        if (info.si_signo != SIGCHLD) {
            kill(child, info.si_signo);
            continue;
        }
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            return exit_status_of(status);
        }
    }
}

}  // namespace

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
    read_settings_quietly(static_cast<int>(options.size()), options.data());
    settings_options = &options;
    if (hold_dir.empty()) {
        fail("HOLD_DIR is not set, no hold can be taken");
        return hold_failed_status;
    }
    if (!make_directories(hold_dir)) {
        fail("Cannot make the hold directory " + shown_bus_text(hold_dir) + ": " +
             strerror(errno));
        return hold_failed_status;
    }
    const int directory = open(hold_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = directory < 0 ? -1
                                   : openat(directory, name.c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                            0644);
    if (file < 0) {
        const int saved = errno;
        fail("Cannot take hold " + shown_bus_text(name) + " in " + shown_bus_text(hold_dir) +
             ": " + (saved == EEXIST ? std::string("another job holds it") : strerror(saved)));
        if (directory >= 0) {
            close(directory);
        }
        return hold_failed_status;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(file, pid.data(), pid.size()) < 0) {
        // The file holds without its contents; they only tell who made it.
    }
    struct stat made{};
    fstat(file, &made);
    close(file);

    settings_options = nullptr;
    const int status = run_command(argv + dashes_at + 1);

    // Only the file this hold made goes: a job that replaced it keeps its own.
    struct stat now{};
    if (fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == made.st_ino && now.st_dev == made.st_dev) {
        unlinkat(directory, name.c_str(), 0);
    }
    close(directory);
    return status;
}
