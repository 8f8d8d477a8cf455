// The sleep states that the kernel offers, the choice among them, and going to sleep.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/idle_timer.h"
#include "config/setting_values.h"
#include "sleep/sleep_refusal.h"
#include "traffic/SocketImpl.h"

// Fills supported_sleep_states from the power state file. True when the file
// could be opened for reading, whatever it held.
bool discover_supported_sleep_states();

// Appends the white-space separated words of `text` to supported_sleep_states.
void parse_sleep_states(std::string_view text);

// The start-up checks: false, after logging the reason, when no sleep state can
// be used; otherwise logs the available states and the chosen one, choosing the
// first when none was configured.
bool check_sleep_states(bool discovered);

// The verdict of those checks without logging: empty when a state can be used,
// otherwise the text of the error that stops start-up. The write probe opens
// the power state file with truncation only when `truncate` is set, so that a
// check of the configuration leaves even a fixture file as it was.
std::string sleep_state_problem(bool discovered, bool truncate);

// Unless a sleep inhibitor that logind holds right now keeps the machine awake,
// logs how long the machine was idle and `last_activity` (what last reset the
// timer, as the status line ends), then writes the chosen state word into the
// power state file, which returns after the wake-up; then restarts the idle timer and discards the
// frames that waited. When the kernel refuses the word, reports the error in place of the return
// line, restarts the timer all the same and returns false; true otherwise,
// also when an inhibitor kept the machine awake. `write_metrics` writes the
// metrics file with the idle time given, just before the state is written and
// again after the wake-up or the failure.
bool suspend_sequence(
    IdleTimer& idle_since, SocketImpl& socket, const std::string& last_activity,
    const std::function<void(const IdleTimer& timer, double idle_seconds)>& write_metrics = {});

struct SleepRefusalState {
    SleepRefusal why = SleepRefusal::none;
    std::string text;    // "nothing could wake this machine"
    double since = 0.0;  // wall clock of the first refusal in a row for this why
};
extern SleepRefusalState sleep_refusal;

// The why as the metrics label it: "nothing_can_wake"; "none".
const char* sleep_refusal_label(SleepRefusal why);

// No refusal noted. For tests.
void reset_sleep_refusal();
