// The daemon's one clock, and the one place where it waits: for input on a
// descriptor, for a signal, or for a deadline. Both are replaceable by tests.
#pragma once

#include <poll.h>

#include <csignal>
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
    signal,   // a signal is pending; its work is still to be done
};

// What the waits watch for signals: the descriptor that has input while a
// signal is recorded, and the flag that tells so without a system call. The
// handlers set the flag before they write the descriptor; whoever does the
// signals' work clears it. Registered when the handlers are installed; the
// waits' own timer (see ppoll_wait) is made then as well.
void watch_signals(int descriptor, const volatile sig_atomic_t* recorded);

// Whether a signal is recorded whose work is not done yet. While one is,
// every wait returns WaitResult::signal at once.
bool signal_pending();

// The descriptor registered with watch_signals, or -1.
int signal_descriptor();

// The one wait: until `fd` is ready for `events` (input unless told), a signal
// is pending, or `deadline` (on get_time's clock) passes. A descriptor of -1 is
// not watched, so only a signal or the deadline ends the wait. The wait does no
// signal work: it returns, and its caller goes back to whoever does that work.
// A deadline already past still looks once, without waiting. When a keep-alive
// is installed (the service manager's watchdog), the wait sends each one as it
// falls due and waits on, so that no wait outlasts the watchdog; one due just
// before the deadline waits for it (see WaitKeepAlive).
WaitResult wait_until(int fd, const timespec& deadline, short events = POLLIN);

// What every wait does on the way, however long it lasts: `send` sends a
// keep-alive when one is due; `next` tells when the next falls due on
// get_time's clock (false when none will) and sets `join` to how much earlier
// than a wait's deadline it may fall due and still wait for the deadline, so
// that one wake-up serves both.
struct WaitKeepAlive {
    void (*send)();
    bool (*next)(timespec& due, double& join);
};

// Installs the keep-alive every wait sends (none when null, the default). The
// object must outlive its use.
void keep_alive_during_waits(const WaitKeepAlive* keep_alive);

// Pauses until `deadline`: true when it came, false when the pause ended early
// because a signal is pending. The caller that does the signal's work pauses
// again until the same deadline to make up the rest.
bool pause_until(const timespec& deadline);

// What get_time and the waits call. The defaults read CLOCK_BOOTTIME and wait
// in ppoll over `fd`, the signal descriptor and a timer set to the moment
// `seconds` from now on CLOCK_BOOTTIME: a sleep of the machine or a stop of
// the process that lasts past that moment ends the wait as soon as the process
// runs again. Tests install a fake clock and a fake wait that moves it on. A
// wait source waits at most `seconds` and must report the deadline's passing
// as `timeout`: the callers trust it and do not read the clock again to find
// out.
using ClockSource = timespec (*)();
using WaitSource = WaitResult (*)(int fd, short events, double seconds);
extern ClockSource clock_source;
extern WaitSource wait_source;
timespec read_boottime_clock();
WaitResult ppoll_wait(int fd, short events, double seconds);

// The seconds the machine has spent suspended since it booted: CLOCK_BOOTTIME
// counts on through a suspend to RAM or disk, CLOCK_MONOTONIC stands still. A
// growth between two readings is a sleep, however long the daemon waited in
// between. Tests install a source of their own.
using SuspendedSource = double (*)();
extern SuspendedSource suspended_source;
double read_suspended_seconds();
double suspended_seconds();

// Back to the start: the real clock and wait, no failed wait reported.
void reset_clock();
