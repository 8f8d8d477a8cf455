#include "config/config_file.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "base/system_bus.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "sleep/wake_on_lan.h"
#include "checks/reasons.h"
#include "sleep/sleep_states.h"
#include "checks/stay_awake.h"
#include "sleep/wake_alarm.h"
#include "config/settings.h"

bool parse_config_number(std::string_view text, uint32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    text.remove_prefix(i);
    // IDLE_TIMEOUT=-1, meant as "never", must not wrap round to 4294967295
    // minutes, nor turn into 0, which sleeps at once: a signed value is no
    // number, and the setting keeps what it had.
    if (text.front() == '+' || text.front() == '-') {
        return false;
    }
    uint64_t magnitude = 0;
    if (!is_digit(text.front()) || !scan_unsigned(text, magnitude)) {
        value = 0;
        return true;
    }
    constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
    value = static_cast<uint32_t>(std::min(magnitude, max));
    return true;
}

namespace {

std::string line_prefix(const ConfigLine& where) {
    return shown_value(where.file) + ":" + std::to_string(where.number) + ": ";
}

void warn(const ConfigLine& where, const std::string& text) {
    report_warning(line_prefix(where) + text);
}

// Decimal digits, then nothing but white space, and no more than fits: the
// values that read as written, without a warning.
bool is_plain_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    uint64_t magnitude = 0;
    text.remove_prefix(i);
    if (text.empty() || !is_digit(text.front()) || !scan_unsigned(text, magnitude)) {
        return false;
    }
    for (const char c : text) {
        if (!is_space(c)) {
            return false;
        }
    }
    return magnitude <= std::numeric_limits<uint32_t>::max();
}

bool is_blank(std::string_view text) {
    for (const char c : text) {
        if (!is_space(c)) {
            return false;
        }
    }
    return true;
}

void apply_sleep_state(std::string_view value, const ConfigLine& where) {
    for (std::size_t i = 0; i < supported_sleep_states.size(); ++i) {
        if (supported_sleep_states[i] == value) {
            sleep_state_inuse = static_cast<int32_t>(i);
            return;
        }
    }
    warn(where, "SLEEP_STATE '" + shown_value(value) + "' is not one of: " + sleep_state_words());
}

void apply_wake_at(std::string_view value, const ConfigLine& where) {
    // A later WAKE_AT line replaces the list, as later lines do for every key.
    wake_times.clear();
    std::vector<std::string> malformed;
    parse_wake_times(value, wake_times, malformed);
    for (const std::string& word : malformed) {
        warn(where, "WAKE_AT time '" + shown_value(word) + "' is not HH:MM, ignored");
    }
}

void apply_stay_awake(std::string_view value, const ConfigLine& where) {
    stay_awake_windows.clear();
    std::vector<std::string> malformed;
    parse_stay_awake(value, stay_awake_windows, malformed);
    for (const std::string& window : malformed) {
        warn(where,
             "STAY_AWAKE window '" + shown_value(window) + "' is not [DAYS] HH:MM-HH:MM, ignored");
    }
}

std::string written_wake_at() {
    return wake_times_text(wake_times);
}

std::string written_sleep_state() {
    if (!sleep_state_chosen()) {
        return "";
    }
    return supported_sleep_states[static_cast<std::size_t>(sleep_state_inuse)];
}

}  // namespace

ConfigKey number_key(std::string_view name, uint32_t& setting) {
    return {name,
            [name, &setting](std::string_view value, const ConfigLine& where) {
                uint32_t number = 0;
                if (!parse_config_number(value, number)) {
                    // Empty or blank: the setting stays, without a word.
                    if (!is_blank(value)) {
                        warn(where, std::string(name) + " value '" + shown_value(value) +
                                        "' is not a number, using " + std::to_string(setting));
                    }
                    return;
                }
                setting = number;
                if (!is_plain_number(value)) {
                    warn(where, std::string(name) + " value '" + shown_value(value) +
                                    "' is not a number, using " + std::to_string(number));
                }
            },
            [&setting] { return std::to_string(setting); }};
}

ConfigKey enabled_key(std::string_view name, bool& setting) {
    return {name,
            [name, &setting](std::string_view value, const ConfigLine& where) {
                setting = value == "enabled";
                if (!setting && value != "disabled" && !value.empty()) {
                    warn(where, std::string(name) + " value '" + shown_value(value) +
                                    "' is not 'enabled' or 'disabled', using disabled");
                }
            },
            [&setting] { return std::string(setting ? "enabled" : "disabled"); }};
}

