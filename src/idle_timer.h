// Restarting the idle timer, which every kind of activity does the same way.
#pragma once

#include <ctime>

#include "base/clock.h"
#include "globals.h"

// What restarted the idle timer; last_idle_timer_reset_reason holds one.
enum ResetReason : int32_t {
    REASON_IMPORTANT_TRAFFIC = 0,
    REASON_NET_BANDWIDTH = 1,
    REASON_DISK_BANDWIDTH = 2,
    REASON_CPU_USAGE = 3,
    REASON_USER_LOGGED_ON = 4,
    REASON_IDLE_TIMER_EXPIRATION = 5,
    REASON_PROGRAM_START = 6,
    REASON_OPEN_CONNECTION = 7,
    REASON_SLEEP_INHIBITED = 8,
    REASON_HOLD = 9,
    REASON_STAY_AWAKE = 10,
};

// Sets the idle timer's start to now and records what restarted it, and
// counts the reset for the metrics file.
inline void reset_idle_timer(timespec& idle_since, ResetReason reason) {
    idle_since = get_time();
    last_idle_timer_reset_reason = reason;
    ++reset_counts[reason];
}
