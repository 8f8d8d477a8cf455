#include "daemon/main_loop.h"

#include <cerrno>
#include <cstdio>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/signals.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "checks/cpu_monitor.h"
#include "checks/disk_monitor.h"
#include "checks/net_monitor.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "report/metrics.h"
#include "report/notify.h"
#include "report/status_file.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_loop_guard.h"
#include "traffic/recent_peers.h"
#include "traffic/traffic_filter.h"

// The work of one pass in hand, for the timeouts' work.
struct LoopPass {
    LoopState& state;
    double idle_seconds = 0.0;  // as read after the wait
    bool status_due = false;    // the status file is to be written after the wait
};

namespace {

const timespec& earlier_of(const timespec& a, const timespec& b) {
    return seconds_between(a, b) <= 0 ? a : b;
}

// Each enabled check of the registry, in its order. False when a signal asked
// the daemon to stop during the round.
bool run_busy_checks(LoopState& state) {
    const timespec started = get_time();
    for (Check* check : check_registry().all()) {
        if (!check->enabled()) {
            continue;
        }
        // What the round found goes into the status file under the check's name.
        begin_check(check->name());
        const uint64_t resets = state.idle_timer.count(check->reason());
        if (!run_through_signals([&] { return run_round(*check, state.idle_timer); })) {
            return false;
        }
        end_check(check->name(), state.idle_timer.count(check->reason()) != resets,
                  wall_clock_now());
    }
    state.last_busy_check = get_time();
    // The checks' own time is no gap in the clock: a slow round must not pass
    // for a sleep and restart the idle timer. Their time limits keep a round
    // to a few seconds, though, so what goes beyond slowest_check_round_seconds
    // is a sleep that something else caused while they ran, and still shows.
    const double took = seconds_between(state.last_busy_check, started);
    state.loop_time = took > slowest_check_round_seconds
                          ? time_after(started, slowest_check_round_seconds)
                          : state.last_busy_check;
    return true;
}

// After an important frame and its pause: the frames that queued meanwhile
// are at most a second old, so they are read and judged without pausing
// again, and one restart of the timer now, at the end of the pause, covers
// the important ones among them. Read one by one with a pause each, a burst
// would keep restarting the timer for minutes after it ended. Under a flood
// the queue never runs dry: the budget hands the rest back to the loop.
// False when a signal asked the daemon to stop.
bool judge_queued_frames(LoopState& state, SocketImpl& socket) {
    const timespec deadline = time_after(get_time(), queued_frames_budget_seconds);
    bool important = false;
    while (seconds_between(get_time(), deadline) < 0) {
        const WaitResult ready = wait_until(socket.descriptor(), get_time());
        if (ready == WaitResult::signal) {
            handle_pending_signals();
            if (stop_requested()) {
                return false;
            }
            continue;
        }
        if (ready != WaitResult::input) {
            break;
        }
        const int received = socket.read(state.buffer, receive_buffer_size);
        if (received <= 0) {
            state.read_error = received < 0 ? errno : 0;
            break;
        }
        FrameDetails& frame = state.idle_timer.frame;
        if (judge_frame(state.buffer, static_cast<unsigned int>(received), frame.src_ip,
                        frame.src_port, frame.dst_port)) {
            important = true;
            note_peer(frame.src_ip, frame.src_port, frame.dst_port, wall_clock_now());
        }
    }
    if (important) {
        reset_idle_timer(state.idle_timer, REASON_IMPORTANT_TRAFFIC);
    }
    return true;
}

// Waits for one frame until next_wait_end and hands it to the filter. The socket is
// read only once the wait has seen input, and without blocking, so that the
// read can never hold the loop past the wait. A signal ends the wait, its work
// is done, and the pass goes on without a frame. False when a signal asked the
// daemon to stop.
bool receive_frame(LoopState& state, SocketImpl& socket) {
    const timespec start = get_time();
    const timespec deadline = next_wait_end(state);
    state.planned_wait = seconds_between(deadline, start);
    if (wait_until(socket.descriptor(), deadline) != WaitResult::input) {
        handle_pending_signals();
        return !stop_requested();
    }
    const int received = socket.read(state.buffer, receive_buffer_size);
    if (received > 0) {
        FrameDetails& frame = state.idle_timer.frame;
        if (handle_frame(state.buffer, static_cast<unsigned int>(received), state.idle_timer,
                         frame.src_ip, frame.src_port, frame.dst_port)) {
            note_peer(frame.src_ip, frame.src_port, frame.dst_port, wall_clock_now());
            if (signal_pending()) {
                // A signal ended the filter's pause after an important frame:
                // its work is done now and the pause makes up the rest.
                const timespec pause_end = time_after(state.idle_timer, important_pause_seconds);
                if (!run_through_signals([&] { return pause_until(pause_end); })) {
                    return false;
                }
            }
            return judge_queued_frames(state, socket);
        }
    } else if (received < 0) {
        state.read_error = errno;
        // A socket that keeps failing would make the loop spin: the rest of
        // the shortest wait is a pause, and then the pass goes on to see
        // whether the interface went away.
        const timespec pause_end = earlier_of(deadline, time_after(start, frame_wait_seconds));
        return run_through_signals([&] { return pause_until(pause_end); });
    }
    return true;
}

// The CPU, disk and network rates start afresh after a sleep or a gap in the
// clock: the time between the samples was not spent awake, and the I/O of the
// resume itself is no activity.
void restart_rate_samples() {
    restart_check_samples();
}

// The kernel unhooks a packet socket from an interface that is deleted (a USB
// adapter after resume, a driver reloaded, a bridge or VPN device made again)
// and never hooks it to a new device of the same name: the socket asks on every
// pass, and binds again once the interface is back.
void watch_capture_interface(LoopState& state, SocketImpl& socket) {
    switch (socket.checkInterface(state.read_error)) {
        case InterfaceEvent::lost:
            state.interface_lost = true;
            report_warning("Interface " + shown_value(settings().interface_name) +
                           " went away, traffic on it is not watched");
            break;
        case InterfaceEvent::back:
            state.interface_lost = false;
            logfile.write("Interface " + shown_value(settings().interface_name) +
                          " is back, watching it again");
            break;
        case InterfaceEvent::none:
            break;
    }
}

// After a failed attempt the next one waits a minute, whatever the timeout.
bool may_sleep(const LoopState& state) {
    return !state.sleep_failed ||
           seconds_between(state.loop_time, state.last_failed_sleep) > failed_sleep_retry_seconds;
}

// Whether a check is switched on and its settings give it something to do
// (a hold directory, stay-awake hours).
bool any_check_on() {
    return any_check_watches();
}

// The round of checks: due more than the period after the last one ended.
// It wakes the loop only while a check has something to do; otherwise it
// still runs, on a wake-up for something else, and rewrites the status file.
bool run_round(LoopPass& pass);

void arm_round(LoopState& state) {
    state.timeouts.arm(round_timeout, state.last_busy_check, static_cast<double>(settings().busy_check_period),
                       run_round, any_check_on() ? Wakes::yes : Wakes::no);
}

bool run_round(LoopPass& pass) {
    LoopState& state = pass.state;
    if (!run_busy_checks(state)) {
        return false;
    }
    arm_round(state);
    note_reset(reset_view(state));
    write_status(seconds_between(state.loop_time, state.idle_timer));
    return true;
}

// The status line and the metrics, every status_line_seconds.
bool run_status_line(LoopPass& pass);

void arm_status_line(LoopState& state) {
    state.timeouts.arm(status_line_timeout, state.last_status_line, status_line_seconds,
                       run_status_line);
}

bool run_status_line(LoopPass& pass) {
    LoopState& state = pass.state;
    const std::string line = status_line(pass.idle_seconds, state);
    if (settings().verbose_logging_enabled) {
        logfile.write(line, JournalCopy::no);
    }
    notify_service_manager("STATUS=" + line);
    write_metrics(state.idle_timer, pass.idle_seconds);
    state.last_status_line = get_time();
    arm_status_line(state);
    // A round due now writes the file at the start of the next pass, in
    // this same wake-up.
    pass.status_due = !state.timeouts.due(round_timeout, state.loop_time);
    return true;
}

// The next try to sleep: the idle timer's expiry, or after a failed sleep the
// end of its back-off; while the wake-loop guard holds, its end if that is
// later. The try itself (the end of run_loop_pass) tests its conditions when
// the loop is awake, since a restart of the timer during the wait moves them:
// this timeout only wakes the loop for it.
void arm_sleep_try(LoopState& state) {
    const bool backed_off = !may_sleep(state);
    timespec from = backed_off ? state.last_failed_sleep : state.idle_timer.since;
    double delay =
        backed_off ? failed_sleep_retry_seconds : static_cast<double>(settings().idle_timeout) * 60.0;
    if (timespec guard_end{}; wake_loop_guard_until(guard_end) &&
                              seconds_between(time_after(guard_end, due_margin_seconds),
                                              time_after(from, delay + due_margin_seconds)) > 0) {
        from = guard_end;
        delay = 0.0;
    }
    state.timeouts.arm(sleep_try_timeout, from, delay, nullptr);
}

}  // namespace

