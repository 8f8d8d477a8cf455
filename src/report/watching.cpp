#include "report/watching.h"

#include <utility>
#include <vector>

#include "base/warnings.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_alarm.h"
#include "sleep/wake_on_lan.h"

namespace {

std::string traffic(bool traffic_watched) {
    std::string text;
    if (settings().ports.empty()) {
        text = "no ports";
    } else {
        text = "ports " + listed_ports();
    }
    if (!traffic_watched) {
        return text + " (no packet socket: traffic not watched)";
    }
    return text + " on " +
           (settings().interface_name.empty() ? "all interfaces"
                                              : shown_value(settings().interface_name));
}

std::string sleep_state() {
    if (!sleep_state_chosen()) {
        return "none";
    }
    return supported_sleep_states[static_cast<std::size_t>(settings().sleep_state_inuse)];
}

// The parts of the checks that watch and are shown at `place`, in the
// registry's order.
void add_checks(std::vector<std::string>& parts, WatchPlace place) {
    for (const Check* check : check_registry().all()) {
        if (check->watches() && check->watch_place() == place) {
            parts.push_back(check->watching());
        }
    }
}

}  // namespace

std::string watching_line(bool traffic_watched) {
    std::vector<std::string> parts = {traffic(traffic_watched)};
    if (settings().ipv6_traffic_enabled) {
        parts.push_back("IPv6 traffic");
    }
    add_checks(parts, WatchPlace::with_checks);
    parts.push_back("check period " + std::to_string(settings().busy_check_period) + " s");
    parts.push_back("idle timeout " + std::to_string(settings().idle_timeout) + " min");
    parts.push_back("sleep state " + sleep_state());
    if (!settings().wake_times.empty()) {
        parts.push_back("wake at " + wake_times_text(settings().wake_times));
    }
    add_checks(parts, WatchPlace::after_wake_times);
    if (settings().wake_on_lan != WakeOnLanMode::off) {
        parts.push_back(wake_on_lan_found_text());
    }
    if (settings().sleep_method == SleepMethod::logind) {
        parts.push_back("sleep through logind");
    }
    if (settings().wake_for_timers) {
        parts.push_back("wake for systemd timers " + std::to_string(settings().wake_margin) +
                        " s early, sleeping at least " + std::to_string(settings().min_sleep) +
                        " min");
    }
    if (settings().wakeup_handshake_enabled) {
        parts.push_back("wake-up handshake");
    }
    if (settings().wake_loop_guard_enabled) {
        parts.push_back("wake-loop guard");
    }
    if (settings().dry_run) {
        parts.push_back("dry run");
    }

    std::string line = "Watching ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            line += "; ";
        }
        line += parts[i];
    }
    return line;
}
