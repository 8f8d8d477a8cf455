#include "config/settings.h"

#include <utility>

std::vector<std::string> supported_sleep_states;

int32_t last_idle_timer_reset_reason = REASON_PROGRAM_START;
std::map<int32_t, uint64_t> reset_counts;
bool is_big_endian;

namespace {

Settings in_force;

}  // namespace

const Settings& settings() {
    return in_force;
}

Settings& edit_settings() {
    return in_force;
}

void install_settings(Settings next) {
    in_force = std::move(next);
}

void reset_globals() {
    in_force = Settings{};
    supported_sleep_states.clear();
    last_idle_timer_reset_reason = REASON_PROGRAM_START;
    reset_counts.clear();
    is_big_endian = false;
}

std::string listed_ports() {
    std::string numbers;
    for (const uint16_t port : settings().ports) {
        if (!numbers.empty()) {
            numbers += ' ';
        }
        numbers += std::to_string(port);
    }
    return numbers;
}

std::string listed_names(const NameSet& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ' ';
        }
        text += name;
    }
    return text;
}
