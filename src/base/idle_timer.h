// The idle timer: when it was last restarted, what restarted it and with
// which details, and how often each reason has restarted it since the start.
// Every kind of activity restarts it the same way; the status line, the
// status file, the metrics and the log read it.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/ip_address.h"

// What restarted the idle timer.
enum ResetReason : int32_t {
    REASON_IMPORTANT_TRAFFIC = 0,
    REASON_NET_BANDWIDTH = 1,
    REASON_DISK_BANDWIDTH = 2,
    REASON_CPU_USAGE = 3,
    REASON_USER_LOGGED_ON = 4,
    REASON_IDLE_TIMER_EXPIRATION = 5,
    REASON_PROGRAM_START = 6,
    REASON_OPEN_CONNECTION = 7,
    REASON_SLEEP_INHIBITED = 8,
    REASON_HOLD = 9,
    REASON_STAY_AWAKE = 10,
    REASON_SLEEP_REFUSED = 11,
    REASON_SYSTEMD_JOB = 12,
};

// The last important frame: its source address and port and its destination
// port. The traffic filter fills it in as it judges a frame.
struct FrameDetails {
    IpAddress src_ip;
    unsigned short src_port = 0;
    unsigned short dst_port = 0;
};

struct IdleTimer {
    timespec since{};                       // when it was last restarted, on the daemon's clock
    int32_t reason = REASON_PROGRAM_START;  // a ResetReason
    FrameDetails frame;                     // the last important frame
    // What the text of a reason that no check gives shows of it: why a sleep
    // was refused, the systemd job that keeps the machine awake. The checks
    // keep their own details.
    std::string details;
    std::map<int32_t, uint64_t> counts;  // restarts by reason; only the reasons that happened

    // The timer read as the time it was last restarted.
    operator const timespec&() const { return since; }  // NOLINT: a timer reads as its start

    // How often `code` has restarted the timer, without making a count for it.
    uint64_t count(int32_t code) const {
        const auto found = counts.find(code);
        return found == counts.end() ? 0 : found->second;
    }
};

// Restarts the idle timer now, for `reason` with `details`, and counts the
// restart.
inline void reset_idle_timer(IdleTimer& timer, ResetReason reason, std::string details = {}) {
    timer.since = get_time();
    timer.reason = reason;
    timer.details = std::move(details);
    ++timer.counts[reason];
}
