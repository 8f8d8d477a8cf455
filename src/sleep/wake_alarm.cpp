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

bool parse_wake_time(std::string_view word, WakeTime& time) {
    int minute = 0;
    if (!parse_time_of_day(word, minute)) {
        return false;
    }
    time = WakeTime{minute / 60, minute % 60};
    return true;
}

void parse_wake_times(std::string_view text, std::vector<WakeTime>& times,
                      std::vector<std::string>& malformed) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (is_space(text[i]) || text[i] == ',')) {
            ++i;
        }
        std::size_t end = i;
        while (end < text.size() && !is_space(text[end]) && text[end] != ',') {
            ++end;
        }
        if (end > i) {
            const std::string_view word = text.substr(i, end - i);
            WakeTime time;
            if (parse_wake_time(word, time)) {
                times.push_back(time);
            } else {
                malformed.emplace_back(word);
            }
        }
        i = end;
    }
}

std::string wake_times_text(const std::vector<WakeTime>& times) {
    std::string text;
    for (const WakeTime& time : times) {
        char word[8];
        snprintf(word, sizeof word, "%02d:%02d", time.hour, time.minute);
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return text;
}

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
    const time_t when = next_wake_time(wake_times, now);
    return when == -1 || when - now >= wake_alarm_min_lead_seconds ? -1 : when;
}

bool wake_alarm_due_soon(time_t now) {
    if (wake_alarm_soon(now) == -1) {
        return false;
    }
    logfile.write("Wake alarm due in less than two minutes, not sleeping");
    return true;
}

bool prepare_wake_alarm(time_t now, bool other_way_back, bool* kept, time_t timer_when,
                        const std::string& timer_name) {
    if (kept != nullptr) {
        *kept = false;
    }
    if (wake_alarm_due_soon(now)) {
        return false;
    }
    time_t when = next_wake_time(wake_times, now);
    std::string for_what;
    if (timer_when != -1 && (when == -1 || timer_when < when)) {
        when = timer_when;
        for_what = " for " + timer_name;
    }
    if (when == -1) {
        return true;
    }
    if (!set_wake_alarm(when)) {
        set_failure.warn(std::string("Cannot set the wake alarm: ") + strerror(errno));
        return true;
    }
    set_failure.recovered();
    logfile.write("Wake alarm set for " + local_time_text(when) + for_what);
    std::string shown;
    if (!wake_alarm_kept(when, shown)) {
        report_warning("The wake alarm was not kept by the clock (it reads " + shown + ")");
        return other_way_back;
    }
    if (kept != nullptr) {
        *kept = true;
    }
    return true;
}
