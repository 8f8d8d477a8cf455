// The configuration file text, checked against a model of how its lines set
// the settings and of the warnings they give.
#include <algorithm>
#include <cstdint>
#include <string>

#include "checks/inhibitor_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "fuzz.h"
#include "sleep/wake_alarm.h"

namespace {

struct SettingValues {
    std::string interface_name = ::edit_settings().interface_name,
                log_filename = ::edit_settings().log_filename,
                pid_filename = ::edit_settings().pid_filename,
                metrics_filename = ::edit_settings().metrics_filename;
    bool daemonize = ::edit_settings().daemonize, dry_run = ::edit_settings().dry_run,
         user_check_enabled = ::edit_settings().user_check_enabled,
         cpu_check_enabled = ::edit_settings().cpu_check_enabled,
         disk_check_enabled = ::edit_settings().disk_check_enabled,
         net_check_enabled = ::edit_settings().net_check_enabled,
         ipv6_traffic_enabled = ::edit_settings().ipv6_traffic_enabled,
         connection_check_enabled = ::edit_settings().connection_check_enabled,
         inhibitor_check_enabled = ::edit_settings().inhibitor_check_enabled;
    uint32_t idle_timeout = ::edit_settings().idle_timeout,
             busy_check_period = ::edit_settings().busy_check_period,
             cpu_usage_threshold = ::edit_settings().cpu_usage_threshold,
             disk_usage_threshold = ::edit_settings().disk_usage_threshold,
             net_usage_threshold = ::edit_settings().net_usage_threshold;
    int32_t sleep_state_inuse = ::edit_settings().sleep_state_inuse;
    std::vector<WakeTime> wake_times = ::edit_settings().wake_times;

    bool operator==(const SettingValues&) const = default;
};

std::string describe(const SettingValues& s) {
    return "interface '" + printable(s.interface_name) + "' log '" + printable(s.log_filename) +
           "' pid '" + printable(s.pid_filename) + "' metrics '" + printable(s.metrics_filename) +
           "' daemonize " + std::to_string(s.daemonize) + " dry run " + std::to_string(s.dry_run) +
           " checks " + std::to_string(s.user_check_enabled) + std::to_string(s.cpu_check_enabled) +
           std::to_string(s.disk_check_enabled) + std::to_string(s.net_check_enabled) +
           " timeout " + std::to_string(s.idle_timeout) + " period " +
           std::to_string(s.busy_check_period) + " thresholds " +
           std::to_string(s.cpu_usage_threshold) + "/" + std::to_string(s.disk_usage_threshold) +
           "/" + std::to_string(s.net_usage_threshold) + " state " +
           std::to_string(s.sleep_state_inuse) + " wake times " +
           std::to_string(s.wake_times.size());
}

// Passed to apply_config_text and also used to build the model's warnings; the two are compared as
// text, so both sides must use the same name.
const std::string file = "fuzz.conf";

// Values inside expected warnings need the daemon's own quoting, hence model_escaped; printable
// serves only the failure messages.
std::string shown(std::string_view value) {
    return model_escaped(value);
}

// True for empty text as well, which model_number relies on when nothing follows the digits.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), model_space);
}

// The number rules, told more briefly than in the config_number target. A
// value that is not plain digits with white space around them, or is above
// 4294967295, is warned about; a blank one leaves the setting and is not; a
// signed one leaves the setting and is.
void model_number(std::string_view key, std::string_view v, uint32_t& setting,
                  std::vector<std::string>& warnings, const std::string& at) {
    std::size_t i = 0;
    while (i < v.size() && model_space(v[i])) {
        ++i;
    }
    if (i == v.size()) {
        return;
    }
    const bool sign = v[i] == '+' || v[i] == '-';
    const std::size_t digits = i;
    uint64_t n = 0;
    for (; !sign && i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(v[i] - '0'), 1ull << 33);
    }
    if (!sign) {
        setting = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    }
    const bool plain = !sign && i > digits && blank(v.substr(i)) && n <= UINT32_MAX;
    if (!plain) {
        warnings.push_back(at + std::string(key) + " value '" + shown(v) +
                           "' is not a number, using " + std::to_string(setting));
    }
}

// A switch: `on` sets it, `off` and an empty value clear it quietly, anything
// else clears it with a warning.
void model_switch(std::string_view key, std::string_view value, bool& setting, const char* on,
                  const char* off, std::vector<std::string>& warnings, const std::string& at) {
    // The match is exact, so "yes " with a trailing space or "YES" switches the setting off and is
    // warned about.
    setting = value == on;
    if (!setting && value != off && !value.empty()) {
        warnings.push_back(at + std::string(key) + " value '" + shown(value) + "' is not '" + on +
                           "' or '" + off + "', using " + off);
    }
}

struct Model {
    SettingValues settings;
    std::vector<std::string> warnings;
    // Lines whose key the daemon knows and this model does not: their
    // warnings are not compared.
    std::vector<std::string> unmodelled;
};

// Asks the daemon's own key table, so a key added there but not yet modelled is told apart from an
// unknown one and does not fail the target.
bool known_to_daemon(std::string_view key) {
    for (const ConfigKey& entry : config_keys()) {
        if (entry.name == key) {
            return true;
        }
    }
    return false;
}