ConfigKey yes_no_key(std::string_view name, bool& setting) {
    return {name,
            [name, &setting](std::string_view value, const ConfigLine& where) {
                setting = value == "yes";
                if (!setting && value != "no" && !value.empty()) {
                    warn(where, std::string(name) + " value '" + shown_value(value) +
                                    "' is not 'yes' or 'no', using no");
                }
            },
            [&setting] { return std::string(setting ? "yes" : "no"); }};
}

ConfigKey wake_on_lan_key() {
    return {"WAKE_ON_LAN",
            [](std::string_view value, const ConfigLine& where) {
                wake_on_lan = WakeOnLanMode::off;
                if (!parse_wake_on_lan_mode(value, wake_on_lan) && !value.empty()) {
                    warn(where, "WAKE_ON_LAN value '" + shown_value(value) +
                                    "' is not 'off', 'check' or 'arm', using off");
                }
            },
            [] { return std::string(wake_on_lan_mode_text(wake_on_lan)); }};
}

ConfigKey sleep_method_key() {
    return {"SLEEP_METHOD",
            [](std::string_view value, const ConfigLine& where) {
                sleep_method = value == "logind" ? SleepMethod::logind : SleepMethod::kernel;
                if (value != "logind" && value != "kernel" && !value.empty()) {
                    warn(where, "SLEEP_METHOD value '" + shown_value(value) +
                                    "' is not 'kernel' or 'logind', using kernel");
                }
            },
            [] { return std::string(sleep_method == SleepMethod::logind ? "logind" : "kernel"); }};
}

namespace {

// A build without D-Bus cannot ask logind: it says so and counts with who.
// What the build lacks is no mistake in the file.
ConfigKey user_source_key() {
    return {"USER_SOURCE",
            [](std::string_view value, const ConfigLine& where) {
                user_source = UserSource::who;
                if (value == "logind") {
                    if (have_dbus_support) {
                        user_source = UserSource::logind;
                    } else {
                        report_absence(line_prefix(where) +
                                       "USER_SOURCE: built without D-Bus support, using who");
                    }
                } else if (value != "who" && !value.empty()) {
                    warn(where, "USER_SOURCE value '" + shown_value(value) +
                                    "' is not 'who' or 'logind', using who");
                }
            },
            [] { return std::string(user_source == UserSource::logind ? "logind" : "who"); }};
}

}  // namespace

ConfigKey text_key(std::string_view name, std::string& setting) {
    return {name, [&setting](std::string_view value, const ConfigLine&) { setting = value; },
            [&setting] { return setting; }};
}

