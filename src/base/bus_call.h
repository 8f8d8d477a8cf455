// One method call on the system bus, waited for in the daemon's one wait with
// a deadline for all of it, so that a bus or a service that hangs costs the
// main loop no more than that.
#pragma once

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

// Sends `request` on `bus` and waits until its reply comes or `deadline` (on
// get_time's clock) passes. 0 with `reply` set (the caller unrefs it) for a
// method return; otherwise a negative errno: the error reply's, -ETIMEDOUT,
// or -EINTR when a signal is pending.
int bus_call_until(sd_bus* bus, sd_bus_message* request, const timespec& deadline,
                   sd_bus_message*& reply);

// How many calls of one batch may wait for their replies at once. The bus
// refuses a connection more than 128 pending replies (dbus-daemon's
// max_replies_per_connection) with LimitsExceeded, which sd-bus reads as
// ENOBUFS; the daemon's other questions keep within the rest.
inline constexpr std::size_t bus_calls_in_flight = 64;

// Calls sent on a connection and waited for later: what came back for each,
// and the requests not sent yet. Moving it keeps the records where the
// connection's callbacks write.
struct BusCallsSent {
    struct Pending {
        bool answered = false;
        sd_bus_message* reply = nullptr;
    };
    std::vector<Pending> pending;
    std::vector<sd_bus_slot*> slots;
    std::vector<sd_bus_message*> requests;     // each referenced until it is sent
    std::size_t sent = 0;                      // how many of them have gone out
    std::size_t window = bus_calls_in_flight;  // how many may wait for replies at once
    uint64_t timeout_usec = 0;
};

// Sends `requests` on `bus`, each with a timeout of `timeout_usec`, without
// waiting for any reply: the first `max_in_flight` of them (1 or more, never
// more than bus_calls_in_flight) now, the rest as replies come while
// bus_wait_calls waits. A negative errno when one could not be sent; `sent`
// then holds nothing.
int bus_send_calls(sd_bus* bus, std::span<sd_bus_message* const> requests, uint64_t timeout_usec,
                   BusCallsSent& sent, std::size_t max_in_flight = bus_calls_in_flight);

// Waits until every call of `sent` is answered or `deadline` passes, and
// empties `sent`; replies that came in meanwhile are taken without a wait.
// The outcome as for bus_calls_until.
int bus_wait_calls(sd_bus* bus, BusCallsSent& sent, const timespec& deadline,
                   std::span<sd_bus_message*> replies, std::span<int> results);

// Forgets the calls of `sent`: a reply that still comes is dropped.
void bus_drop_calls(BusCallsSent& sent);

// Sends `requests` on `bus` as bus_send_calls does, so that one wait serves
// them all, and waits until each is answered or `deadline` passes. Returns 0
// when all were answered, each `results[i]` 0 with `replies[i]` set (the
// caller unrefs it) for a method return, or the negative errno of its error
// reply; otherwise a negative errno (-ETIMEDOUT, -EINTR when a signal is
// pending, a failure of the bus) and no replies.
int bus_calls_until(sd_bus* bus, std::span<sd_bus_message* const> requests,
                    const timespec& deadline, std::span<sd_bus_message*> replies,
                    std::span<int> results);

// As bus_calls_until, but with at most `max_in_flight` (1 or more, and never
// more than bus_calls_in_flight) of the calls sent and not yet answered at
// any time: the next one goes out as soon as an answer comes in. A bus daemon lets a connection
// wait for a limited number of replies (dbus-daemon: 128), and a service answers a long list no
// sooner for having it all at once.
int bus_calls_paced_until(sd_bus* bus, std::span<sd_bus_message* const> requests,
                          std::size_t max_in_flight, const timespec& deadline,
                          std::span<sd_bus_message*> replies, std::span<int> results);
#endif
