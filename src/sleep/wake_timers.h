// systemd timers as wake-ups: before each sleep the daemon asks systemd over
// the system bus for its timer units and when each next elapses in real time,
// so that the machine is woken for a backup or an update instead of sleeping
// through it (org.freedesktop.systemd1.Manager.ListUnitsByPatterns, and the
// Timer interface's NextElapseUSecRealtime and Unit). The same question tells
// whether the work that a timer started is still going on (the units' states
// from ListUnitsByNames, the start jobs from ListJobs), so that the machine
// does not sleep under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/idle_timer.h"
#include "base/warnings.h"
#include "sleep/wake_source.h"

// An active timer unit and its next elapse, in microseconds since the epoch;
// 0 when it has none in real time. With the unit it starts and that unit's
// state as systemd names it.
struct TimerUnit {
    std::string name;
    uint64_t next_elapse_usec = 0;
    std::string unit;            // "backup.service"; empty when not known
    std::string unit_state;      // its ActiveState: "inactive", "activating", "active"...
    std::string unit_sub_state;  // its SubState: "dead", "start", "running", "exited"...
};

// A job in systemd's queue: its unit, its type ("start", "stop", "restart"...)
// and its state ("waiting" or "running").
struct SystemdJob {
    std::string unit;
    std::string type;
    std::string state;
};

// Where the timer list comes from: systemd on the system bus, or a test's
// stand-in.
class TimerSource {
  public:
    virtual ~TimerSource() = default;
    // Fills `list` and `jobs` (emptied first); false, with `error` an errno
    // value, when systemd could not be asked (EINTR: a pending signal cut the
    // question short). The jobs and the units' states are asked after the
    // timers, so that a timer that elapses meanwhile shows its job.
    virtual bool list_timers(std::vector<TimerUnit>& list, std::vector<SystemdJob>& jobs,
                             int& error) = 0;
};
extern TimerSource* timer_source;
TimerSource& system_bus_timers();

// How long asking systemd may take, the whole list included, and a little
// more for each timer, so that a machine with thousands of them is asked to
// the end.
inline constexpr double timer_question_timeout_seconds = 2.0;
inline constexpr double timer_question_seconds_per_timer = 0.001;

// At most this many questions about single timers are sent and not yet
// answered at any time.
inline constexpr std::size_t timer_questions_in_flight = 64;

// The earliest elapse of `list` that is not 0, or null.
const TimerUnit* earliest_timer(const std::vector<TimerUnit>& list);

// Whether a unit in this state is at work: activating, deactivating or
// reloading, or running.
bool unit_at_work(const std::string& active_state, const std::string& sub_state);

// Whether a job starts its unit ("start", "restart").
bool starts_unit(const SystemdJob& job);

// What the timers ask of the next sleep.
struct TimerWake {
    time_t when = -1;  // when the machine must be awake: the elapse less WAKE_MARGIN; -1: none
    std::string name;  // the timer, "backup.timer"
};

// The timer that the wake alarm was set for.
struct AwaitedTimer {
    std::string name;    // "backup.timer"
    time_t when = -1;    // the alarm's time
    time_t elapse = -1;  // the timer's
    std::string unit;    // the unit it starts, "backup.service"
};

// After a wake for a timer, how long past its elapse the machine waits for it
// while systemd cannot say whether it has started its unit.
inline constexpr time_t timer_wait_limit_seconds = 600;

struct WakeTimersState {
    WarnOnce failure;  // systemd could not be asked, and that was warned about
    TimerWake last;    // what the last step before a sleep found, for the status
    // The timer that the wake alarm was last set for, until systemd was asked
    // again after it.
    AwaitedTimer awaited;
    std::string last_job;  // the unit whose job last kept the machine awake
};

// The step before a sleep at wall-clock `now`, with WAKE_FOR_TIMERS on.
// False when the machine must stay awake:
// - when the earliest timer, less WAKE_MARGIN seconds, is less than
//   MIN_SLEEP minutes away ("backup.timer is due at TIME, not sleeping"), or,
//   after a wake by the alarm set for a timer, while systemd shows that timer
//   still to elapse; that timer is then in `wake`, and the caller refuses the
//   sleep for it;
// - with the idle timer restarted with REASON_SYSTEMD_JOB while the unit of a
//   timer is at work ("Systemd job backup.service of backup.timer is running,
//   not sleeping") or a start job is queued ("Systemd job foo.service is
//   queued (start, waiting), not sleeping"), or, after a wake for a timer and
//   until its elapse is timer_wait_limit_seconds past, while systemd cannot
//   be asked ("Cannot tell whether backup.timer has started backup.service,
//   not sleeping");
// - without a word and with the idle timer left when a pending signal cut
//   the question short: the loop does the signal's work and asks again.
// Otherwise the earliest timer, less WAKE_MARGIN seconds, goes into `wake`.
// A systemd that cannot be asked is warned about once ("Cannot ask systemd
// for its timers: ERRNO"), and the machine sleeps on its other wake-ups.
bool prepare_timer_wake(time_t now, TimerWake& wake, IdleTimer& idle_since);

// The systemd timers as a wake source. Its plan is prepare_timer_wake's: the
// machine stays awake when that says so (a timer due before the shortest
// sleep is over, refused as "backup.timer is due at 03:05"; work of a timer
// going on, which restarts the idle timer and is not counted), and otherwise
// the alarm is to wake the machine for the earliest timer, named in the
// alarm's line. A rehearsal asks systemd nothing. The status file shows the
// timer that the last plan found, by its name, until its time has come.
class WakeTimersSource : public WakeSource {
  public:
    WakePlan plan(time_t now, IdleTimer& idle_since, bool rehearsal) override;
    bool may_wake() const override;  // with WAKE_FOR_TIMERS on
    PlannedWake planned(time_t now) const override;
    void reset() override;  // and timer_source back to the system bus

    WakeTimersState state;
};
WakeTimersSource& wake_timers_source();
