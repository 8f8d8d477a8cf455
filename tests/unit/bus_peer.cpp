#include "bus_peer.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "base/system_bus.h"

namespace {

struct Peer {
    int fd = -1;
    unsigned calls = 0;
    // Set by the handler inside sd_bus_process and read by run_peer's loop, both on the peer's own
    // thread.
    bool hang_up = false;
    std::thread thread;
};

BusPeerHandler handler;
std::function<void()> quiet_handler;
std::vector<std::unique_ptr<Peer>> peers;
int opens = 0;

int serve(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Peer& peer = *static_cast<Peer*>(userdata);
    return handler(m, ++peer.calls, peer.hang_up);
}

void run_peer(Peer* peer) {
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, peer->fd, peer->fd) < 0 ||
        sd_id128_randomize(&id) < 0 || sd_bus_set_server(bus, 1, id) < 0 ||
        sd_bus_add_fallback(bus, nullptr, "/", serve, peer) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    while (!peer->hang_up) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            break;  // the daemon's side closed
        }
        if (r == 0) {
            const int waited = sd_bus_wait(bus, quiet_handler ? 20 * 1000 : 100 * 1000);
            if (waited < 0) {
                break;
            }
            if (waited == 0 && quiet_handler) {
                quiet_handler();
            }
        }
    }
    sd_bus_flush_close_unref(bus);
}

int open_peer(sd_bus** out) {
    // Counted before the error check, so a refused open counts too.
    ++opens;
    if (bus_peer_open_error != 0) {
        return -bus_peer_open_error;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return -errno;
    }
    // Held by pointer so that its address, which the thread keeps, stays the same when the vector
    // grows.
    auto peer = std::make_unique<Peer>();
    peer->fd = pair[1];
    peer->thread = std::thread(run_peer, peer.get());
    peers.push_back(std::move(peer));
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) {
        r = sd_bus_set_fd(bus, pair[0], pair[0]);
    }
    if (r >= 0) {
        r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *out = bus;
    return 0;
}

}  // namespace

int bus_peer_open_error = 0;

void serve_bus_peers(BusPeerHandler answer, std::function<void()> on_quiet) {
    handler = std::move(answer);
    quiet_handler = std::move(on_quiet);
    opens = 0;
    bus_peer_open_error = 0;
    system_bus_opener = open_peer;
}

int bus_peer_opens() {
    return opens;
}

void join_last_bus_peer() {
    if (!peers.empty() && peers.back()->thread.joinable()) {
        peers.back()->thread.join();
    }
}

void stop_bus_peers() {
    reset_system_bus();  // the peers see their connection close and end
    for (auto& peer : peers) {
        if (peer->thread.joinable()) {
            peer->thread.join();
        }
    }
    peers.clear();
}

#endif
