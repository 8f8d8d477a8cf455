/*
 * Turns lines of key and value text into changes to the program's global settings. The path goes
 * from the file's whole text to single lines, and each line is cut at its first equals sign and
 * compared with the known keys. A setting keeps the value it already has until a line changes it,
 * so defaults must be in place before the text is applied, and a later valid line overrides an
 * earlier one. Unknown keys and malformed lines are passed over without a message.
 */
#include "config_file.h"

#include <limits>

#include "globals.h"
#include "text_input.h"

bool parse_config_number(std::string_view text, uint32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    text.remove_prefix(i);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    // The emptiness test must come before front(), since a lone sign leaves nothing to look at. A
    // sign counts only directly before a digit: "- 5" gives 0, and the result is still true, so
    // the caller stores that 0.
    if (text.empty() || !is_digit(text.front()) || !scan_unsigned(text, magnitude)) {
        value = 0;
        return true;
    }
    constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
    // The limit is applied before the sign, so "-4294967296" gives 4294967295 and not 0.
    if (magnitude > max) {
        value = static_cast<uint32_t>(max);
    } else {
        const uint32_t low = static_cast<uint32_t>(magnitude);
        // Unsigned subtraction wraps around: "-1" becomes 4294967295 and "-5" becomes 4294967291.
        value = negative ? static_cast<uint32_t>(0u - low) : low;
    }
    return true;
}

namespace {

void set_number(std::string_view value, uint32_t& setting) {
    uint32_t number = 0;
    // A blank value keeps the earlier setting, while a word such as "abc" counts as a number
    // without digits and sets 0.
    if (parse_config_number(value, number)) {
        setting = number;
    }
}

void set_sleep_state(std::string_view value) {
    for (std::size_t i = 0; i < supported_sleep_states.size(); ++i) {
        if (supported_sleep_states[i] == value) {
            // The setting holds the word's index in supported_sleep_states, so the order of that
            // table matters. A word that matches no entry exactly leaves the earlier state in
            // force.
            sleep_state_inuse = static_cast<int32_t>(i);
            return;
        }
    }
}

}  // namespace

void apply_config_line(std::string_view line) {
    if (line.empty() || line.front() == '#') {
        return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return;
    }
    const std::string_view key = line.substr(0, equals);
    // Neither side is trimmed: "CPU_CHECKING =enabled" matches no key, and "DAEMONIZE= yes" counts
    // as not "yes". Further equals signs belong to the value.
    const std::string_view value = line.substr(equals + 1);

    if (key == "ETH_INTERFACE") {
        // An empty name stands for all interfaces, so an empty value means the same as "all".
        interface_name = value == "all" ? std::string() : std::string(value);
    } else if (key == "LOG_FILE") {
        log_filename = value;
    } else if (key == "PID_FILE") {
        pid_filename = value;
    } else if (key == "DAEMONIZE") {
        // Switches compare with one exact word, and any other value, even an empty one, turns them
        // off.
        daemonize = value == "yes";
    } else if (key == "IDLE_TIMEOUT") {
        set_number(value, idle_timeout);
    } else if (key == "SLEEP_STATE") {
        set_sleep_state(value);
    } else if (key == "USER_CHECKING") {
        user_check_enabled = value == "enabled";
    } else if (key == "CPU_CHECKING") {
        cpu_check_enabled = value == "enabled";
    } else if (key == "DISK_CHECKING") {
        disk_check_enabled = value == "enabled";
    } else if (key == "NET_CHECKING") {
        net_check_enabled = value == "enabled";
    } else if (key == "BUSY_CHECK_PERIOD") {
        set_number(value, busy_check_period);
    } else if (key == "CPU_USAGE_THRESHOLD") {
        set_number(value, cpu_usage_threshold);
    } else if (key == "DISK_USAGE_THRESHOLD") {
        set_number(value, disk_usage_threshold);
    } else if (key == "NET_USAGE_THRESHOLD") {
        set_number(value, net_usage_threshold);
    }
}

void apply_config_text(std::string_view text) {
    LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        // A tail beyond the line limit is dropped rather than read as a line of
        // its own, where part of a value could turn into a key.
        apply_config_line(line.substr(0, max_config_line_length));
    }
}

void process_config_file(const std::string& path) {
    std::string text;
    if (read_file(path, text)) {
        apply_config_text(text);
    }
}
