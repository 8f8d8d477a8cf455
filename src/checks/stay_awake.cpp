#include "checks/stay_awake.h"

#include <nlohmann/json.hpp>

#include "base/idle_timer.h"
#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"

namespace {

// Monday 0 ... Sunday 6, from tm_wday's Sunday 0.
int weekday(const tm& local) {
    return (local.tm_wday + 6) % 7;
}

bool on(uint8_t days, int day) {
    return (days >> day) & 1u;
}

// When the local clock first reads minute `minute` of the calendar day
// `day_offset` days after the day of `local`, later than `after`: of a minute
// that the clocks pass twice (the hour they go back), the first after
// `after`; of one that they skip, the moment they jump past it, since from
// then on the clock reads later than the minute.
time_t moment(const tm& local, int day_offset, int minute, time_t after) {
    tm day{};  // the day, normalised: the 32nd of December is the 1st of January
    day.tm_year = local.tm_year;
    day.tm_mon = local.tm_mon;
    day.tm_mday = local.tm_mday + day_offset;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    mktime(&day);
    const auto at_minute = [&](int dst) {
        tm at{};
        at.tm_year = day.tm_year;
        at.tm_mon = day.tm_mon;
        at.tm_mday = day.tm_mday;
        at.tm_hour = minute / 60;
        at.tm_min = minute % 60;
        at.tm_isdst = dst;
        return mktime(&at);
    };
    const auto reads = [&](time_t when, tm& back) {
        return localtime_r(&when, &back) != nullptr && back.tm_year == day.tm_year &&
               back.tm_yday == day.tm_yday;
    };
    // Standard time and summer time: one of them, or both, read the minute.
    time_t first = -1;
    for (const int dst : {0, 1}) {
        const time_t when = at_minute(dst);
        tm back{};
        if (when != -1 && when > after && reads(when, back) &&
            back.tm_hour * 60 + back.tm_min == minute && (first == -1 || when < first)) {
            first = when;
        }
    }
    if (first != -1) {
        return first;
    }
    // Skipped: mktime makes the minute that much later; back from there to
    // the jump, a minute at a time (a jump is an hour at most).
    time_t when = at_minute(-1);
    for (int i = 0; i < 24 * 60 && when - 60 > after; ++i) {
        tm back{};
        if (!reads(when - 60, back) || back.tm_hour * 60 + back.tm_min < minute) {
            break;
        }
        when -= 60;
    }
    return when;
}

// The end of the window that holds `now`, latest first; -1 when none does.
time_t window_end(const std::vector<StayAwakeWindow>& windows, time_t now) {
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return -1;
    }
    const int day = weekday(local);
    const int yesterday = (day + 6) % 7;
    const int minute = local.tm_hour * 60 + local.tm_min;
    time_t latest = -1;
    for (const StayAwakeWindow& window : windows) {
        time_t end = -1;
        if (window.start < window.end) {
            if (on(window.days, day) && minute >= window.start && minute < window.end) {
                end = moment(local, 0, window.end, now);
            }
        } else if (on(window.days, day) && minute >= window.start) {
            end = moment(local, 1, window.end, now);
        } else if (on(window.days, yesterday) && minute < window.end) {
            end = moment(local, 0, window.end, now);
        }
        if (end > latest) {
            latest = end;
        }
    }
    return latest;
}

}  // namespace

time_t stay_awake_until(const std::vector<StayAwakeWindow>& windows, time_t now) {
    time_t until = window_end(windows, now);
    if (until < 0) {
        return -1;
    }
    // A window that begins where another ends carries the hours on.
    const time_t horizon = now + 7 * 24 * 3600;
    while (until < horizon) {
        const time_t next = window_end(windows, until);
        if (next <= until) {
            break;
        }
        until = next;
    }
    return until;
}

std::string stay_awake_until_text(time_t until, time_t now) {
    tm end{};
    tm today{};
    if (localtime_r(&until, &end) == nullptr || localtime_r(&now, &today) == nullptr) {
        return "?";
    }
    const std::string clock = clock_text(end.tm_hour * 60 + end.tm_min);
    if (end.tm_year == today.tm_year && end.tm_yday == today.tm_yday) {
        return clock;
    }
    return std::string(day_names[weekday(end)]) + " " + clock;
}

Verdict StayAwakeCheck::round() {
    const std::vector<StayAwakeWindow>& windows = settings().stay_awake_windows;
    if (windows.empty()) {
        return Verdict::idle;
    }
    const time_t now = static_cast<time_t>(wall_clock_now());
    const time_t until = stay_awake_until(windows, now);
    if (until >= 0) {
        found_until = until;
        found_at = now;
        check_culprit("stay_awake", reason_text());
        return Verdict::busy;
    }
    return Verdict::idle;
}

bool StayAwakeCheck::watches() const {
    return !settings().stay_awake_windows.empty();
}

std::string StayAwakeCheck::watching() const {
    return settings().stay_awake_windows.empty()
               ? std::string()
               : "stay awake " + stay_awake_text(settings().stay_awake_windows);
}

std::string StayAwakeCheck::reason_text() const {
    return "stay-awake hours until " + stay_awake_until_text(found_until, found_at);
}

nlohmann::json StayAwakeCheck::not_sleeping(double since) const {
    return {{"reason", "stay_awake"},
            {"text", "stay-awake hours"},
            {"since", since},
            {"until", static_cast<double>(found_until)}};
}

void StayAwakeCheck::reset() {
    edit_settings().stay_awake_windows.clear();
    found_until = -1;
    found_at = 0;
}
