// The metrics file: what the daemon has seen and done, in the Prometheus text
// format, for node_exporter's textfile collector to pick up.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/idle_timer.h"
#include "sleep/sleep_record.h"

// Back to the start: nothing counted, no failed write reported.
void reset_metrics();

// Everything the metrics file shows.
struct MetricsState {
    double idle_seconds = 0.0;                   // since the idle timer was last reset
    uint32_t idle_timeout_minutes = 0;           // idle time after which the machine sleeps
    int32_t last_reason = REASON_PROGRAM_START;  // what last reset the idle timer
    std::map<int32_t, uint64_t> resets;          // resets by reason
    uint64_t sleeps = 0;                         // sleeps that happened
    uint64_t sleep_failures = 0;                 // state writes that failed
    uint64_t wake_loop_guards = 0;               // times the wake-loop guard stopped sleeping
    double asleep_seconds = 0.0;                 // time spent in the daemon's own sleeps
    double last_sleep_time = 0.0;                // wall clock at the last sleep, 0 before one
    std::map<std::string, uint64_t> wakeups;     // wake-ups by what woke the machine
    // Expiries of the idle timer that did not sleep, by why.
    std::map<std::string, uint64_t> sleep_refusals;
};

// The label value for a reset reason: "important_traffic", "cpu_usage" and so
// on; "unknown" for a code that is no reason.
std::string reason_label(int32_t reason);

// The file's contents for `state`.
std::string metrics_text(const MetricsState& state);

// The state as the counters, the globals and the idle timer `timer` hold it,
// with the idle time given.
MetricsState current_metrics(const IdleTimer& timer, double idle_seconds);

// Writes the metrics file, when one is configured. A failure is warned about
// once, and again only after a write has succeeded in between.
void write_metrics(const IdleTimer& timer, double idle_seconds);
