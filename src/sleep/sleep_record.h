// What the sleeps did, counted as they happen; the metrics file and the
// status file show it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// What the daemon has done since start, counted for the metrics file. The
// idle timer's resets are counted with the idle timer (reset_counts).
struct MetricsCounters {
    uint64_t sleep_count = 0;                 // sleeps that happened
    uint64_t sleep_failure_count = 0;         // state writes that failed
    uint64_t wake_loop_guard_count = 0;       // times the wake-loop guard stopped sleeping
    double asleep_seconds = 0.0;              // time spent in the daemon's own sleeps
    double last_sleep_time = 0.0;             // wall clock at the last sleep, 0 before one
    std::map<std::string, uint64_t> wakeups;  // wake-ups from its sleeps, by what woke the machine
    // Expiries of the idle timer that did not sleep, by why.
    std::map<std::string, uint64_t> sleep_refusals;
};
inline MetricsCounters metrics_counters;
