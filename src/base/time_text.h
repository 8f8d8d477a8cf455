// Times and durations as the daemon shows them to people: "12 min 3 s",
// "4 h 52 min", "14:02:09".
#pragma once

#include <string>
#include <string_view>

// Whole seconds, minutes and hours, the largest two units that apply: "45 s",
// "12 min 3 s", "30 min", "4 h 52 min", "2 h". Fractions of a second are
// dropped; a negative duration (or none at all, NaN) counts as 0.
std::string duration_text(double seconds);

// The local time of day of `wall_seconds` (seconds since the epoch):
// "14:02:09", or "14:02" without the seconds; "--:--:--" for a time before
// the epoch or beyond any the clock reads.
std::string time_of_day_text(double wall_seconds, bool with_seconds = true);

// A time of day as the settings write it, "HH:MM" or "H:MM" (hours 0 to 23,
// minutes 0 to 59), into minutes after midnight; false for anything else.
bool parse_time_of_day(std::string_view word, int& minute_of_day);

// The wall clock that the log's timestamps read, in seconds since the epoch.
double wall_clock_now();