void arm_timeouts(LoopState& state) {
    arm_round(state);
    arm_status_line(state);
    arm_sleep_try(state);
}

void update_times(LoopState& state) {
    const timespec now = get_time();
    const double suspended = suspended_seconds();
    // A wait that lasted as long as it was meant to is no gap: only the time
    // beyond it is.
    if (seconds_between(now, state.loop_time) - state.planned_wait > clock_jump_seconds ||
        suspended - state.suspended > clock_jump_seconds) {
        logfile.write("Suspend detected, resetting timer");
        state.idle_timer.since = now;
        restart_rate_samples();
    }
    state.loop_time = now;
    state.suspended = suspended;
}

timespec next_wait_end(LoopState& state) {
    const timespec now = get_time();
    arm_timeouts(state);
    if (state.interface_lost) {
        return time_after(now, frame_wait_seconds);
    }
    // (The watchdog's keep-alives are the wait's own: it sends each on time,
    // also in the waits of a bus call or a pause, which are no pass's.)
    return state.timeouts.wait_end(now, frame_wait_seconds);
}

void start_loop(LoopState& state) {
    const timespec now = get_time();
    state.loop_time = now;
    state.suspended = suspended_seconds();
    state.planned_wait = 0.0;
    state.idle_timer.since = now;
    state.last_busy_check = now;
    state.last_status_line = now;
    state.idle_timer.frame.src_port = 0;
    state.idle_timer.frame.dst_port = 0;
    arm_timeouts(state);
    // The start is the first reset the metrics count.
    ++state.idle_timer.counts[REASON_PROGRAM_START];
}

