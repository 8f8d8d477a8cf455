// One method call on the system bus, waited for in the daemon's one wait with
// a deadline for all of it, so that a bus or a service that hangs costs the
// main loop no more than that.
#pragma once

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>

#include <ctime>
#include <span>

// Sends `request` on `bus` and waits until its reply comes or `deadline` (on
// get_time's clock) passes. 0 with `reply` set (the caller unrefs it) for a
// method return; otherwise a negative errno: the error reply's, -ETIMEDOUT,
// or -EINTR when a signal is pending.
int bus_call_until(sd_bus* bus, sd_bus_message* request, const timespec& deadline,
                   sd_bus_message*& reply);

// Sends every one of `requests` on `bus` at once, so that one wait serves
// them all, and waits until each is answered or `deadline` passes. Returns 0
// when all were answered, each `results[i]` 0 with `replies[i]` set (the
// caller unrefs it) for a method return, or the negative errno of its error
// reply; otherwise a negative errno (-ETIMEDOUT, -EINTR when a signal is
// pending, a failure of the bus) and no replies.
int bus_calls_until(sd_bus* bus, std::span<sd_bus_message* const> requests,
                    const timespec& deadline, std::span<sd_bus_message*> replies,
                    std::span<int> results);
#endif
