// The network bandwidth monitor: bytes per second received or sent on a listed interface.
#pragma once

#include <ctime>
#include <string_view>

#include "checks/check.h"

// Reads /proc/net/dev and tells whether any listed interface received or sent
// more than net_usage_threshold bytes per second since its previous sample
// (over rate_seconds: the whole seconds, at least busy_check_period).
bool net_is_busy();

// The same verdict on the text of /proc/net/dev, updating the samples in `interfaces`.
bool net_is_busy_text(std::string_view text);

// Forgets every interface's sample: after a sleep or a gap in the clock, the
// next call only stores one again.
void restart_net_samples();

// The network bandwidth check: net_is_busy.
class NetCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_NET_BANDWIDTH; }
    const char* label() const override { return "net_bandwidth"; }
    const char* name() const override { return "net"; }
    SampledCheck switchKey() const override;
    bool enabled() const override;
    std::string watching() const override;
    std::string reasonText() const override {
        return "network interface bandwidth threshold exceeded";
    }
    const uint32_t* threshold() const override;
    const char* unit() const override { return "bytes/s"; }
    Verdict round() override;
    void restartSamples() override { restart_net_samples(); }
    // The samples are the lists', which the settings reset.
    void reset() override {}
};
