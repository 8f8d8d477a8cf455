#include "config/config_file.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "base/system_bus.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "config/setting_values.h"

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
    // A sign is not a digit, so "+5" and "-5" are not plain: their values are used, but with a
    // warning.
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

// Empty text counts as blank too.
bool is_blank(std::string_view text) {
    for (const char c : text) {
        if (!is_space(c)) {
            return false;
        }
    }
    return true;
}

void apply_sleep_state(Settings& to, std::string_view value, const ConfigLine& where) {
    for (std::size_t i = 0; i < supported_sleep_states.size(); ++i) {
        if (supported_sleep_states[i] == value) {
            to.sleep_state_inuse = static_cast<int32_t>(i);
            return;
        }
    }
    warn(where, "SLEEP_STATE '" + shown_value(value) + "' is not one of: " + sleep_state_words());
}

void apply_wake_at(Settings& to, std::string_view value, const ConfigLine& where) {
    // A later WAKE_AT line replaces the list, as later lines do for every key.
    to.wake_times.clear();
    std::vector<std::string> malformed;
    parse_wake_times(value, to.wake_times, malformed);
    for (const std::string& word : malformed) {
        warn(where, "WAKE_AT time '" + shown_value(word) + "' is not HH:MM, ignored");
    }
}

void apply_stay_awake(Settings& to, std::string_view value, const ConfigLine& where) {
    to.stay_awake_windows.clear();
    std::vector<std::string> malformed;
    parse_stay_awake(value, to.stay_awake_windows, malformed);
    for (const std::string& window : malformed) {
        warn(where,
             "STAY_AWAKE window '" + shown_value(window) + "' is not [DAYS] HH:MM-HH:MM, ignored");
    }
}

std::string written_wake_at(const Settings& from) {
    return wake_times_text(from.wake_times);
}

std::string written_stay_awake(const Settings& from) {
    return stay_awake_text(from.stay_awake_windows);
}

std::string written_sleep_state(const Settings& from) {
    if (!sleep_state_chosen(from)) {
        return "";
    }
    return supported_sleep_states[static_cast<std::size_t>(from.sleep_state_inuse)];
}

}  // namespace

