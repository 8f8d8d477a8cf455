#include "checks/user_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "globals.h"
#include "idle_timer.h"

namespace {

// What the check keeps between rounds.
struct UserCheckState {
    pid_t running_group = 0;  // the pipeline's process group while it runs
    WarnOnce late;            // the time limit's warning stands until a round succeeds
};
UserCheckState user_check;

// A daemon that stops while the pipeline runs leaves none of it behind.
void kill_running_pipeline() {
    if (user_check.running_group > 0) {
        kill(-user_check.running_group, SIGKILL);
    }
}

// Starts the shell on "who | wc -l" as the leader of a process group of its
// own, with `output` as its standard output, and returns its pid, or -1. Every
// other descriptor of the daemon is close-on-exec, so the shell gets none.
pid_t start_pipeline(int output) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    // The daemon ignores SIGPIPE; the pipeline must not inherit that.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char shell[] = "sh", option[] = "-c", command[] = "who | wc -l";
    char* arguments[] = {shell, option, command, nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Reads the pipeline's first line (at most 999 characters) into `line` until
// its end, the end of the output, or `deadline`. False when the deadline came
// first. Signals that arrive meanwhile are handled as they come.
bool read_first_line(int fd, const timespec& deadline, char (&line)[1000], std::size_t& used) {
    used = 0;
    while (used < sizeof line - 1) {
        const WaitResult result = wait_until(fd, deadline);
        if (result == WaitResult::timeout) {
            return false;
        }
        if (result == WaitResult::signal) {
            continue;
        }
        const ssize_t n = ::read(fd, line + used, sizeof line - 1 - used);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const char* start = line + used;
        used += static_cast<std::size_t>(n);
        if (std::memchr(start, '\n', static_cast<std::size_t>(n)) != nullptr) {
            break;
        }
    }
    line[used] = '\0';
    return true;
}

}  // namespace

void reset_user_check() {
    user_check = UserCheckState{};
}

unsigned int parse_user_count(const char* line) {
    std::string_view text = line;
    uint64_t count = 0;
    scan_unsigned(text, count);
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(count);
}

bool user_logged_on(bool& logged_on) {
    static const bool registered = std::atexit(kill_running_pipeline) == 0;
    (void)registered;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = start_pipeline(pipe_fds[1]);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return false;
    }
    user_check.running_group = pid;
    char line[1000];
    std::size_t used = 0;
    const bool in_time =
        read_first_line(pipe_fds[0], time_after(get_time(), user_check_seconds), line, used);
    close(pipe_fds[0]);
    // Whatever of the pipeline is still running ends now. Until the shell is
    // reaped, its pid, and so the group's id, cannot be taken by another.
    kill(-pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    user_check.running_group = 0;
    if (!in_time) {
        user_check.late.warn("The user check did not finish in 2 s");
        return false;
    }
    if (reaped < 0 || used == 0) {
        return false;
    }
    user_check.late.recovered();
    logged_on = parse_user_count(line) != 0;
    return true;
}

void do_user_check(timespec& idle_since) {
    bool logged_on = false;
    if (user_logged_on(logged_on) && logged_on) {
        reset_idle_timer(idle_since, REASON_USER_LOGGED_ON);
    }
}
