#include "checks/stay_awake.h"

#include <nlohmann/json.hpp>

#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"

namespace {

constexpr const char* day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr uint8_t every_day = 0x7f;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The day's index from Monday, or -1.
int day_index(std::string_view word) {
    if (word.size() != 3) {
        return -1;
    }
    for (int day = 0; day < 7; ++day) {
        bool same = true;
        for (std::size_t i = 0; i < 3; ++i) {
            same = same && lower(word[i]) == lower(day_names[day][i]);
        }
        if (same) {
            return day;
        }
    }
    return -1;
}

// "Mon" or "Mon-Fri" (a range may wrap past Sunday); 0 when it is neither.
uint8_t parse_days(std::string_view word) {
    const std::size_t dash = word.find('-');
    const int first = day_index(word.substr(0, dash));
    if (first < 0) {
        return 0;
    }
    if (dash == std::string_view::npos) {
        return static_cast<uint8_t>(1u << first);
    }
    const int last = day_index(word.substr(dash + 1));
    if (last < 0) {
        return 0;
    }
    uint8_t days = 0;
    for (int day = first;; day = (day + 1) % 7) {
        days = static_cast<uint8_t>(days | (1u << day));
        if (day == last) {
            return days;
        }
    }
}

bool parse_span(std::string_view word, int& start, int& end) {
    const std::size_t dash = word.find('-');
    if (dash == std::string_view::npos || !parse_time_of_day(word.substr(0, dash), start) ||
        !parse_time_of_day(word.substr(dash + 1), end)) {
        return false;
    }
    return start != end;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
        std::size_t end = i;
        while (end < text.size() && !is_space(text[end])) {
            ++end;
        }
        if (end > i) {
            words.push_back(text.substr(i, end - i));
        }
        i = end;
    }
    return words;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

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

std::string days_text(uint8_t days) {
    if (days == every_day) {
        return "";
    }
    // Runs of consecutive days, as ranges where they are longer than one day.
    std::string text;
    int day = 0;
    while (day < 7) {
        if (!on(days, day)) {
            ++day;
            continue;
        }
        int last = day;
        while (last + 1 < 7 && on(days, last + 1)) {
            ++last;
        }
        text += text.empty() ? "" : ",";
        text += day_names[day];
        if (last > day) {
            text += std::string("-") + day_names[last];
        }
        day = last + 1;
    }
    return text + " ";
}

std::string clock_text(int minute) {
    const unsigned hour = static_cast<unsigned>(minute / 60 % 24);
    const unsigned rest = static_cast<unsigned>(minute % 60);
    return {static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
            static_cast<char>('0' + rest / 10), static_cast<char>('0' + rest % 10)};
}

}  // namespace

void parse_stay_awake(std::string_view text, std::vector<StayAwakeWindow>& windows,
                      std::vector<std::string>& malformed) {
    uint8_t pending_days = 0;  // days named in pieces before the one with the times
    std::string pending_text;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t comma = text.find(',', i);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        const std::string_view piece = trimmed(text.substr(i, comma - i));
        i = comma + 1;
        if (piece.empty()) {
            continue;
        }
        const std::vector<std::string_view> words = words_of(piece);
        uint8_t days = 0;
        bool good = true;
        for (std::size_t w = 0; w + 1 < words.size(); ++w) {
            const uint8_t named = parse_days(words[w]);
            good = good && named != 0;
            days = static_cast<uint8_t>(days | named);
        }
        StayAwakeWindow window;
        const uint8_t last_days = parse_days(words.back());
        if (good && last_days != 0) {
            // Only days: they belong to the window that follows.
            pending_days = static_cast<uint8_t>(pending_days | days | last_days);
            pending_text += (pending_text.empty() ? "" : ",") + std::string(piece);
            continue;
        }
        if (!good || !parse_span(words.back(), window.start, window.end)) {
            malformed.push_back((pending_text.empty() ? "" : pending_text + ",") +
                                std::string(piece));
            pending_days = 0;
            pending_text.clear();
            continue;
        }
        days = static_cast<uint8_t>(days | pending_days);
        window.days = days != 0 ? days : every_day;
        windows.push_back(window);
        pending_days = 0;
        pending_text.clear();
    }
    if (!pending_text.empty()) {
        malformed.push_back(pending_text);
    }
}

std::string stay_awake_text(const std::vector<StayAwakeWindow>& windows) {
    std::string text;
    for (const StayAwakeWindow& window : windows) {
        text += text.empty() ? "" : ", ";
        text += days_text(window.days) + clock_text(window.start) + "-" + clock_text(window.end);
    }
    return text;
}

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

std::vector<StayAwakeWindow> stay_awake_windows;

Verdict StayAwakeCheck::round() {
    if (stay_awake_windows.empty()) {
        return Verdict::idle;
    }
    const time_t now = static_cast<time_t>(wall_clock_now());
    const time_t until = stay_awake_until(stay_awake_windows, now);
    if (until >= 0) {
        foundUntil = until;
        foundAt = now;
        check_culprit("stay_awake", reasonText());
        return Verdict::busy;
    }
    return Verdict::idle;
}

bool StayAwakeCheck::watches() const {
    return !stay_awake_windows.empty();
}

std::string StayAwakeCheck::watching() const {
    return stay_awake_windows.empty() ? std::string()
                                      : "stay awake " + stay_awake_text(stay_awake_windows);
}

std::string StayAwakeCheck::reasonText() const {
    return "stay-awake hours until " + stay_awake_until_text(foundUntil, foundAt);
}

nlohmann::json StayAwakeCheck::notSleeping(double since) const {
    return {{"reason", "stay_awake"},
            {"text", "stay-awake hours"},
            {"since", since},
            {"until", static_cast<double>(foundUntil)}};
}

void StayAwakeCheck::reset() {
    stay_awake_windows.clear();
    foundUntil = -1;
    foundAt = 0;
}