ConfigKey number_key(std::string_view name, uint32_t Settings::*member) {
    return {name,
            [name, member](Settings& to, std::string_view value, const ConfigLine& where) {
                uint32_t& setting = to.*member;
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
            [member](const Settings& from) { return std::to_string(from.*member); }};
}

ConfigKey enabled_key(std::string_view name, bool Settings::*member) {
    return {name,
            [name, member](Settings& to, std::string_view value, const ConfigLine& where) {
                bool& setting = to.*member;
                setting = value == "enabled";
                if (!setting && value != "disabled" && !value.empty()) {
                    warn(where, std::string(name) + " value '" + shown_value(value) +
                                    "' is not 'enabled' or 'disabled', using disabled");
                }
            },
            [member](const Settings& from) {
                return std::string(from.*member ? "enabled" : "disabled");
            }};
}

ConfigKey yes_no_key(std::string_view name, bool Settings::*member) {
    return {name,
            [name, member](Settings& to, std::string_view value, const ConfigLine& where) {
                bool& setting = to.*member;
                setting = value == "yes";
                if (!setting && value != "no" && !value.empty()) {
                    warn(where, std::string(name) + " value '" + shown_value(value) +
                                    "' is not 'yes' or 'no', using no");
                }
            },
            [member](const Settings& from) { return std::string(from.*member ? "yes" : "no"); }};
}

ConfigKey wake_on_lan_key() {
    return {
        "WAKE_ON_LAN",
        [](Settings& to, std::string_view value, const ConfigLine& where) {
            to.wake_on_lan = WakeOnLanMode::off;
            if (!parse_wake_on_lan_mode(value, to.wake_on_lan) && !value.empty()) {
                warn(where, "WAKE_ON_LAN value '" + shown_value(value) +
                                "' is not 'off', 'check' or 'arm', using off");
            }
        },
        [](const Settings& from) { return std::string(wake_on_lan_mode_text(from.wake_on_lan)); }};
}

ConfigKey sleep_method_key() {
    return {"SLEEP_METHOD",
            [](Settings& to, std::string_view value, const ConfigLine& where) {
                to.sleep_method = value == "logind" ? SleepMethod::logind : SleepMethod::kernel;
                if (value != "logind" && value != "kernel" && !value.empty()) {
                    warn(where, "SLEEP_METHOD value '" + shown_value(value) +
                                    "' is not 'kernel' or 'logind', using kernel");
                }
            },
            [](const Settings& from) {
                return std::string(from.sleep_method == SleepMethod::logind ? "logind" : "kernel");
            }};
}

namespace {

// A build without D-Bus cannot ask logind: it says so and counts with who.
// What the build lacks is no mistake in the file.
ConfigKey user_source_key() {
    return {"USER_SOURCE",
            [](Settings& to, std::string_view value, const ConfigLine& where) {
                to.user_source = UserSource::who;
                if (value == "logind") {
                    if (have_dbus_support) {
                        to.user_source = UserSource::logind;
                    } else {
                        report_absence(line_prefix(where) +
                                       "USER_SOURCE: built without D-Bus support, using who");
                    }
                } else if (value != "who" && !value.empty()) {
                    warn(where, "USER_SOURCE value '" + shown_value(value) +
                                    "' is not 'who' or 'logind', using who");
                }
            },
            [](const Settings& from) {
                return std::string(from.user_source == UserSource::logind ? "logind" : "who");
            }};
}

}  // namespace

ConfigKey text_key(std::string_view name, std::string Settings::*member) {
    return {
        name,
        [member](Settings& to, std::string_view value, const ConfigLine&) { to.*member = value; },
        [member](const Settings& from) { return from.*member; }};
}

namespace {

// The switch of a check that this build may lack. One that this build cannot
// run stays off, and says so; what the build lacks is no mistake in the file,
// so --check-config does not count it.
ConfigKey check_switch_key(std::string_view name, bool Settings::*member, const char* unavailable) {
    ConfigKey key = enabled_key(name, member);
    if (unavailable == nullptr) {
        return key;
    }
    key.apply = [apply = key.apply, name, member, unavailable](Settings& to, std::string_view value,
                                                               const ConfigLine& where) {
        apply(to, value, where);
        if (to.*member) {
            to.*member = false;
            report_absence(line_prefix(where) + std::string(name) + ": " + unavailable +
                           ", using disabled");
        }
    };
    return key;
}

// A timeout of 0 is met by the first pass after every wake-up.
ConfigKey idle_timeout_key() {
    ConfigKey key = number_key("IDLE_TIMEOUT", &Settings::idle_timeout);
    const auto apply = key.apply;
    key.apply = [apply](Settings& to, std::string_view value, const ConfigLine& where) {
        apply(to, value, where);
        if (to.idle_timeout == 0 && is_plain_number(value)) {
            warn(where,
                 "IDLE_TIMEOUT=0: the machine sleeps again about a second after every "
                 "wake-up");
        }
    };
    return key;
}

// The keys in the order --check-config lists them.
std::vector<ConfigKey> all_keys() {
    return {
        {"ETH_INTERFACE",
         [](Settings& to, std::string_view value, const ConfigLine&) {
             to.interface_name = value == "all" ? std::string() : std::string(value);
         },
         [](const Settings& from) {
             return from.interface_name.empty() ? std::string("all") : from.interface_name;
         }},
        text_key("LOG_FILE", &Settings::log_filename),
        text_key("PID_FILE", &Settings::pid_filename),
        yes_no_key("DAEMONIZE", &Settings::daemonize),
        idle_timeout_key(),
        {"SLEEP_STATE", apply_sleep_state, written_sleep_state},
        enabled_key("USER_CHECKING", &Settings::user_check_enabled),
        enabled_key("CPU_CHECKING", &Settings::cpu_check_enabled),
        enabled_key("DISK_CHECKING", &Settings::disk_check_enabled),
        enabled_key("NET_CHECKING", &Settings::net_check_enabled),
        number_key("BUSY_CHECK_PERIOD", &Settings::busy_check_period),
        number_key("CPU_USAGE_THRESHOLD", &Settings::cpu_usage_threshold),
        number_key("DISK_USAGE_THRESHOLD", &Settings::disk_usage_threshold),
        number_key("NET_USAGE_THRESHOLD", &Settings::net_usage_threshold),
        enabled_key("IPV6_TRAFFIC", &Settings::ipv6_traffic_enabled),
        enabled_key("CONNECTION_CHECKING", &Settings::connection_check_enabled),
        check_switch_key("INHIBITOR_CHECKING", &Settings::inhibitor_check_enabled,
                         have_dbus_support ? nullptr : "built without D-Bus support"),
        yes_no_key("DRY_RUN", &Settings::dry_run),
        {"WAKE_AT", apply_wake_at, written_wake_at},
        text_key("METRICS_FILE", &Settings::metrics_filename),
        yes_no_key("VERBOSE_LOG", &Settings::verbose_logging_enabled),
        number_key("CONNECTION_IDLE_LIMIT", &Settings::connection_idle_limit),
        text_key("STATUS_FILE", &Settings::status_filename),
        text_key("HOLD_DIR", &Settings::hold_dir),
        number_key("HOLD_MAX_AGE", &Settings::hold_max_age),
        {"STAY_AWAKE", apply_stay_awake, written_stay_awake},
        user_source_key(),
        number_key("USER_IDLE_LIMIT", &Settings::user_idle_limit),
        yes_no_key("WAKEUP_HANDSHAKE", &Settings::wakeup_handshake_enabled),
        yes_no_key("WAKE_LOOP_GUARD", &Settings::wake_loop_guard_enabled),
        wake_on_lan_key(),
        yes_no_key("WAKE_FOR_TIMERS", &Settings::wake_for_timers),
        number_key("WAKE_MARGIN", &Settings::wake_margin),
        number_key("MIN_SLEEP", &Settings::min_sleep),
        sleep_method_key(),
    };
}

}  // namespace

// Built on the first call and kept for the rest of the run, so references to the entries stay
// valid.
const std::vector<ConfigKey>& config_keys() {
    static const std::vector<ConfigKey> keys = all_keys();
    return keys;
}

void apply_config_line(Settings& to, std::string_view line, const ConfigLine& where) {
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
            entry.apply(to, value, where);
            return;
        }
    }
    warn(where, "unknown key '" + shown_value(key) + "'");
}

void apply_config_text(Settings& to, std::string_view text, std::string_view file) {
    LineReader lines(text);
    std::string_view line;
    ConfigLine where{file, 0};
    while (lines.next(line)) {
        ++where.number;
        // A tail beyond the line limit is dropped rather than read as a line of
        // its own, where part of a value could turn into a key.
        apply_config_line(to, line.substr(0, max_config_line_length), where);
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

void process_config_file(Settings& to, const std::string& path) {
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
    apply_config_text(to, text, path);
}
