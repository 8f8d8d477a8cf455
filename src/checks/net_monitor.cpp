#include "checks/net_monitor.h"

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "config/settings.h"

namespace {

bool rate_exceeds_threshold(uint64_t count, uint64_t last_count, double seconds) {
    const double rate = static_cast<double>(count - last_count) / seconds;
    return rate > static_cast<double>(settings().net_usage_threshold);
}

}  // namespace

// Inter-|   Receive                                                |  Transmit
//  face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets ...
//   eth0: 1296578    9870    0    0    0     0          0         0   782610    6042 ...
bool net_is_busy_text(std::string_view text) {
    const timespec now = get_time();
    LineReader lines(text);
    std::string_view line;
    lines.next(line);
    lines.next(line);
    bool busy = false;
    while (lines.next(line)) {
        WordReader words(line);
        std::string_view word;
        if (!words.next(word)) {
            continue;
        }
        // The first word is the name and its colon; the last character goes
        // whatever it is, so "eth0:123" run together matches no name.
        const std::string_view name = word.substr(0, word.size() - 1);
        if (!settings().interfaces.contains(name)) {
            continue;
        }
        std::string_view rest = words.remaining();
        uint64_t counters[9];
        int count = 0;
        while (count < 9 && scan_unsigned(rest, counters[count])) {
            ++count;
        }
        if (count < 9) {
            continue;
        }
        const auto [entry, added] = interface_samples().try_emplace(std::string(name));
        Interface& interface = entry->second;
        const uint64_t rx = counters[0];
        const uint64_t tx = counters[8];
        // A counter that went down was reset (the interface was made again or
        // its driver reloaded): this sample starts afresh and gives no verdict.
        const bool reset = rx < interface.last_rx_bytes || tx < interface.last_tx_bytes;
        const double seconds = rate_seconds(now, interface.sampled_at,
                                            static_cast<double>(settings().busy_check_period));
        if (interface.has_sample && !reset &&
            (rate_exceeds_threshold(rx, interface.last_rx_bytes, seconds) ||
             rate_exceeds_threshold(tx, interface.last_tx_bytes, seconds))) {
            busy = true;
            check_culprit("net", entry->first);
        }
        if (interface.has_sample && !reset) {
            const uint64_t most =
                std::max(rx - interface.last_rx_bytes, tx - interface.last_tx_bytes);
            check_value(
                "net", entry->first,
                static_cast<double>(most) / static_cast<double>(settings().busy_check_period));
        }
        interface.last_rx_bytes = rx;
        interface.last_tx_bytes = tx;
        interface.has_sample = true;
        interface.sampled_at = now;
    }
    return busy;
}

bool net_is_busy() {
    std::string text;
    if (const ReadResult read = read_file(system_paths.net_dev, text); !read.ok()) {
        check_failed("net", "Cannot read " + system_paths.net_dev + ": " + read.error);
        return false;
    }
    return net_is_busy_text(text);
}

SampledCheck NetCheck::switch_key() const {
    return {.enabled = &Settings::net_check_enabled, .key = "NET_CHECKING"};
}

bool NetCheck::enabled() const {
    return settings().net_check_enabled;
}

std::string NetCheck::watching() const {
    const std::string list = settings().interfaces.empty()
                                 ? std::string("no interfaces")
                                 : shown_value(listed_names(settings().interfaces));
    return "network check above " + std::to_string(settings().net_usage_threshold) +
           " bytes/s on " + list;
}

const uint32_t* NetCheck::threshold() const {
    return &settings().net_usage_threshold;
}

Verdict NetCheck::round() {
    return net_is_busy() ? Verdict::busy : Verdict::idle;
}

void restart_net_samples() {
    interface_samples().clear();
}

void NetCheck::reset() {
    interface_samples().clear();
}
