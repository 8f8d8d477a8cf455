// The main loop and its idle timer.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "base/idle_timer.h"
#include "config/settings.h"
#include "daemon/scheduler.h"
#include "report/status_file.h"
#include "traffic/SocketImpl.h"
#include "traffic/traffic_filter.h"

inline constexpr unsigned int receive_buffer_size = 1514;  // one Ethernet frame without its FCS
inline constexpr double clock_jump_seconds = 5.0;          // a longer gap means the machine slept
inline constexpr double status_line_seconds = 30.0;  // interval of the status line and metrics
// A pass waits for a frame at least this long, unless a frame or a signal
// ends the wait, and beyond it only until the next thing is due.
inline constexpr double frame_wait_seconds = 1.0;
inline constexpr double failed_sleep_retry_seconds = 60.0;  // least time between failed sleeps
// The longest the frames queued during the pause after an important one are read.
inline constexpr double queued_frames_budget_seconds = 0.1;
// The longest a round of busy checks is taken to last (each check has its own
// limit of a second or two); the clock check ignores up to this much of it.
inline constexpr double slowest_check_round_seconds = 10.0;

struct LoopPass;  // the work of one pass in hand (main_loop.cpp)

// The loop's timeouts, a slot for each thing it wakes for.
enum LoopTimeout : std::size_t {
    round_timeout,        // the next round of checks
    status_line_timeout,  // the next status line and metrics
    sleep_try_timeout,    // the idle timer's expiry, a failed sleep's back-off, the wake-loop guard
    loop_timeout_count,
};
using LoopTimeouts = Scheduler<LoopPass, loop_timeout_count>;

// What the main loop keeps between passes.
struct LoopState {
    timespec loop_time{};                // the last reading of the loop clock
    IdleTimer idle_timer;                // when and why the idle timer was last reset
    timespec last_busy_check{};          // end of the last cycle of busy checks
    timespec last_status_line{};         // when the status line and metrics were last due
    char buffer[receive_buffer_size]{};  // receive buffer, reused by every pass
    bool sleep_failed = false;           // the last attempt to sleep failed
    timespec last_failed_sleep{};        // when it failed
    int read_error = 0;                  // errno of this pass's failed read, 0 for none
    double suspended = 0.0;              // the machine's time suspended, read with loop_time
    double planned_wait = 0.0;           // seconds this pass meant to wait for a frame
    bool interface_lost = false;         // the capture interface is gone: look every second
    LoopTimeouts timeouts;               // what the loop wakes for next
};

// Reads the clock once. The idle timer restarts (the reason stays) when the
// machine's time suspended grew by more than five seconds, or when the clock
// moved on more than five seconds past `loop_time` beyond the wait the pass
// planned (`planned_wait`): a sleep the daemon did not make, or a process held
// still. Advances `loop_time`.
void update_times(LoopState& state);

// Arms the loop's timeouts afresh from what their owners keep: the next round
// of checks (it wakes the loop only while any check is on), the next status
// line, and the next try to sleep (the idle timer's expiry; after a failed
// sleep, the next attempt; while the wake-loop guard holds, its end, if that
// is later). Done at the start, before each wait (a restart of the idle timer
// anywhere, by a check, a frame or the suspend sequence, so counts for it) and
// after a reload (the round due at the next pass's start counts with the new
// period). The round and the status line arm theirs again when they run.
void arm_timeouts(LoopState& state);

// When the pass that starts now must be back from its wait for a frame: the
// timeouts armed afresh (arm_timeouts), whichever comes first, or the last of
// those due within joined_due_seconds of it; a second at the least, and a
// second at the most while the capture interface is gone. The wait itself
// sends the watchdog's keep-alives when they are due.
timespec next_wait_end(LoopState& state);

// Sets the four clocks to the current time and the frame's ports to 0,
// counts the start as the idle timer's first restart, and arms the timeouts.
void start_loop(LoopState& state);

// One pass: busy checks when due, a wait for one frame from the socket until
// next_wait_end (after an important one and its pause, the frames queued
// meanwhile are judged too, without pausing again), the status line when due, and the suspend
// sequence once the idle timer has expired (a minute apart at least after a failed one). The work
// of signals is done after the wait or the step they cut short. Returns false, leaving the rest of
// the pass undone, once a signal has asked the daemon to stop.
bool run_loop_pass(LoopState& state, SocketImpl& socket);

// Runs passes until a signal asks the daemon to stop, then returns. Between
// passes, a reload that a SIGHUP asked for runs `reload` (none in tests that
// give none); the idle timer carries on across it.
void main_loop(SocketImpl& socket, const std::function<void()>& reload = {});

// After a reload has put new settings in force (`before`: the ones it
// replaced): a check switched on measures from now, not from a sample taken
// when it was last on, and the disks and interfaces start from fresh samples.
void restart_checks_after_reload(const Settings& before);

// The text for the reset reason in force, with the details of `state`.
std::string last_reset_text(const LoopState& state);

// What the status file takes down of the last reset.
ResetView reset_view(const LoopState& state);

// "Idle timer 12.5 / 15 min, last reset for program start"
std::string status_line(double idle_seconds, const LoopState& state);
