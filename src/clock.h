// The daemon's one clock and its one-second pause, both replaceable by tests.
#pragma once

#include <ctime>

// Reads the daemon's clock. It counts on while the machine sleeps, so a wake-up
// that something else caused still shows as a jump in the loop clock.
timespec get_time();

// Seconds plus nanoseconds divided by 1e9.
double timespec_to_double(const timespec& t);

// Pauses for one second; a signal cuts the pause short and the rest is not slept.
void pause_one_second();

// What get_time and pause_one_second call. The defaults read CLOCK_BOOTTIME and
// nanosleep; tests install a fake clock that they advance by hand.
using ClockSource = timespec (*)();
using PauseSource = void (*)();
extern ClockSource clock_source;
extern PauseSource pause_source;
timespec read_boottime_clock();
void nanosleep_one_second();
