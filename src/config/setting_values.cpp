#include "config/setting_values.h"

#include <cstdio>

#include "base/text_input.h"
#include "base/time_text.h"

namespace {

constexpr uint8_t every_day = 0x7f;

bool on(uint8_t days, int day) {
    return (days >> day) & 1u;
}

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
    WakeTime from;
    WakeTime to;
    if (dash == std::string_view::npos || !parse_wake_time(word.substr(0, dash), from) ||
        !parse_wake_time(word.substr(dash + 1), to)) {
        return false;
    }
    start = from.hour * 60 + from.minute;
    end = to.hour * 60 + to.minute;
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

}  // namespace

std::string clock_text(int minute) {
    const unsigned hour = static_cast<unsigned>(minute / 60 % 24);
    const unsigned rest = static_cast<unsigned>(minute % 60);
    return {static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
            static_cast<char>('0' + rest / 10), static_cast<char>('0' + rest % 10)};
}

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

bool parse_wake_on_lan_mode(std::string_view text, WakeOnLanMode& mode) {
    if (text == "off") {
        mode = WakeOnLanMode::off;
    } else if (text == "check") {
        mode = WakeOnLanMode::check;
    } else if (text == "arm") {
        mode = WakeOnLanMode::arm;
    } else {
        return false;
    }
    return true;
}

const char* wake_on_lan_mode_text(WakeOnLanMode mode) {
    switch (mode) {
        case WakeOnLanMode::check:
            return "check";
        case WakeOnLanMode::arm:
            return "arm";
        case WakeOnLanMode::off:
            break;
    }
    return "off";
}

bool sleep_state_chosen(const Settings& in) {
    return in.sleep_state_inuse >= 0 &&
           static_cast<std::size_t>(in.sleep_state_inuse) < supported_sleep_states.size();
}

std::string sleep_state_words() {
    return listed_names(supported_sleep_states);
}

std::string choose_first_sleep_state(Settings& in) {
    in.sleep_state_inuse = 0;
    return "No sleep state chosen, using " + supported_sleep_states.front();
}
