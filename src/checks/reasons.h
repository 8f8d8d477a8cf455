// The table of reset reasons and of the sampled checks behind them: for every
// reason its code, its metric label and its status-line text; for a reason
// that a sampled check gives, also the check's switch and configuration key,
// its help text, its part of the "Watching " line and the step the round of
// checks runs. Beside its module, a new check is a code in ResetReason
// (globals.h), its switch among the settings and one entry here.
#pragma once

#include <ctime>
#include <span>
#include <string>

#include "base/idle_timer.h"
#include "config/settings.h"
#include "traffic/traffic_filter.h"

// The important frame that last restarted the idle timer, as the loop keeps it.
struct FrameDetails {
    const IpAddress& src_ip;
    unsigned short src_port;
    unsigned short dst_port;
};

// Where --check-config lists a check's switch among the configuration keys:
// after SLEEP_STATE, with the four monitors, or after IPV6_TRAFFIC, where the
// checks that came later go.
enum class KeyPlace { after_sleep_state, after_ipv6_traffic };

// Where the "Watching " line shows a check: among the checks, or after the
// wake times, where the checks that their own settings turn on stand.
enum class WatchPlace { with_checks, after_wake_times };

// A sampled check. Each round runs the step of every enabled check, in the
// table's order; a step samples, decides and, when it finds activity,
// restarts the idle timer with the entry's reason. It returns false when a
// signal cut it short; run again, it goes on or asks anew.
struct SampledCheck {
    bool (*step)(timespec& idle_since) = nullptr;  // null: no check gives the reason
    // The switch, a setting, and its configuration key, "CPU_CHECKING"; both
    // null for a check that its own settings turn on (a hold directory) and
    // that does nothing without them.
    bool Settings::*enabled = nullptr;
    const char* key = nullptr;
    KeyPlace key_place = KeyPlace::after_sleep_state;
    // Why this build cannot run the check, or null. Enabling it then warns
    // "KEY: UNAVAILABLE, using disabled" and leaves it off.
    const char* unavailable = nullptr;
    // Its lines in --help after "KEY=enabled", separated by newlines; null for
    // a check that --help does not list.
    const char* usage = nullptr;
    // Its part of the "Watching " line while it is on; empty when its
    // settings leave it nothing to do.
    std::string (*watching)() = nullptr;
    WatchPlace watch_place = WatchPlace::with_checks;

    // A check that is there and switched on.
    bool on() const { return step != nullptr && (enabled == nullptr || settings().*enabled); }
};

struct ReasonEntry {
    ResetReason code;
    const char* label;  // in the metrics file: "cpu_usage"
    // The end of the status line: "CPU usage threshold exceeded", or the text
    // that `describe` makes from what the check or the frame found.
    const char* text = nullptr;
    std::string (*describe)(const FrameDetails& frame) = nullptr;
    SampledCheck check{};
};

// Every reason once; the checks in the order of the round (when several find
// activity, the last one's reason stays).
std::span<const ReasonEntry> reason_table();

// The entry of `code`, or null for a code that is no reason.
const ReasonEntry* find_reason(int32_t code);

// The status-line text of `code`; "an unknown reason" for a code that is none.
std::string reason_text(int32_t code, const FrameDetails& frame);
