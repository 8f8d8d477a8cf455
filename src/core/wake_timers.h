// systemd timers as wake-ups: before each sleep the daemon asks systemd over
// the system bus for its timer units and when each next elapses in real time,
// so that the machine is woken for a backup or an update instead of sleeping
// through it (org.freedesktop.systemd1.Manager.ListUnitsByPatterns, and the
// Timer interface's NextElapseUSecRealtime).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// An active timer unit and its next elapse, in microseconds since the epoch;
// 0 when it has none in real time.
struct TimerUnit {
    std::string name;
    uint64_t next_elapse_usec = 0;
};

// Where the timer list comes from: systemd on the system bus, or a test's
// stand-in.
class TimerSource {
  public:
    virtual ~TimerSource() = default;
    // Fills `list` (emptied first); false, with `error` an errno value, when
    // systemd could not be asked.
    virtual bool listTimers(std::vector<TimerUnit>& list, int& error) = 0;
};
extern TimerSource* timer_source;
TimerSource& system_bus_timers();

// How long asking systemd may take, the whole list included.
inline constexpr double timer_question_timeout_seconds = 2.0;

// The earliest elapse of `list` that is not 0, or null.
const TimerUnit* earliest_timer(const std::vector<TimerUnit>& list);

// What the timers ask of the next sleep.
struct TimerWake {
    time_t when = -1;  // when the machine must be awake: the elapse less WAKE_MARGIN; -1: none
    std::string name;  // the timer, "backup.timer"
};

struct WakeTimersState {
    bool failing = false;  // systemd could not be asked, and that was warned about
    TimerWake last;        // what the last step before a sleep found, for the status
};
extern WakeTimersState wake_timers_state;
void reset_wake_timers();

// The step before a sleep at wall-clock `now`, with WAKE_FOR_TIMERS on: the
// earliest timer, less WAKE_MARGIN seconds, goes into `wake`. When that is
// less than MIN_SLEEP minutes away, logs "backup.timer is due at TIME, not
// sleeping" and returns false, with that timer in `wake`. A systemd that cannot be asked is warned
// about once ("Cannot ask systemd for its timers: ERRNO"), and the machine sleeps on its other
// wake-ups.
bool prepare_timer_wake(time_t now, TimerWake& wake);
