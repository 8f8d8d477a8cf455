// The CPU monitor: the share of non-idle time since the previous call. The
// first call after the start, a reload that switches the check on or a sleep
// only takes a sample: the counters since boot, or across a sleep, say
// nothing about the CPU now.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "base/text_input.h"
#include "checks/check.h"

// What the monitor keeps from one call to the next.
struct CpuMonitorState {
    uint32_t last_jiffy_count = 0;       // sum of the counters at the last call
    uint32_t last_idle_jiffy_count = 0;  // idle counter at the last call
    bool has_sample = false;             // the two counters above were read
    KeptFile proc_stat;                  // /proc/stat, read every round
};

// Back to the start: no call made yet.
void reset_cpu_monitor();

// The next call takes a fresh sample and gives no verdict: after a sleep or a
// gap in the clock.
void restart_cpu_samples();

// The CPU check: busy while the CPU usage exceeds CPU_USAGE_THRESHOLD.
class CpuCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_CPU_USAGE; }
    const char* label() const override { return "cpu_usage"; }
    const char* name() const override { return "cpu"; }
    SampledCheck switch_key() const override;
    bool enabled() const override;
    std::string watching() const override;
    std::string reason_text() const override { return "CPU usage threshold exceeded"; }
    const uint32_t* threshold() const override;
    const char* unit() const override { return "%"; }
    // cpu_is_busy.
    Verdict round() override;
    void restart_samples() override { state.has_sample = false; }
    void reset() override { state = CpuMonitorState{}; }

    CpuMonitorState state;
};

// Reads the aggregate CPU line of /proc/stat and tells whether the CPU usage
// since the previous call exceeds cpu_usage_threshold percent; false for a
// call that only takes a sample.
bool cpu_is_busy();

// The same verdict on the text of /proc/stat, updating the stored counters.
bool cpu_is_busy_text(std::string_view text);

// Sums the first eight of the ten counters of the first line (missing ones
// count as 0; guest and guest_nice are inside user and nice already) and takes
// the fourth, idle, by itself; both modulo 2^32.
void parse_cpu_line(std::string_view text, uint32_t& total, uint32_t& idle);

// The registry's CpuCheck, which keeps its state.
CpuCheck& the_cpu_check();
