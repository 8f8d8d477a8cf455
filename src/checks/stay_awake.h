// Stay-awake hours: windows of local time in which the machine does not
// sleep, such as "Mon-Fri 07:30-19:00, Sat 09:00-12:00".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/setting_values.h"

// When the local time at `now` lies in one of the windows: the moment the
// stay-awake hours end, following windows that join on without a gap (at most
// a week on). -1 when `now` lies in none.
time_t stay_awake_until(const std::vector<StayAwakeWindow>& windows, time_t now);

// The end of the stay-awake hours as the log shows it: "19:00", or "Sat 02:00"
// when it falls on another day than `now`.
std::string stay_awake_until_text(time_t until, time_t now);

// The round's step: inside the stay-awake hours at the wall-clock time, the
// idle timer restarts with the reason "stay-awake hours until TIME", and the
// step returns true.
bool do_stay_awake_check(timespec& idle_since);

// "stay-awake hours until TIME" for the hours the last step found.
std::string stay_awake_reason_text();

// The end of the hours the last step found; -1 before one found any.
time_t stay_awake_found_until();

// Empties the windows and forgets what the step found. For tests.
void reset_stay_awake();
