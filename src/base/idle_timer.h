// Restarting the idle timer, which every kind of activity does the same way.
#pragma once

#include <ctime>

#include "base/clock.h"
#include "config/settings.h"

// Sets the idle timer's start to now and records what restarted it, and
// counts the reset for the metrics file.
inline void reset_idle_timer(timespec& idle_since, ResetReason reason) {
    idle_since = get_time();
    last_idle_timer_reset_reason = reason;
    ++reset_counts[reason];
}
