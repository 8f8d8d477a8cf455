// The peers of the important frames seen lately, for the status file.
#pragma once

#include <cstdint>
#include <vector>

#include "traffic/traffic_filter.h"

struct RecentPeer {
    IpAddress address;        // the frame's source
    uint16_t port = 0;        // its source port
    uint16_t local_port = 0;  // its destination port
    uint64_t frames = 0;      // important frames from it
    double last_seen = 0.0;   // wall clock at the last of them
};

inline constexpr std::size_t most_recent_peers = 16;
inline constexpr double recent_peer_seconds = 3600.0;

// Counts one important frame from `address`:`port` to `local_port`.
void note_peer(const IpAddress& address, uint16_t port, uint16_t local_port, double wall_time);

// The peers seen within the hour before `now`, most recent first, at most
// most_recent_peers of them.
std::vector<RecentPeer> recent_peers(double now);

// None seen. For tests.
void reset_recent_peers();
