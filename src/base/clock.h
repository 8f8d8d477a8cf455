// The daemon's one clock, and the one place where it waits: for input on a
// descriptor, for a signal, or for a deadline. Both are replaceable by tests.
#pragma once

#include <poll.h>

#include <ctime>

// Reads the daemon's clock. It counts on while the machine sleeps, so a wake-up
// that something else caused still shows as a jump in the loop clock.
timespec get_time();

// Seconds plus nanoseconds divided by 1e9.
double timespec_to_double(const timespec& t);

// `later` minus `earlier`, in seconds.
double seconds_between(const timespec& later, const timespec& earlier);

// `t` moved on by `seconds`.
timespec time_after(const timespec& t, double seconds);

// The time a rate between two samples is taken over: the whole seconds from
// `earlier` to `later`, but never fewer than `least` (the check period), so
// that a round on time divides by the period exactly and a late one by the
// time that really passed.
double rate_seconds(const timespec& later, const timespec& earlier, double least);

enum class WaitResult {
    input,    // the descriptor is ready (or has an error or hang-up to report)
    timeout,  // the deadline passed
    signal,   // a signal arrived; its work has been done
};

// The one wait: until `fd` is ready for `events` (input unless told), a signal
// arrives, or `deadline` (on get_time's clock) passes. A descriptor of -1 is
// not watched, so only a signal or the deadline ends the wait. When a signal ends it, the work of
// every signal recorded so far is done before it returns (SIGTERM does not
// return at all). A deadline already past still looks once, without waiting.
WaitResult wait_until(int fd, const timespec& deadline, short events = POLLIN);

// Pauses until `deadline`. A signal that arrives meanwhile is handled at once,
// and the pause then goes on for the time that is left.
void pause_until(const timespec& deadline);

// pause_until one second from now.
void pause_one_second();

// What get_time and the waits call. The defaults read CLOCK_BOOTTIME and wait
// in ppoll over `fd` and the signal pipe; tests install a fake clock and a
// fake wait that moves it on. A wait source waits at most `seconds` and must
// report the deadline's passing as `timeout`: the callers trust it and do not
// read the clock again to find out.
using ClockSource = timespec (*)();
using WaitSource = WaitResult (*)(int fd, short events, double seconds);
extern ClockSource clock_source;
extern WaitSource wait_source;
timespec read_boottime_clock();
WaitResult ppoll_wait(int fd, short events, double seconds);

// Back to the start: the real clock and wait, no failed wait reported.
void reset_clock();
