// The WAKE_AT value: times of day "HH:MM" separated by blanks or commas,
// checked against a model of the syntax, and the next alarm after a moment
// against a model of the calendar in UTC. The input is that moment in seconds
// since the epoch on a first line, then the value.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz.h"
#include "config/settings.h"
#include "sleep/wake_alarm.h"

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// One or two digits of hour up to 23, a colon, two digits of minute up to 59,
// and nothing else.
bool model_time(std::string_view word, WakeTime& time) {
    const std::size_t colon = word.find(':');
    if (colon != 1 && colon != 2) {
        return false;
    }
    const std::string_view h = word.substr(0, colon);
    const std::string_view m = word.substr(colon + 1);
    if (!digit(h[0]) || (h.size() == 2 && !digit(h[1])) || m.size() != 2 || !digit(m[0]) ||
        !digit(m[1])) {
        return false;
    }
    const int hour = h.size() == 1 ? h[0] - '0' : (h[0] - '0') * 10 + (h[1] - '0');
    const int minute = (m[0] - '0') * 10 + (m[1] - '0');
    if (hour > 23 || minute > 59) {
        return false;
    }
    time = {hour, minute};
    return true;
}

std::string describe(const std::vector<WakeTime>& times) {
    std::string text;
    for (const WakeTime& t : times) {
        text += " " + std::to_string(t.hour) + ":" + std::to_string(t.minute);
    }
    return "[" + text + " ]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool utc = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        return true;
    }();
    (void)utc;
    fuzz_begin();
    std::string_view text = as_text(data, size);
    const std::size_t end = text.find('\n');
    std::string_view first = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Up to the year 2100, where the calendar is plain.
    const time_t now = static_cast<time_t>(take_number(first)) % 4102444800;

    std::vector<WakeTime> got;
    std::vector<std::string> got_malformed;
    parse_wake_times(text, got, got_malformed);
    std::vector<WakeTime> want;
    std::vector<std::string> want_malformed;
    std::size_t i = 0;
    auto separator = [](char c) { return c == ',' || model_space(c); };
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !separator(text[i])) {
            ++i;
        }
        if (i > start) {
            WakeTime time;
            if (model_time(text.substr(start, i - start), time)) {
                want.push_back(time);
            } else {
                want_malformed.emplace_back(text.substr(start, i - start));
            }
        }
    }
    FUZZ_CHECK(got == want, "times" + describe(got) + ", the model" + describe(want));
    FUZZ_CHECK(got_malformed == want_malformed, "the malformed words differ from the model's");

    // The configuration writes the times back in a form that reads the same.
    std::vector<WakeTime> again;
    std::vector<std::string> none;
    parse_wake_times(wake_times_text(got), again, none);
    FUZZ_CHECK(again == got && none.empty(), "wake_times_text does not read back the same");

    // In UTC the next alarm is the first listed time of day strictly after now.
    time_t next = -1;
    const time_t midnight = now - now % 86400;
    for (const WakeTime& t : want) {
        time_t when = midnight + t.hour * 3600 + t.minute * 60;
        if (when <= now) {
            when += 86400;
        }
        if (next == -1 || when < next) {
            next = when;
        }
    }
    const time_t computed = next_wake_time(got, now);
    FUZZ_CHECK(computed == next, "next wake time " + std::to_string(computed) + " after " +
                                     std::to_string(now) + ", the model " + std::to_string(next));
    return 0;
}
