// The network bandwidth monitor: bytes per second received or sent on a listed interface.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "checks/check.h"

// The last sample of one watched interface.
struct Interface {
    uint64_t last_rx_bytes = 0;  // received-bytes counter at the last sample
    uint64_t last_tx_bytes = 0;  // transmitted-bytes counter at the last sample
    bool has_sample = false;     // a sample has been stored
    timespec sampled_at{};       // when, on the daemon's clock
};

// The samples of the watched interfaces, by name; an interface without an
// entry has none yet.
std::map<std::string, Interface, std::less<>>& interface_samples();

// Reads /proc/net/dev and tells whether any listed interface received or sent
// more than net_usage_threshold bytes per second since its previous sample
// (over rate_seconds: the whole seconds, at least busy_check_period).
bool net_is_busy();

// The same verdict on the text of /proc/net/dev, updating interface_samples.
bool net_is_busy_text(std::string_view text);

// Forgets every interface's sample: after a sleep or a gap in the clock, the
// next call only stores one again.
void restart_net_samples();

// The network bandwidth check: net_is_busy.
class NetCheck : public Check {
  public:
    std::map<std::string, Interface, std::less<>> samples;  // the last sample of each watched one
    ResetReason reason() const override { return REASON_NET_BANDWIDTH; }
    const char* label() const override { return "net_bandwidth"; }
    const char* name() const override { return "net"; }
    SampledCheck switch_key() const override;
    bool enabled() const override;
    std::string watching() const override;
    std::string reason_text() const override {
        return "network interface bandwidth threshold exceeded";
    }
    const uint32_t* threshold() const override;
    const char* unit() const override { return "bytes/s"; }
    Verdict round() override;
    void restart_samples() override { restart_net_samples(); }
    void reset() override;
};
