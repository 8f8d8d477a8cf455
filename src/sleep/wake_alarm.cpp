#include "sleep/wake_alarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "sleep/wake_source.h"

namespace {

// `time` on the calendar day of `day`, with the given daylight-saving flag
// (-1: let mktime decide); mktime normalises it and returns the moment.
time_t local_moment(const tm& day, const WakeTime& time, int isdst, tm& at) {
    at = tm{};
    at.tm_year = day.tm_year;
    at.tm_mon = day.tm_mon;
    at.tm_mday = day.tm_mday;
    at.tm_hour = time.hour;
    at.tm_min = time.minute;
    at.tm_isdst = isdst;
    return mktime(&at);
}

// The moment on the day of `day` at which the clock reads `time` with the
// given daylight-saving flag, or -1 when it never does.
time_t occurrence(const tm& day, const WakeTime& time, int isdst) {
    tm at{};
    const time_t when = local_moment(day, time, isdst, at);
    // mktime moves a time that does not exist with this flag to one that does;
    // only one that reads back unchanged is a real occurrence.
    if (when == -1 || at.tm_mday != day.tm_mday || at.tm_hour != time.hour ||
        at.tm_min != time.minute) {
        return -1;
    }
    return when;
}

}  // namespace

time_t next_wake_time(const std::vector<WakeTime>& times, time_t now) {
    tm today{};
    if (times.empty() || localtime_r(&now, &today) == nullptr) {
        return -1;
    }
    time_t best = -1;
    // The next occurrence is later today or tomorrow, whatever the clocks do.
    for (int offset = 0; offset < 2; ++offset) {
        tm day{};
        day.tm_year = today.tm_year;
        day.tm_mon = today.tm_mon;
        day.tm_mday = today.tm_mday + offset;
        day.tm_hour = 12;
        day.tm_isdst = -1;
        if (mktime(&day) == -1) {
            continue;
        }
        for (const WakeTime& time : times) {
            const time_t standard = occurrence(day, time, 0);
            const time_t summer = occurrence(day, time, 1);
            time_t candidates[2] = {standard, summer};
            if (standard == -1 && summer == -1) {
                // The clock skips this time today: take it as if the clock had
                // not gone forward, which lands the length of the skip later.
                tm at{};
                const time_t first = local_moment(day, time, 0, at);
                const time_t second = local_moment(day, time, 1, at);
                candidates[0] = first > second ? first : second;
            }
            for (const time_t when : candidates) {
                if (when != -1 && when > now && (best == -1 || when < best)) {
                    best = when;
                }
            }
        }
    }
    return best;
}

std::string local_time_text(time_t when) {
    tm local{};
    char text[64];
    if (localtime_r(&when, &local) == nullptr ||
        strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S %Z", &local) == 0) {
        return std::to_string(when);
    }
    return text;
}

bool write_wake_alarm_file(const std::string& path, const std::string& text) {
    return write_whole_file(path, text);
}

WakeAlarmWriter wake_alarm_writer = write_wake_alarm_file;

bool read_wake_alarm_file(const std::string& path, std::string& text) {
    return read_file(path, text, 64).ok();
}

WakeAlarmReader wake_alarm_reader = read_wake_alarm_file;

time_t wake_alarm_set_for = -1;

namespace {

// A machine without an RTC fails at every expiry: said once, until an alarm
// is set again.
WarnOnce set_failure;

}  // namespace

void reset_wake_alarm() {
    wake_alarm_writer = write_wake_alarm_file;
    wake_alarm_reader = read_wake_alarm_file;
    wake_alarm_set_for = -1;
    set_failure = WarnOnce{};
}

bool set_wake_alarm(time_t when) {
    const bool set = wake_alarm_writer(system_paths.rtc_wakealarm, "0") &&
                     wake_alarm_writer(system_paths.rtc_wakealarm, std::to_string(when));
    if (set) {
        wake_alarm_set_for = when;
    }
    return set;
}

bool wake_alarm_kept(time_t when, std::string& shown) {
    std::string text;
    if (!wake_alarm_reader(system_paths.rtc_wakealarm, text)) {
        text.clear();
    }
    // The kernel shows "1797991200\n" for a pending alarm, nothing for none.
    while (!text.empty() && is_space(text.back())) {
        text.pop_back();
    }
    shown = text.empty() ? std::string("nothing") : text;
    // The file is the kernel's, but a log line is no place for control bytes.
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text == std::to_string(when);
}

time_t wake_alarm_soon(time_t now) {
    const time_t when = next_wake_time(settings().wake_times, now);
    return when == -1 || when - now >= wake_alarm_min_lead_seconds ? -1 : when;
}

AlarmOutcome arm_wake_alarm(time_t when, const std::string& for_what) {
    if (!set_wake_alarm(when)) {
        set_failure.warn(std::string("Cannot set the wake alarm: ") + strerror(errno));
        return AlarmOutcome::not_set;
    }
    set_failure.recovered();
    logfile.write("Wake alarm set for " + local_time_text(when) +
                  (for_what.empty() ? std::string() : " for " + for_what));
    std::string shown;
    if (!wake_alarm_kept(when, shown)) {
        report_warning("The wake alarm was not kept by the clock (it reads " + shown + ")");
        return AlarmOutcome::not_kept;
    }
    return AlarmOutcome::kept;
}

namespace {

class WakeTimesSource : public WakeSource {
  public:
    WakePlan plan(time_t now, IdleTimer&, bool) override {
        WakePlan plan;
        const time_t soon = wake_alarm_soon(now);
        if (soon != -1) {
            logfile.write("Wake alarm due in less than two minutes, not sleeping");
            plan.stay_awake = true;
            plan.refusal = SleepRefusal::wake_alarm_due;
            plan.refusal_text =
                "the wake alarm is due at " + time_of_day_text(static_cast<double>(soon), false);
            return plan;
        }
        plan.when = next_wake_time(settings().wake_times, now);
        return plan;
    }

    bool may_wake() const override { return !settings().wake_times.empty(); }

    PlannedWake planned(time_t now) const override {
        const time_t at = next_wake_time(settings().wake_times, now);
        return at < 0 ? PlannedWake{} : PlannedWake{at, "WAKE_AT"};
    }
};

}  // namespace

WakeSource& wake_times_source() {
    static WakeTimesSource source;
    return source;
}
