#include "config/settings.h"

#include <utility>

std::vector<std::string> supported_sleep_states;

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
