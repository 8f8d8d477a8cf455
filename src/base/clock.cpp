#include "base/clock.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "base/warnings.h"

namespace {

// What the one wait keeps between waits.
struct WaitState {
    WarnOnce wait_failure;  // a failed ppoll is reported once for the daemon's life
    const WaitKeepAlive* wait_keep_alive = nullptr;
    int watched_descriptor = -1;
    const volatile sig_atomic_t* watched_flag = nullptr;
    // The deadline of every wait that waits at all: a timer on CLOCK_BOOTTIME
    // set to an absolute time. A ppoll timeout counts on CLOCK_MONOTONIC, which
    // stands still while the machine sleeps, and a stopped process takes the
    // time left along when it continues; either way the daemon would finish its
    // planned wait (up to half a minute) before it saw the gap. This timer is
    // due at the moment planned, sleep or stop in between, so a wait that
    // should have ended meanwhile ends as soon as the process runs again. -1
    // until made, -2 when it cannot be: then the ppoll timeout stands in.
    int deadline_timer = -1;
};
WaitState waits;

int wait_deadline_timer() {
    if (waits.deadline_timer == -1) {
        waits.deadline_timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (waits.deadline_timer < 0) {
            waits.deadline_timer = -2;
        }
    }
    return waits.deadline_timer;
}

timespec interval_of(double seconds) {
    const double whole = std::floor(seconds > 0 ? seconds : 0);
    timespec interval{static_cast<time_t>(whole),
                      static_cast<long>(((seconds > 0 ? seconds : 0) - whole) * 1e9)};
    if (interval.tv_nsec >= 1000000000L) {
        interval.tv_nsec = 999999999L;
    }
    return interval;
}

}  // namespace

void watch_signals(int descriptor, const volatile sig_atomic_t* recorded) {
    waits.watched_descriptor = descriptor;
    waits.watched_flag = recorded;
    // The deadline's timer too, at start-up: the daemon's descriptors are
    // all there before its first wait.
    wait_deadline_timer();
}

bool signal_pending() {
    return waits.watched_flag != nullptr && *waits.watched_flag != 0;
}

int signal_descriptor() {
    return waits.watched_descriptor;
}

timespec read_boottime_clock() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now;
}

WaitResult ppoll_wait(int fd, short events, double seconds) {
    const timespec timeout = interval_of(seconds);
    // The signal pipe comes first: under a flood of frames a SIGTERM must
    // still be seen on the next wait. A negative descriptor is skipped by ppoll.
    pollfd entries[3] = {{waits.watched_descriptor, POLLIN, 0}, {fd, events, 0}, {-1, POLLIN, 0}};
    const timespec* ppoll_timeout = &timeout;
    if (timeout.tv_sec != 0 || timeout.tv_nsec != 0) {
        const int timer = wait_deadline_timer();
        itimerspec due{};
        due.it_value = time_after(read_boottime_clock(), timespec_to_double(timeout));
        if (timer >= 0 && timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) == 0) {
            entries[2].fd = timer;
            ppoll_timeout = nullptr;
        }
    }
    const int ready = ppoll(entries, 3, ppoll_timeout, nullptr);
    if (ready < 0) {
        if (errno == EINTR) {
            return WaitResult::signal;
        }
        // ppoll fails otherwise only for want of kernel memory. Sleep instead,
        // so that a pause still lasts and the loop does not spin.
        waits.wait_failure.warn(std::string("Waiting failed: ") + strerror(errno));
        nanosleep(&timeout, nullptr);
        return WaitResult::timeout;
    }
    if (entries[0].revents != 0) {
        return WaitResult::signal;
    }
    if (entries[1].revents != 0) {
        return WaitResult::input;
    }
    return WaitResult::timeout;
}

double read_suspended_seconds() {
    timespec boottime{};
    timespec monotonic{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_BOOTTIME, &boottime);
    return seconds_between(boottime, monotonic);
}

ClockSource clock_source = read_boottime_clock;
WaitSource wait_source = ppoll_wait;
SuspendedSource suspended_source = read_suspended_seconds;

double suspended_seconds() {
    return suspended_source();
}

void reset_clock() {
    clock_source = read_boottime_clock;
    wait_source = ppoll_wait;
    suspended_source = read_suspended_seconds;
    waits.wait_failure = WarnOnce{};
}

timespec get_time() {
    return clock_source();
}

double timespec_to_double(const timespec& t) {
    return static_cast<double>(t.tv_nsec) / 1e9 + static_cast<double>(t.tv_sec);
}

double seconds_between(const timespec& later, const timespec& earlier) {
    return timespec_to_double(later) - timespec_to_double(earlier);
}

timespec time_after(const timespec& t, double seconds) {
    const double whole = std::floor(seconds);
    timespec result{t.tv_sec + static_cast<time_t>(whole),
                    t.tv_nsec + static_cast<long>((seconds - whole) * 1e9)};
    if (result.tv_nsec >= 1000000000L) {
        ++result.tv_sec;
        result.tv_nsec -= 1000000000L;
    }
    return result;
}

double rate_seconds(const timespec& later, const timespec& earlier, double least) {
    return std::max(least, std::floor(seconds_between(later, earlier)));
}

void keep_alive_during_waits(const WaitKeepAlive* keep_alive) {
    waits.wait_keep_alive = keep_alive;
}

WaitResult wait_until(int fd, const timespec& deadline, short events) {
    for (;;) {
        // A signal whose work is still to be done ends every wait before it
        // begins: the signal descriptor may already have been read empty, the
        // flag tells.
        if (signal_pending()) {
            return WaitResult::signal;
        }
        // Every wait keeps the service manager's watchdog fed, so that none
        // (logind's answer after a sleep, a bus call, a pause) can outlast it.
        // A keep-alive due shortly before the deadline waits for it, so that
        // one wake-up serves both; the next wait or pass sends it.
        if (waits.wait_keep_alive != nullptr) {
            waits.wait_keep_alive->send();
        }
        const timespec now = get_time();
        timespec keep_alive{};
        double join = 0.0;
        const bool keep_alive_first = waits.wait_keep_alive != nullptr &&
                                      waits.wait_keep_alive->next(keep_alive, join) &&
                                      seconds_between(deadline, keep_alive) > join;
        const double left = seconds_between(keep_alive_first ? keep_alive : deadline, now);
        const WaitResult result = wait_source(fd, events, left > 0 ? left : 0);
        if (result != WaitResult::timeout || !keep_alive_first) {
            return result;
        }
    }
}

bool pause_until(const timespec& deadline) {
    for (;;) {
        if (wait_until(-1, deadline) != WaitResult::signal) {
            return true;
        }
        // A signal caught by a handler other than the daemon's ends ppoll
        // too; only a recorded one ends the pause.
        if (signal_pending()) {
            return false;
        }
    }
}
