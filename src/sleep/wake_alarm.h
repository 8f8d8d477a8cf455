// The real-time clock's wake alarm: the times of day at which the machine is
// woken for scheduled work, the next of them, and setting the alarm.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/setting_values.h"
#include "config/settings.h"

// Closer than this, the machine would hardly be asleep before the alarm: it
// stays awake instead, and the kernel refuses alarms in the past anyway.
inline constexpr time_t wake_alarm_min_lead_seconds = 120;

// The first moment strictly after `now` at which the local clock reads one of
// `times`; -1 for an empty list. A time that occurs twice on the day the clocks
// go back counts at both moments; on the day the clocks go forward a time in
// the skipped hour is taken that much later (02:30 skipped gives 03:30).
time_t next_wake_time(const std::vector<WakeTime>& times, time_t now);

// The local date and time as "Wed Dec 23 2026 03:00:00 CET".
std::string local_time_text(time_t when);

// Writes `text` into the file at `path` with an open, one write and a close
// of its own. False, with errno set, when any of them fails.
bool write_wake_alarm_file(const std::string& path, const std::string& text);

// Reads the wake alarm file at `path`, a few bytes at most.
bool read_wake_alarm_file(const std::string& path, std::string& text);

// What set_wake_alarm writes through: write_wake_alarm_file, or a test's
// stand-in that records each write as the kernel would take it.
using WakeAlarmWriter = bool (*)(const std::string& path, const std::string& text);
extern WakeAlarmWriter wake_alarm_writer;

// What the alarm is read back through: read_file on `path`, or a test's
// stand-in. False when it cannot be read.
using WakeAlarmReader = bool (*)(const std::string& path, std::string& text);
extern WakeAlarmReader wake_alarm_reader;

// Back to the start: writes and reads go to the real file.
void reset_wake_alarm();

// Clears the alarm with "0" (the kernel refuses to replace a pending one),
// then sets it to `when` in seconds since the epoch, each in a write of its
// own into system_paths.rtc_wakealarm. False, with errno set, when either fails; a
// failed clear is not followed by the second write.
bool set_wake_alarm(time_t when);
extern time_t wake_alarm_set_for;  // the time the alarm was last set to, -1 before one

// Whether the clock kept the alarm set for `when`: the file reads back that
// time. `shown` gets what it reads, "nothing" for an empty file.
bool wake_alarm_kept(time_t when, std::string& shown);

// The next wake time when it is less than two minutes after `now`; -1 when
// it is not, or there is none. Logs nothing.
time_t wake_alarm_soon(time_t now);

// How setting the alarm went.
enum class AlarmOutcome {
    not_set,   // it could not be set (warned about once, until an alarm is set again)
    kept,      // it is set and the clock reads it back
    not_kept,  // it is set, but the clock did not keep it (warned about)
};

// Sets the wake alarm for `when` and logs "Wake alarm set for TIME", with
// " for " and `for_what` after it when that is not empty ("Wake alarm set for
// TIME for backup.timer"), or warns that it could not ("Cannot set the wake
// alarm: ERRNO", once until an alarm is set again). An alarm that the clock
// did not keep (an RTC kept in local time may read another time) is warned
// about: "The wake alarm was not kept by the clock (it reads 1797987600)".
AlarmOutcome arm_wake_alarm(time_t when, const std::string& for_what);

class WakeSource;

// The wake times of WAKE_AT as a wake source. With none it plans nothing.
// When the next one is less than two minutes away it logs "Wake alarm due in
// less than two minutes, not sleeping" and keeps the machine awake ("the wake
// alarm is due at 03:00"), in a rehearsal too; otherwise the alarm is to wake
// the machine at it. The status file shows it as "WAKE_AT".
WakeSource& wake_times_source();
