// The interface of a check: a kind of activity the round of checks samples
// (the CPU's load, a logged-on user, a hold, ...). Each check says what it is
// called everywhere it shows (its reason code and metric label, its name in
// the status file, its part of the "Watching " line, its switch and key),
// runs one round and tells what it found, and says whether it joins the last
// look before a sleep. The registry (checks/reasons.h) lists them in the
// order of the round.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/idle_timer.h"
#include "checks/check_reports.h"
#include "config/settings.h"

// Where --check-config lists a check's switch among the configuration keys:
// after SLEEP_STATE, with the four monitors, or after IPV6_TRAFFIC, where the
// checks that came later go.
enum class KeyPlace { after_sleep_state, after_ipv6_traffic };

// Where the "Watching " line shows a check: among the checks, or after the
// wake times, where the checks that their own settings turn on stand.
enum class WatchPlace { with_checks, after_wake_times };

// A check's switch as the configuration file and --help know it.
struct SampledCheck {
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
};

// What one round of a check found. A round that a signal cut short is run
// again: it goes on or asks anew.
enum class Verdict { idle, busy, cut_short };

class Check {
  public:
    Check() = default;
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;
    virtual ~Check() = default;

    // The reason the idle timer restarts with when the check finds activity,
    // and that reason's label in the metrics file ("cpu_usage").
    virtual ResetReason reason() const = 0;
    virtual const char* label() const = 0;
    // The check's name in the status file ("cpu").
    virtual const char* name() const = 0;

    // Its switch and key, for the configuration file and --help; none for a
    // check that its own settings turn on.
    virtual SampledCheck switch_key() const { return {}; }
    // The round runs it: its switch is on (a check without one always runs,
    // and does nothing without its settings).
    virtual bool enabled() const = 0;
    // It has something to watch: on, and its settings give it work (a hold
    // directory, stay-awake hours). Only such a check shows in the "Watching "
    // line and the status file.
    virtual bool watches() const { return enabled(); }
    // Its part of the "Watching " line, and where in the line it stands.
    virtual std::string watching() const = 0;
    virtual WatchPlace watch_place() const { return WatchPlace::with_checks; }

    // The end of the status line when the check restarted the idle timer:
    // "CPU usage threshold exceeded", or what it found.
    virtual std::string reason_text() const = 0;
    // In the status file: the threshold of its values and their unit (none
    // for a check without), the details of a restart it caused, and, while
    // it has been busy since `since` (wall clock), what keeps the machine
    // from sleeping at the next expiry, or null when its activity does not.
    virtual const uint32_t* threshold() const { return nullptr; }
    virtual const char* unit() const { return nullptr; }
    virtual nlohmann::json reset_details() const;
    virtual nlohmann::json not_sleeping(double since) const;

    // One round: samples, decides and tells. Its values, failure and culprit
    // go into `report`; the runner restarts the idle timer with reason().
    virtual Verdict round() = 0;

    // The last look before a sleep, for activity that began since the last
    // round: the checks that join it look in the order of their turn (a lower
    // one first), and the first that finds activity keeps the machine awake.
    // A look that a signal cut short keeps it awake as well, without a word.
    static constexpr int no_last_look = -1;
    virtual int last_look_turn() const { return no_last_look; }
    virtual Verdict last_look() { return Verdict::idle; }

    // After a sleep or a gap in the clock: a rate starts afresh.
    virtual void restart_samples() {}

    // Back to the start, its seams too (reset_checks also forgets the
    // report). For tests.
    virtual void reset() = 0;

    CheckReport report;  // what its last round found
};

// Runs one round of `check` and restarts the idle timer with the check's
// reason when it found activity. False when a signal cut it short.
bool run_round(Check& check, IdleTimer& timer);
