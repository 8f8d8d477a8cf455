// The wake-loop guard: a machine that wakes as soon as it sleeps (a wake
// source that keeps firing, a storm of magic packets) is not put to sleep
// again and again; after a few such sleeps in a row the daemon stops sleeping
// for a while.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr double wake_loop_short_sleep_seconds = 10.0;  // a sleep shorter than this
inline constexpr int wake_loop_short_sleeps = 3;               // this many in a row
inline constexpr double wake_loop_pause_seconds = 30 * 60.0;   // stop sleeping this long

struct WakeLoopGuard {
    int short_sleeps = 0;  // sleeps in a row that lasted less than the limit
    bool holding = false;  // sleeping is stopped
    timespec until{};      // until then, on the daemon's clock
    double since = 0.0;    // wall clock when it began
};
extern WakeLoopGuard wake_loop_guard;
void reset_wake_loop_guard();

// Before a sleep, when WAKE_LOOP_GUARD is on: true while the guard holds
// sleeping off. The hold ends by itself once its time is over.
bool wake_loop_guard_holds();

// While the guard holds sleeping off (its time may be over, not yet seen by
// wake_loop_guard_holds): true, with its end on the daemon's clock in `until`.
bool wake_loop_guard_until(timespec& until);

// After a sleep that lasted `slept_seconds`: a third short one in a row logs
// "WARNING - The machine woke within 10 s after 3 sleeps in a row, not
// sleeping until TIME" (TIME on the wall clock, `wall_now` being now) and
// stops sleeping for 30 minutes; a longer one starts the count afresh.
void note_sleep_length(double slept_seconds, time_t wall_now);
