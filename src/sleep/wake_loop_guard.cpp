#include "sleep/wake_loop_guard.h"

#include <string>

#include "base/clock.h"
#include "base/warnings.h"
#include "config/settings.h"
#include "sleep/sleep_record.h"
#include "sleep/wake_alarm.h"

WakeLoopGuard wake_loop_guard;

void reset_wake_loop_guard() {
    wake_loop_guard = WakeLoopGuard{};
}

bool wake_loop_guard_holds() {
    if (!settings().wake_loop_guard_enabled || !wake_loop_guard.holding) {
        return false;
    }
    if (seconds_between(get_time(), wake_loop_guard.until) >= 0) {
        wake_loop_guard.holding = false;
        return false;
    }
    return true;
}

bool wake_loop_guard_until(timespec& until) {
    if (!settings().wake_loop_guard_enabled || !wake_loop_guard.holding) {
        return false;
    }
    until = wake_loop_guard.until;
    return true;
}

void note_sleep_length(double slept_seconds, time_t wall_now) {
    if (!settings().wake_loop_guard_enabled) {
        return;
    }
    if (slept_seconds >= wake_loop_short_sleep_seconds) {
        wake_loop_guard.short_sleeps = 0;
        return;
    }
    if (++wake_loop_guard.short_sleeps < wake_loop_short_sleeps) {
        return;
    }
    wake_loop_guard.short_sleeps = 0;
    wake_loop_guard.holding = true;
    wake_loop_guard.until = time_after(get_time(), wake_loop_pause_seconds);
    wake_loop_guard.since = static_cast<double>(wall_now);
    ++metrics_counters.wake_loop_guard_count;
    report_warning("The machine woke within 10 s after 3 sleeps in a row, not sleeping until " +
                   local_time_text(wall_now + static_cast<time_t>(wake_loop_pause_seconds)));
}
