// The configuration file text, checked against a model of how its lines set
// the settings.
#include <algorithm>
#include <cstdint>
#include <string>

#include "config_file.h"
#include "fuzz.h"
#include "globals.h"

namespace {

struct Settings {
    std::string interface_name = ::interface_name, log_filename = ::log_filename,
                pid_filename = ::pid_filename;
    bool daemonize = ::daemonize, user_check_enabled = ::user_check_enabled,
         cpu_check_enabled = ::cpu_check_enabled, disk_check_enabled = ::disk_check_enabled,
         net_check_enabled = ::net_check_enabled;
    uint32_t idle_timeout = ::idle_timeout, busy_check_period = ::busy_check_period,
             cpu_usage_threshold = ::cpu_usage_threshold,
             disk_usage_threshold = ::disk_usage_threshold,
             net_usage_threshold = ::net_usage_threshold;
    int32_t sleep_state_inuse = ::sleep_state_inuse;

    bool operator==(const Settings&) const = default;
};

std::string describe(const Settings& s) {
    return "interface '" + printable(s.interface_name) + "' log '" + printable(s.log_filename) +
           "' pid '" + printable(s.pid_filename) + "' daemonize " + std::to_string(s.daemonize) +
           " checks " + std::to_string(s.user_check_enabled) + std::to_string(s.cpu_check_enabled) +
           std::to_string(s.disk_check_enabled) + std::to_string(s.net_check_enabled) +
           " timeout " + std::to_string(s.idle_timeout) + " period " +
           std::to_string(s.busy_check_period) + " thresholds " +
           std::to_string(s.cpu_usage_threshold) + "/" + std::to_string(s.disk_usage_threshold) +
           "/" + std::to_string(s.net_usage_threshold) + " state " +
           std::to_string(s.sleep_state_inuse);
}

// The number rules, told more briefly than in the config_number target: only
// whether the value is set, and to what, matters here.
void model_number(std::string_view v, uint32_t& setting) {
    std::size_t i = 0;
    while (i < v.size() && model_space(v[i])) {
        ++i;
    }
    if (i == v.size()) {
        return;
    }
    const bool negative = v[i] == '-';
    if (v[i] == '+' || v[i] == '-') {
        ++i;
    }
    uint64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(v[i] - '0'), 1ull << 33);
    }
    setting = n > UINT32_MAX ? UINT32_MAX
              : negative     ? 0u - static_cast<uint32_t>(n)
                             : static_cast<uint32_t>(n);
}

// Lines end at '\n'; a line is taken by its first 999 characters; '#' first
// makes a comment; the key is everything before the first '=', which must not
// be the first character; nothing is trimmed; a later line wins.
Settings model(std::string_view text) {
    Settings s;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = line.substr(0, 999);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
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
        } else if (key == "DAEMONIZE") {
            s.daemonize = value == "yes";
        } else if (key == "SLEEP_STATE") {
            for (std::size_t i = 0; i < supported_sleep_states.size(); ++i) {
                if (supported_sleep_states[i] == value) {
                    s.sleep_state_inuse = static_cast<int32_t>(i);
                    break;
                }
            }
        } else if (key == "USER_CHECKING") {
            s.user_check_enabled = value == "enabled";
        } else if (key == "CPU_CHECKING") {
            s.cpu_check_enabled = value == "enabled";
        } else if (key == "DISK_CHECKING") {
            s.disk_check_enabled = value == "enabled";
        } else if (key == "NET_CHECKING") {
            s.net_check_enabled = value == "enabled";
        } else if (key == "IDLE_TIMEOUT") {
            model_number(value, s.idle_timeout);
        } else if (key == "BUSY_CHECK_PERIOD") {
            model_number(value, s.busy_check_period);
        } else if (key == "CPU_USAGE_THRESHOLD") {
            model_number(value, s.cpu_usage_threshold);
        } else if (key == "DISK_USAGE_THRESHOLD") {
            model_number(value, s.disk_usage_threshold);
        } else if (key == "NET_USAGE_THRESHOLD") {
            model_number(value, s.net_usage_threshold);
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    // "mem" twice: the first match wins.
    supported_sleep_states = {"freeze", "mem", "disk", "mem"};
    const std::string_view text = as_text(data, size);
    const Settings want = model(text);
    apply_config_text(text);
    const Settings got;
    fuzz_check(got == want, "settings " + describe(got) + ", the model " + describe(want));
    return 0;
}
