// The status file: what the daemon is doing and why, as JSON, for
// `idlewarden --status` and for anyone who wants to know.
#pragma once

#include <ctime>
#include <string>

#include "base/idle_timer.h"

// The format's version, the file's "version" field.
inline constexpr int status_file_version = 1;

// The last sleep the daemon put the machine into.
struct SleepRecord {
    double at = 0.0;       // wall clock when it went to sleep, 0 before a sleep
    double seconds = 0.0;  // how long it slept
    std::string state;     // the state word
    std::string woken_by;  // what woke it, as the kernel names it; empty when not known
};
extern SleepRecord last_sleep_record;

// Takes down the sleep that began at wall-clock time `went` and has just
// ended, in the chosen state.
void note_sleep(double went);

// What the main loop knows of the last reset of the idle timer: the timer,
// and the text that ends the status line.
struct ResetView {
    const IdleTimer& timer;
    std::string text;
};

// Takes down what last reset the idle timer, with its details, when the
// timer was reset since the last call (`reset.timer.since` moved).
// True when the reason differs from the one last written to the file.
bool note_reset(const ResetView& reset);

// The file's text at wall-clock time `now` with the idle time given.
std::string status_text(double idle_seconds, double now);

// Replaces the status file, when one is configured, atomically as the
// metrics file is. A failure is warned about once, and again only after a
// write has succeeded in between.
void write_status(double idle_seconds);

// Nothing noted, no sleep, no failed write. For tests.
void reset_status_file();