ResetView reset_view(const LoopState& state) {
    return {state.idle_timer, last_reset_text(state)};
}

std::string status_line(double idle_seconds, const LoopState& state) {
    const double minutes = idle_seconds / 60.0;
    const int length = snprintf(nullptr, 0, "%.1f", minutes);
    std::string idle(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    snprintf(idle.data(), idle.size() + 1, "%.1f", minutes);
    return "Idle timer " + idle + " / " + std::to_string(settings().idle_timeout) +
           " min, last reset for " + last_reset_text(state);
}

std::string last_reset_text(const LoopState& state) {
    return reason_text(state.idle_timer);
}

bool run_loop_pass(LoopState& state, SocketImpl& socket) {
    notify_watchdog();
    update_times(state);
    LoopPass pass{state};

    // The status file is rewritten after a round of checks (before the wait,
    // which may last until the next round), a reset that changed the reason,
    // each status line and around each sleep.
    if (!state.timeouts.run_if_due(round_timeout, state.loop_time, pass)) {
        return false;
    }

    state.read_error = 0;
    if (!receive_frame(state, socket)) {
        return false;
    }
    watch_capture_interface(state, socket);

    update_times(state);
    state.planned_wait = 0.0;
    const double idle_seconds = seconds_between(state.loop_time, state.idle_timer);
    pass.idle_seconds = idle_seconds;
    state.timeouts.run_if_due(status_line_timeout, state.loop_time, pass);

    if (note_reset(reset_view(state)) || pass.status_due) {
        write_status(idle_seconds);
    }

    if (idle_seconds / 60.0 > static_cast<double>(settings().idle_timeout) && may_sleep(state) &&
        !wake_loop_guard_holds()) {
        const uint64_t sleeps = metrics_counters.sleep_count;
        write_status(idle_seconds);
        state.sleep_failed =
            !suspend_sequence(state.idle_timer, socket, last_reset_text(state), write_metrics);
        restart_rate_samples();
        // The daemon's own sleep is no gap for the clock check to report.
        state.loop_time = get_time();
        state.suspended = suspended_seconds();
        if (state.sleep_failed) {
            state.last_failed_sleep = state.loop_time;
        }
        if (metrics_counters.sleep_count != sleeps) {
            note_sleep(metrics_counters.last_sleep_time);
        }
        note_reset(reset_view(state));
        // The idle time as the sequence left it: nearly none after a sleep
        // or a restart of the timer.
        write_status(seconds_between(get_time(), state.idle_timer));
        // A signal that cut the last look for inhibitors short.
        if (signal_pending()) {
            handle_pending_signals();
        }
    }
    return !stop_requested();
}

void main_loop(SocketImpl& socket, const std::function<void()>& reload) {
    LoopState state;
    start_loop(state);
    note_reset(reset_view(state));
    // The status file first: outside the unit its writer makes the run
    // directory, where the metrics file may be too.
    write_status(0.0);
    write_metrics(state.idle_timer, 0.0);
    while (run_loop_pass(state, socket)) {
        if (take_reload_request() && reload) {
            reload();
            // The period of the rounds and the checks switched on may have
            // changed: the round due at the start of the next pass counts so.
            arm_timeouts(state);
        }
    }
}

void restart_checks_after_reload(const Settings& before) {
    if (settings().cpu_check_enabled != before.cpu_check_enabled) {
        reset_cpu_monitor();
    }
    restart_disk_samples();
    restart_net_samples();
}