// Lines end at '\n' and are numbered from 1; a line is taken by its first 999
// characters, less one carriage return at its end; '#' first makes a comment;
// the key is everything before the first '=', which must not be the first
// character; nothing else is trimmed; a later line wins.
Model model(std::string_view text) {
    Model m;
    SettingValues& s = m.settings;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = line.substr(0, 999);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string at = file + ":" + std::to_string(number) + ": ";
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            if (!blank(line)) {
                m.warnings.push_back(at + "line has no '='");
            }
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "ETH_INTERFACE") {
            s.interface_name = value == "all" ? "" : std::string(value);
        } else if (key == "LOG_FILE") {
            s.log_filename = value;
        } else if (key == "PID_FILE") {
            s.pid_filename = value;
        } else if (key == "METRICS_FILE") {
            s.metrics_filename = value;
        } else if (key == "WAKE_AT") {
            // The list syntax has a target of its own (wake_times); here, that
            // a later line replaces the list and each bad word is warned about.
            s.wake_times.clear();
            std::vector<std::string> malformed;
            parse_wake_times(value, s.wake_times, malformed);
            for (const std::string& word : malformed) {
                m.warnings.push_back(at + "WAKE_AT time '" + shown(word) +
                                     "' is not HH:MM, ignored");
            }
        } else if (key == "DRY_RUN") {
            model_switch(key, value, s.dry_run, "yes", "no", m.warnings, at);
        } else if (key == "DAEMONIZE") {
            model_switch(key, value, s.daemonize, "yes", "no", m.warnings, at);
        } else if (key == "SLEEP_STATE") {
            const auto& words = supported_sleep_states;
            const auto found = std::find(words.begin(), words.end(), value);
            if (found != words.end()) {
                s.sleep_state_inuse = static_cast<int32_t>(found - words.begin());
            } else {
                m.warnings.push_back(at + "SLEEP_STATE '" + shown(value) +
                                     "' is not one of: freeze mem disk mem");
            }
        } else if (key == "USER_CHECKING") {
            model_switch(key, value, s.user_check_enabled, "enabled", "disabled", m.warnings, at);
        } else if (key == "CPU_CHECKING") {
            model_switch(key, value, s.cpu_check_enabled, "enabled", "disabled", m.warnings, at);
        } else if (key == "DISK_CHECKING") {
            model_switch(key, value, s.disk_check_enabled, "enabled", "disabled", m.warnings, at);
        } else if (key == "NET_CHECKING") {
            model_switch(key, value, s.net_check_enabled, "enabled", "disabled", m.warnings, at);
        } else if (key == "IPV6_TRAFFIC") {
            model_switch(key, value, s.ipv6_traffic_enabled, "enabled", "disabled", m.warnings, at);
        } else if (key == "CONNECTION_CHECKING") {
            model_switch(key, value, s.connection_check_enabled, "enabled", "disabled", m.warnings,
                         at);
        } else if (key == "INHIBITOR_CHECKING") {
            // Without D-Bus support the check cannot be switched on.
            model_switch(key, value, s.inhibitor_check_enabled, "enabled", "disabled", m.warnings,
                         at);
            if (s.inhibitor_check_enabled && !have_dbus_support) {
                s.inhibitor_check_enabled = false;
                m.warnings.push_back(at +
                                     "INHIBITOR_CHECKING: built without D-Bus support, using "
                                     "disabled");
            }
        } else if (key == "IDLE_TIMEOUT" || key == "BUSY_CHECK_PERIOD" ||
                   key == "CPU_USAGE_THRESHOLD" || key == "DISK_USAGE_THRESHOLD" ||
                   key == "NET_USAGE_THRESHOLD") {
            uint32_t& setting = key == "IDLE_TIMEOUT"           ? s.idle_timeout
                                : key == "BUSY_CHECK_PERIOD"    ? s.busy_check_period
                                : key == "CPU_USAGE_THRESHOLD"  ? s.cpu_usage_threshold
                                : key == "DISK_USAGE_THRESHOLD" ? s.disk_usage_threshold
                                                                : s.net_usage_threshold;
            model_number(key, value, setting, m.warnings, at);
            const std::size_t first = value.find_first_not_of(" \t\n\v\f\r");
            if (key == "IDLE_TIMEOUT" && setting == 0 && first != std::string_view::npos &&
                value[first] == '0' &&
                (m.warnings.empty() || m.warnings.back().rfind(at, 0) != 0)) {
                m.warnings.push_back(at +
                                     "IDLE_TIMEOUT=0: the machine sleeps again about a second "
                                     "after every wake-up");
            }
        } else if (known_to_daemon(key)) {
            m.unmodelled.push_back(at);
        } else {
            m.warnings.push_back(at + "unknown key '" + shown(key) + "'");
        }
    }
    return m;
}

// A text shorter than a prefix does not match it, and with no prefixes the result is false, so no
// warning is then dropped.
bool starts_with_any(const std::string& text, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    // "mem" twice: the first match wins.
    supported_sleep_states = {"freeze", "mem", "disk", "mem"};
    const std::string_view text = as_text(data, size);
    const Model want = model(text);
    apply_config_text(edit_settings(), text, file);
    const SettingValues got;
    FUZZ_CHECK(got == want.settings,
               "settings " + describe(got) + ", the model " + describe(want.settings));
    std::vector<std::string> warnings = fuzz_warnings();
    std::erase_if(warnings,
                  [&](const std::string& w) { return starts_with_any(w, want.unmodelled); });
    fuzz_check_warnings(warnings, want.warnings);
    return 0;
}
