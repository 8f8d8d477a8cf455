/*
 * Holds the endpoints in one in-memory list kept in order by note_peer, which puts the entry it
 * touches at the front. Age is judged only on reading: recent_peers copies out the entries young
 * enough, while older ones stay stored until newer peers push them out.
 */
#include "traffic/recent_peers.h"

#include <algorithm>
#include <cstring>

namespace {

std::vector<RecentPeer> peers;  // most recent first

bool same(const RecentPeer& peer, const IpAddress& address, uint16_t port, uint16_t local_port) {
    return peer.address.is_ipv6 == address.is_ipv6 &&
           memcmp(peer.address.bytes, address.bytes, sizeof address.bytes) == 0 &&
           peer.port == port && peer.local_port == local_port;
}

}  // namespace

void note_peer(const IpAddress& address, uint16_t port, uint16_t local_port, double wall_time) {
    RecentPeer entry{address, port, local_port, 0, wall_time};
    const auto found = std::find_if(peers.begin(), peers.end(), [&](const RecentPeer& peer) {
        return same(peer, address, port, local_port);
    });
    if (found != peers.end()) {
        // The count must be copied before the erase, which invalidates found. A peer already
        // listed is moved, not added, so a full list drops nobody for it.
        entry.frames = found->frames;
        peers.erase(found);
    } else if (peers.size() >= most_recent_peers) {
        peers.pop_back();  // the least recent makes room
    }
    ++entry.frames;
    peers.insert(peers.begin(), entry);
}

std::vector<RecentPeer> recent_peers(double now) {
    std::vector<RecentPeer> out;
    for (const RecentPeer& peer : peers) {
        if (now - peer.last_seen <= recent_peer_seconds) {
            out.push_back(peer);
        }
    }
    return out;
}

void reset_recent_peers() {
    peers.clear();
}
