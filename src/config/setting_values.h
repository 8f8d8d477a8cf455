// The values of the settings that are more than a number or a word: the
// times of day of WAKE_AT, the windows of STAY_AWAKE, the modes of
// WAKE_ON_LAN and the sleep state, each read from and written as the
// configuration file has it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

// Day names as the configuration and the log write them, Monday first.
inline constexpr const char* day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// "HH:MM" for a minute of the day (0 to 1439).
std::string clock_text(int minute);

// One time of day, "HH:MM": the hour in one or two digits (0 to 23), a colon,
// the minutes in two digits (00 to 59), nothing else.
bool parse_wake_time(std::string_view word, WakeTime& time);

// "03:00 12:30" or "03:00,12:30": times separated by blanks or commas. The
// good ones are appended to `times` in list order, the others to `malformed`.
void parse_wake_times(std::string_view text, std::vector<WakeTime>& times,
                      std::vector<std::string>& malformed);

// The times as "HH:MM" separated by blanks, as the configuration writes them.
std::string wake_times_text(const std::vector<WakeTime>& times);

// Windows separated by commas. Each is "HH:MM-HH:MM", optionally after the
// days it starts on: a day ("Sat"), a range ("Mon-Fri", also across the week's
// end: "Fri-Mon") or several of them separated by commas ("Mon,Wed 08:00-10:00"
// or "Sat, Sun 10:00-12:00"). Day names are the first three letters of the
// English ones, in any case. The good windows are appended to `windows`, in
// list order; each piece that is none is appended to `malformed`.
void parse_stay_awake(std::string_view text, std::vector<StayAwakeWindow>& windows,
                      std::vector<std::string>& malformed);

// The windows as the configuration would write them.
std::string stay_awake_text(const std::vector<StayAwakeWindow>& windows);

// The value of WAKE_ON_LAN: "off", "check" or "arm".
bool parse_wake_on_lan_mode(std::string_view text, WakeOnLanMode& mode);
const char* wake_on_lan_mode_text(WakeOnLanMode mode);

// Whether the settings `in` choose one of the kernel's sleep states.
bool sleep_state_chosen(const Settings& in = settings());

// For settings that chose no state the kernel lists: chooses the first it
// lists (there must be one) and returns the warning that says so, "No sleep
// state chosen, using STATE".
std::string choose_first_sleep_state(Settings& in);

// The kernel's sleep states, separated by blanks.
std::string sleep_state_words();
