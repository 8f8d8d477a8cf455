// A stand-in for the system bus in unit tests: each connection that the
// daemon's system-bus seam opens goes, over a socket pair, to a peer served in
// a thread of its own, which answers every call with a handler the test gives.
#pragma once

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <systemd/sd-bus.h>

#include <functional>

// Answers one call: a reply sent (or none, for a peer that stays silent) and
// 1, as an sd-bus handler does. `calls` counts the calls of this connection,
// this one included; `hang_up` set to true closes it after this call.
using BusPeerHandler = std::function<int(sd_bus_message* call, unsigned calls, bool& hang_up)>;

// Points system_bus_opener at new peers that answer with `handler`; an
// `open_error` other than 0 makes each open fail with it instead. With
// `on_quiet`, a peer calls it on its thread whenever nothing has come for
// 20 ms, so that one that holds its replies can send them then.
void serve_bus_peers(BusPeerHandler handler, std::function<void()> on_quiet = {});
extern int bus_peer_open_error;

// How many connections were opened since serve_bus_peers.
int bus_peer_opens();

// Waits until the last peer has hung up by itself.
void join_last_bus_peer();

// Drops the daemon's connection and ends every peer.
void stop_bus_peers();

#endif
