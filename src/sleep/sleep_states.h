// The sleep states that the kernel offers, the choice among them, and going to sleep.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/idle_timer.h"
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

// True when sleep_state_inuse names one of supported_sleep_states.
bool sleep_state_chosen();

// The words of supported_sleep_states joined by single blanks.
std::string sleep_state_words();

// Unless a sleep inhibitor that logind holds right now keeps the machine awake,
// logs how long the machine was idle and `last_activity` (what last reset the
// timer, as the status line ends), then writes the chosen state word into the
// power state file, which returns after the wake-up; then restarts the idle timer and discards the
// frames that waited. When the kernel refuses the word, reports the error in place of the return
// line, restarts the timer all the same and returns false; true otherwise,
// also when an inhibitor kept the machine awake.
bool suspend_sequence(IdleTimer& idle_since, SocketImpl& socket, const std::string& last_activity);

// Why the last expiry of the idle timer did not put the machine to sleep
// although nothing kept it awake: it could not have come back, or it must be
// up again too soon.
enum class SleepRefusal {
    none,
    nothing_can_wake,  // no interface ready for a magic packet and no wake alarm
    alarm_not_kept,    // the clock did not keep the wake alarm
    wake_alarm_due,    // the next wake time is less than two minutes away
    timer_due,         // a systemd timer elapses before the shortest sleep is over
    wakeup_event,      // the kernel's wake-up handshake was refused
};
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