namespace {

// The switch of a check of the table. One that this build cannot run stays
// off, and says so; what the build lacks is no mistake in the file, so
// --check-config does not count it.
ConfigKey check_switch_key(const SampledCheck& check) {
    ConfigKey key = enabled_key(check.key, *check.enabled);
    if (check.unavailable == nullptr) {
        return key;
    }
    key.apply = [apply = key.apply, &check](std::string_view value, const ConfigLine& where) {
        apply(value, where);
        if (*check.enabled) {
            *check.enabled = false;
            report_absence(line_prefix(where) + check.key + ": " + check.unavailable +
                           ", using disabled");
        }
    };
    return key;
}

// A timeout of 0 is met by the first pass after every wake-up.
ConfigKey idle_timeout_key() {
    ConfigKey key = number_key("IDLE_TIMEOUT", idle_timeout);
    const auto apply = key.apply;
    key.apply = [apply](std::string_view value, const ConfigLine& where) {
        apply(value, where);
        if (idle_timeout == 0 && is_plain_number(value)) {
            warn(where,
                 "IDLE_TIMEOUT=0: the machine sleeps again about a second after every "
                 "wake-up");
        }
    };
    return key;
}

// Appends the switches of the checks listed at `place`, in the table's order.
void add_check_switches(std::vector<ConfigKey>& keys, KeyPlace place) {
    for (const ReasonEntry& reason : reason_table()) {
        if (reason.check.key != nullptr && reason.check.key_place == place) {
            keys.push_back(check_switch_key(reason.check));
        }
    }
}

void add_keys(std::vector<ConfigKey>& keys, std::initializer_list<ConfigKey> more) {
    keys.insert(keys.end(), more);
}

std::vector<ConfigKey> all_keys() {
    std::vector<ConfigKey> keys = {
        {"ETH_INTERFACE",
         [](std::string_view value, const ConfigLine&) {
             interface_name = value == "all" ? std::string() : std::string(value);
         },
         [] { return interface_name.empty() ? std::string("all") : interface_name; }},
        text_key("LOG_FILE", log_filename),
        text_key("PID_FILE", pid_filename),
        yes_no_key("DAEMONIZE", daemonize),
        idle_timeout_key(),
        {"SLEEP_STATE", apply_sleep_state, written_sleep_state},
    };
    add_check_switches(keys, KeyPlace::after_sleep_state);
    add_keys(keys, {number_key("BUSY_CHECK_PERIOD", busy_check_period),
                    number_key("CPU_USAGE_THRESHOLD", cpu_usage_threshold),
                    number_key("DISK_USAGE_THRESHOLD", disk_usage_threshold),
                    number_key("NET_USAGE_THRESHOLD", net_usage_threshold),
                    enabled_key("IPV6_TRAFFIC", ipv6_traffic_enabled)});
    add_check_switches(keys, KeyPlace::after_ipv6_traffic);
    add_keys(keys,
             {yes_no_key("DRY_RUN", dry_run),
              {"WAKE_AT", apply_wake_at, written_wake_at},
              text_key("METRICS_FILE", metrics_filename),
              yes_no_key("VERBOSE_LOG", verbose_logging_enabled),
              number_key("CONNECTION_IDLE_LIMIT", connection_idle_limit),
              text_key("STATUS_FILE", status_filename),
              text_key("HOLD_DIR", hold_dir),
              number_key("HOLD_MAX_AGE", hold_max_age),
              {"STAY_AWAKE", apply_stay_awake, [] { return stay_awake_text(stay_awake_windows); }},
              user_source_key(),
              number_key("USER_IDLE_LIMIT", user_idle_limit),
              yes_no_key("WAKEUP_HANDSHAKE", wakeup_handshake_enabled),
              yes_no_key("WAKE_LOOP_GUARD", wake_loop_guard_enabled),
              wake_on_lan_key(), yes_no_key("WAKE_FOR_TIMERS", wake_for_timers),
              number_key("WAKE_MARGIN", wake_margin), number_key("MIN_SLEEP", min_sleep),
              sleep_method_key()});
    return keys;
}

}  // namespace

const std::vector<ConfigKey>& config_keys() {
    static const std::vector<ConfigKey> keys = all_keys();
    return keys;
}

void apply_config_line(std::string_view line, const ConfigLine& where) {
    // A file written with Windows line ends: the carriage return belongs to
    // the line end, not to the value (a log named "idlewarden.log\r" is one
    // that neither rotation nor reopening finds).
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
        return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        if (!is_blank(line)) {
            warn(where, "line has no '='");
        }
        return;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    for (const ConfigKey& entry : config_keys()) {
        if (entry.name == key) {
            entry.apply(value, where);
            return;
        }
    }
    warn(where, "unknown key '" + shown_value(key) + "'");
}

void apply_config_text(std::string_view text, std::string_view file) {
    LineReader lines(text);
    std::string_view line;
    ConfigLine where{file, 0};
    while (lines.next(line)) {
        ++where.number;
        // A tail beyond the line limit is dropped rather than read as a line of
        // its own, where part of a value could turn into a key.
        apply_config_line(line.substr(0, max_config_line_length), where);
    }
}

std::string config_text_problem(std::string_view path, std::string_view text) {
    // An editor that writes in place, or a copy still under way, leaves the
    // file empty or cut short for a moment; a reload then would put every key
    // after the cut back to its built-in value.
    if (text.empty()) {
        return shown_value(path) + " is empty";
    }
    if (text.back() != '\n') {
        return shown_value(path) + " ends without a newline (still being written?)";
    }
    return {};
}

std::string config_file_problem(const std::string& path) {
    std::string text;
    if (!read_settings_file(path, text).ok()) {
        return {};
    }
    return config_text_problem(path, text);
}

void process_config_file(const std::string& path) {
    std::string text;
    const ReadResult result = read_settings_file(path, text);
    if (!result.ok()) {
        report_warning("Cannot read configuration file " + shown_value(path) + ": " + result.error +
                       ", using built-in settings");
        return;
    }
    if (const std::string problem = config_text_problem(path, text); !problem.empty()) {
        report_warning(problem);
    }
    apply_config_text(text, path);
}
