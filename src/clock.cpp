/*
 * Time and pauses go through two function pointers that have defaults from the start, so callers
 * of get_time and pause_one_second need not know which source is installed.
 */
#include "clock.h"

timespec read_boottime_clock() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now;
}

void nanosleep_one_second() {
    const timespec one_second{1, 0};
    nanosleep(&one_second, nullptr);
}

ClockSource clock_source = read_boottime_clock;
PauseSource pause_source = nanosleep_one_second;

timespec get_time() {
    return clock_source();
}

double timespec_to_double(const timespec& t) {
    return static_cast<double>(t.tv_nsec) / 1e9 + static_cast<double>(t.tv_sec);
}

void pause_one_second() {
    pause_source();
}
