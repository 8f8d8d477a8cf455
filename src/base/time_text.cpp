#include "base/time_text.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/Log.h"
#include "base/text_input.h"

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

namespace {

bool two_digits(std::string_view text, int& value) {
    if (text.size() != 2 || !is_digit(text[0]) || !is_digit(text[1])) {
        return false;
    }
    value = (text[0] - '0') * 10 + (text[1] - '0');
    return true;
}

}  // namespace

bool parse_time_of_day(std::string_view word, int& minute_of_day) {
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2) {
        return false;
    }
    int hour = 0;
    const std::string_view hours = word.substr(0, colon);
    if (hours.size() == 1 && is_digit(hours[0])) {
        hour = hours[0] - '0';
    } else if (!two_digits(hours, hour)) {
        return false;
    }
    int minute = 0;
    if (!two_digits(word.substr(colon + 1), minute) || hour > 23 || minute > 59) {
        return false;
    }
    minute_of_day = hour * 60 + minute;
    return true;
}
