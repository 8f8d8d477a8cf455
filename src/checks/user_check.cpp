#include "checks/user_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "checks/logind_sessions.h"
#include "checks/terminals.h"
#include "config/settings.h"

namespace {

UserCheckState& kept() {
    return the_user_check().state;
}

Session& kept_session() {
    return the_user_check().sessions.last_session;
}

// A daemon that stops while the pipeline runs leaves none of it behind.
void kill_running_pipeline() {
    if (kept().question.pid > 0) {
        kill(-kept().question.pid, SIGKILL);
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

// Whether the shell finds `name` on the search path: an executable file in
// one of PATH's directories (an empty one is the working directory), or in
// the shell's own default path when PATH is not set.
bool on_search_path(const char* name) {
    const char* path = getenv("PATH");
    const std::string_view dirs =
        path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) {
            end = dirs.size();
        }
        const std::string_view dir = dirs.substr(start, end - start);
        const std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat info;
        if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(file.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

enum class Reading { done, late, cut_short };

// Reads the pipeline's first line (at most 999 characters) into the question's
// line, going on from what it holds, until its end, the end of the output, the
// deadline (late), or a pending signal (cut short).
Reading read_first_line(UserQuestion& q) {
    while (q.used < sizeof q.line - 1) {
        const WaitResult result = wait_until(q.output, q.deadline);
        if (result == WaitResult::timeout) {
            return Reading::late;
        }
        if (result == WaitResult::signal) {
            if (signal_pending()) {
                return Reading::cut_short;
            }
            continue;
        }
        const ssize_t n = ::read(q.output, q.line + q.used, sizeof q.line - 1 - q.used);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const char* start = q.line + q.used;
        q.used += static_cast<std::size_t>(n);
        if (std::memchr(start, '\n', static_cast<std::size_t>(n)) != nullptr) {
            break;
        }
    }
    q.line[q.used] = '\0';
    return Reading::done;
}

// Starts the pipeline for a new question; false when it cannot be started.
bool ask(UserQuestion& q) {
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
    q.pid = pid;
    q.output = pipe_fds[0];
    q.deadline = time_after(get_time(), user_check_seconds);
    q.used = 0;
    return true;
}

// Ends the question: whatever of the pipeline is still running ends now. Until
// the shell is reaped, its pid, and so the group's id, cannot be taken by
// another. False when the shell could not be reaped.
bool close_question(UserQuestion& q) {
    close(q.output);
    q.output = -1;
    kill(-q.pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(q.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    q.pid = 0;
    return reaped >= 0;
}

}  // namespace

namespace {

// Ends a pipeline left running and forgets what the `who` side kept.
void end_pipeline() {
    UserCheckState& state = kept();
    if (state.question.pid > 0) {
        close_question(state.question);
    }
    state = UserCheckState{};
}

}  // namespace

void UserCheck::reset() {
    end_pipeline();
    sessions = SessionCheckState{};
    session_source = &logind_sessions();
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
    UserQuestion& question = kept().question;
    if (question.pid == 0) {
        // Without `who` the pipeline would count nobody: no count instead.
        kept().who_missing = !on_search_path("who");
        if (kept().who_missing) {
            kept().who_absent.warn("Cannot count users: who not found");
            return false;
        }
        kept().who_absent.recovered();
        if (!ask(question)) {
            return false;
        }
    }
    const Reading reading = read_first_line(question);
    if (reading == Reading::cut_short) {
        return false;
    }
    const bool reaped = close_question(question);
    if (reading == Reading::late) {
        kept().late.warn("The user check did not finish in 2 s");
        return false;
    }
    if (!reaped || question.used == 0) {
        return false;
    }
    kept().late.recovered();
    const unsigned int count = parse_user_count(question.line);
    check_value("user", "", count);
    logged_on = count != 0;
    return true;
}

bool user_check_open() {
    return kept().question.pid != 0;
}

namespace {

// Counts the users in utmp as `who` lists them and resets the timer when one
// counts; false, with errno set, when utmp cannot be read.
bool count_utmp_logins(bool& busy) {
    unsigned int count = 0;
    if (!count_utmp_users(settings().user_idle_limit, wall_clock_now(), count)) {
        return false;
    }
    check_value("user", "", count);
    if (count != 0) {
        kept_session() = Session{};
        busy = true;
    }
    return true;
}

// The round with `who` as the source and an idle limit: utmp is read here,
// so that each login's terminal can be judged by its last input.
Verdict do_utmp_check() {
    if (user_check_open()) {
        end_pipeline();  // a pipeline left from before a reload
    }
    bool busy = false;
    if (!count_utmp_logins(busy)) {
        check_failed("user",
                     std::string("Cannot read ") + system_paths.utmp + ": " + strerror(errno));
    }
    return busy ? Verdict::busy : Verdict::idle;
}

}  // namespace

Verdict UserCheck::round() {
    if (settings().user_source == UserSource::logind) {
        if (user_check_open()) {
            end_pipeline();  // a pipeline left from before a reload
        }
        return session_round();
    }
    if (settings().user_idle_limit != 0) {
        return do_utmp_check();
    }
    bool busy = false;
    bool logged_on = false;
    if (!user_logged_on(logged_on)) {
        if (user_check_open()) {
            return Verdict::cut_short;  // the next call goes on
        }
        // A failed count is no proof that nobody is logged on: the round
        // counts the users in utmp instead, and nobody only when utmp cannot
        // be read either. The verdict still tells that `who` failed.
        check_failed("user", state.who_missing ? "Cannot count users: who not found"
                                               : "no count from who | wc -l");
        count_utmp_logins(busy);
    } else if (logged_on) {
        sessions.last_session = Session{};
        busy = true;
    }
    if (busy) {
        return Verdict::busy;
    }
    return user_check_open() ? Verdict::cut_short : Verdict::idle;
}

std::string UserCheck::reason_text() const {
    const Session& session = sessions.last_session;
    if (session.user.empty()) {
        return "user logged on";
    }
    return "user logged on (" + session_text(session) + ")";
}

SampledCheck UserCheck::switch_key() const {
    return {.enabled = &Settings::user_check_enabled, .key = "USER_CHECKING"};
}

bool UserCheck::enabled() const {
    return settings().user_check_enabled;
}

std::string UserCheck::watching() const {
    if (settings().user_source == UserSource::who) {
        return settings().user_idle_limit == 0
                   ? std::string("user check")
                   : "user check (idle limit " + std::to_string(settings().user_idle_limit) +
                         " min)";
    }
    return settings().user_idle_limit == 0
               ? std::string("user check (logind)")
               : "user check (logind, idle limit " + std::to_string(settings().user_idle_limit) +
                     " min)";
}

const uint32_t* UserCheck::threshold() const {
    static constexpr uint32_t no_users = 0;
    return &no_users;
}

nlohmann::json UserCheck::reset_details() const {
    const auto count = report.values.find("");
    nlohmann::json out = {{"users", count != report.values.end() ? count->second : 0.0}};
    const Session& session = sessions.last_session;
    if (!session.user.empty()) {
        out["session"] = {{"user", session.user},
                          {"seat", session.seat},
                          {"remote_host", session.remote ? session.remote_host : ""},
                          {"tty", session.tty}};
    }
    return out;
}
