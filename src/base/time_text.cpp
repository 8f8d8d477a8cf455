/*
 * Turns seconds into short texts, as durations or local times of day, and reads the wall clock as
 * fractional seconds. Both text functions test the range before converting to an integer, since a
 * double outside the integer's range has no defined conversion.
 */
#include "base/time_text.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/Log.h"

// Beyond any duration or moment the daemon meets (a damaged status file can
// hold anything), and still within every integer type they are turned into.
constexpr double largest_seconds = 1e15;

std::string duration_text(double seconds) {
    // Zero, negative and NaN input all give "0 s". The fraction is dropped, and from an hour up
    // the seconds are too: 3725 becomes "1 h 2 min".
    const uint64_t total =
        seconds > 0.0 ? static_cast<uint64_t>(std::min(seconds, largest_seconds)) : 0;
    const uint64_t hours = total / 3600;
    const uint64_t minutes = total / 60 % 60;
    const uint64_t rest = total % 60;
    if (hours > 0) {
        return std::to_string(hours) + " h" +
               (minutes > 0 ? " " + std::to_string(minutes) + " min" : "");
    }
    if (minutes > 0) {
        return std::to_string(minutes) + " min" +
               (rest > 0 ? " " + std::to_string(rest) + " s" : "");
    }
    return std::to_string(rest) + " s";
}

std::string time_of_day_text(double wall_seconds, bool with_seconds) {
    // Written as a negation so that NaN, which fails every comparison, gets the dashes too.
    if (!(wall_seconds >= 0.0 && wall_seconds < largest_seconds)) {
        return with_seconds ? "--:--:--" : "--:--";
    }
    const time_t seconds = static_cast<time_t>(wall_seconds);
    tm broken_down{};
    localtime_r(&seconds, &broken_down);
    char text[16];
    // strftime returns the count of characters written, so the terminator lands right after them,
    // or at the front when it returns 0.
    text[strftime(text, sizeof text, with_seconds ? "%H:%M:%S" : "%H:%M", &broken_down)] = '\0';
    return text;
}

double wall_clock_now() {
    timeval now{};
    if (wall_clock_source(&now) != 0) {
        return static_cast<double>(time(nullptr));
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}
