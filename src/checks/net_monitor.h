// The network bandwidth monitor: bytes per second received or sent on a listed interface.
#pragma once

#include <ctime>
#include <string_view>

// Reads /proc/net/dev and tells whether any listed interface received or sent
// more than net_usage_threshold bytes per second since its previous sample
// (over rate_seconds: the whole seconds, at least busy_check_period).
bool net_is_busy();

// The same verdict on the text of /proc/net/dev, updating the samples in `interfaces`.
bool net_is_busy_text(std::string_view text);

// Forgets every interface's sample: after a sleep or a gap in the clock, the
// next call only stores one again.
void restart_net_samples();

// Runs net_is_busy; when busy, restarts the idle timer with REASON_NET_BANDWIDTH.
void do_net_check(timespec& idle_since);
