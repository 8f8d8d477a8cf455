#include "sleep/sleep_states.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/signals.h"
#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/logind_sessions.h"
#include "checks/reasons.h"
#include "checks/stay_awake.h"
#include "config/settings.h"
#include "sleep/logind_sleep.h"
#include "sleep/sleep_record.h"
#include "sleep/wake_loop_guard.h"
#include "sleep/wake_sources.h"
#include "sleep/wakeup_handshake.h"
#include "sleep/wakeup_sources.h"

namespace {

// Opens the power state file for writing with truncation; -1 when it cannot.
// O_NONBLOCK: a FIFO put in its place fails at once instead of holding the
// daemon; the kernel's file ignores the flag.
int open_power_state_for_writing() {
    return open(system_paths.power_state.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
}

// Writes `word` into the power state file: 0 when the kernel took it, the
// error number otherwise.
int write_state_word(const std::string& word) {
    const int fd = open_power_state_for_writing();
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    const ssize_t written = ::write(fd, word.data(), word.size());
    if (written < 0) {
        error = errno;
    } else if (static_cast<std::size_t>(written) != word.size()) {
        error = EIO;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

double wall_clock_seconds_exact() {
    return wall_clock_now();
}

time_t wall_clock_seconds() {
    return static_cast<time_t>(wall_clock_seconds_exact());
}

const std::string& state_word() {
    return supported_sleep_states[static_cast<std::size_t>(settings().sleep_state_inuse)];
}

// A start-up stop: the error goes into the log and onto standard error, where
// whoever started the daemon sees it.
void stop_with_error(const std::string& text) {
    logfile.writeError(text, JournalCopy::unless_stderr);
    report_error(text);
}

// The expiry ends without a sleep for `why`: the timer restarts with a reason
// that says so, and the refusal is counted.
void refuse_sleep(IdleTimer& idle_since, SleepRefusal why, const std::string& text) {
    if (sleep_refusal.why != why) {
        sleep_refusal.since = wall_clock_seconds_exact();
    }
    sleep_refusal.why = why;
    sleep_refusal.text = text;
    ++metrics_counters.sleep_refusals[sleep_refusal_label(why)];
    reset_idle_timer(idle_since, REASON_SLEEP_REFUSED, text);
}

// Discards the frames that waited on the socket, for one drain's budget. A
// signal that comes meanwhile has its work done at once, and the drain goes on
// (unless the signal asked the daemon to stop).
void drain(SocketImpl& socket) {
    const timespec deadline = time_after(get_time(), clear_budget_seconds);
    run_through_signals([&] { return socket.clearBuffer(deadline); });
}

}  // namespace

SleepRefusalState sleep_refusal;

const char* sleep_refusal_label(SleepRefusal why) {
    switch (why) {
        case SleepRefusal::nothing_can_wake:
            return "nothing_can_wake";
        case SleepRefusal::alarm_not_kept:
            return "alarm_not_kept";
        case SleepRefusal::wake_alarm_due:
            return "wake_alarm_due";
        case SleepRefusal::timer_due:
            return "timer_due";
        case SleepRefusal::wakeup_event:
            return "wakeup_event";
        case SleepRefusal::none:
            break;
    }
    return "none";
}

void reset_sleep_refusal() {
    sleep_refusal = SleepRefusalState{};
}

void parse_sleep_states(std::string_view text) {
    WordReader words(text);
    std::string_view word;
    while (words.next(word)) {
        supported_sleep_states.emplace_back(word);
    }
}

bool discover_supported_sleep_states() {
    supported_sleep_states.clear();
    std::string text;
    const bool opened = read_file(system_paths.power_state, text).ok();
    parse_sleep_states(text);
    return opened;
}

std::string sleep_state_problem(bool discovered, bool truncate) {
    if (!discovered) {
        return "Could not successfully check /sys/power/state for supported sleep states, "
               "exiting early";
    }
    // Opening for writing and closing again, with nothing written, tells whether
    // the daemon may write the file without putting the machine to sleep. A dry
    // run never writes it, so it need not be writable and is left untouched.
    if (!settings().dry_run) {
        const int probe =
            truncate ? open_power_state_for_writing()
                     : open(system_paths.power_state.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0) {
            return "Cannot open /sys/power/state for writing, exiting early";
        }
        close(probe);
    }
    if (supported_sleep_states.empty()) {
        return "No supported sleep states available, exiting early";
    }
    return {};
}

bool check_sleep_states(bool discovered) {
    const std::string problem = sleep_state_problem(discovered, true);
    if (!problem.empty()) {
        stop_with_error(problem);
        return false;
    }
    logfile.write("Available sleep states: " + sleep_state_words());
    if (!sleep_state_chosen()) {
        // Start-up settles the state before the settings are first used.
        logfile.writeWarning(choose_first_sleep_state(edit_settings()));
    } else {
        logfile.write("Using sleep state " + state_word());
    }
    return true;
}

bool suspend_sequence(
    IdleTimer& idle_since, SocketImpl& socket, const std::string& last_activity,
    const std::function<void(const IdleTimer& timer, double idle_seconds)>& write_metrics) {
    if (wake_loop_guard_holds()) {
        return true;  // sleeping stopped for now; the timer runs on
    }
    if (!settings().dry_run) {
        begin_wakeup_handshake();
        if (stop_requested()) {
            return true;  // on the way out: no attempt
        }
    }
    // The last look: a lock taken, a login, a hold made or stay-awake hours
    // begun since the last round of checks still keep the machine awake.
    if (activity_at_last_look(idle_since)) {
        return true;  // no attempt, so nothing failed
    }
    const std::string& word = state_word();
    if (settings().dry_run) {
        // As a real run up to the write, but the alarm is not set: a wake time
        // close ahead still holds the machine awake, keeping what is queued.
        const WakeVerdict wake = prepare_wake_sources(wall_clock_seconds(), idle_since, true);
        if (!wake.sleeps) {
            refuse_sleep(idle_since, wake.refusal, wake.text);
            return true;
        }
        sleep_refusal = SleepRefusalState{};
        logfile.write("Timer expired, not sleeping (" + word + "): dry run");
        reset_idle_timer(idle_since, REASON_IDLE_TIMER_EXPIRATION);
        drain(socket);
        return true;
    }
    // Each refusal below puts the sleep off; none is a failed sleep.
    const WakeVerdict wake = prepare_wake_sources(wall_clock_seconds(), idle_since, false);
    if (!wake.sleeps) {
        if (wake.refusal != SleepRefusal::none) {
            refuse_sleep(idle_since, wake.refusal, wake.text);
        }
        return true;
    }
    if (!finish_wakeup_handshake()) {
        refuse_sleep(idle_since, SleepRefusal::wakeup_event, "a wake-up event came in");
        return true;
    }
    sleep_refusal = SleepRefusalState{};
    logfile.write("Timer expired, sleeping (" + word + ")");
    const double idle_seconds = seconds_between(get_time(), idle_since);
    logfile.write("Idle for " + duration_text(idle_seconds) + "; last activity: " + last_activity +
                  " at " + time_of_day_text(wall_clock_now() - idle_seconds));
    if (write_metrics) {
        write_metrics(idle_since, idle_seconds);
    }
    const double went_to_sleep = wall_clock_seconds_exact();
    const timespec before = get_time();
    // The kernel suspends while it takes the write and lets it return only after
    // the wake-up.
    const WakeupSources sources = read_wakeup_sources();
    std::string refusal;
    const int error = settings().sleep_method == SleepMethod::logind ? logind_sleep(word, refusal)
                                                                     : write_state_word(word);
    reset_idle_timer(idle_since, REASON_IDLE_TIMER_EXPIRATION);
    if (error != 0) {
        ++metrics_counters.sleep_failure_count;
        report_error(settings().sleep_method == SleepMethod::logind
                         ? "Could not sleep (" + word + ") through logind: " + refusal
                         : "Could not write " + word + " to /sys/power/state: " + strerror(error));
        if (write_metrics) {
            write_metrics(idle_since, 0.0);
        }
        return false;
    }
    ++metrics_counters.sleep_count;
    metrics_counters.asleep_seconds += seconds_between(idle_since, before);
    metrics_counters.last_sleep_time = went_to_sleep;
    logfile.write("Returning from sleep (" + word + ")");
    report_wakeup(went_to_sleep, sources);
    note_sleep_length(seconds_between(idle_since, before), wall_clock_seconds());
    drain(socket);
    if (write_metrics) {
        write_metrics(idle_since, 0.0);
    }
    return true;
}
