// One method call on the system bus, waited for in the daemon's one wait with
// a deadline for all of it, so that a bus or a service that hangs costs the
// main loop no more than that.
#pragma once

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>

#include <ctime>

// Sends `request` on `bus` and waits until its reply comes or `deadline` (on
// get_time's clock) passes. 0 with `reply` set (the caller unrefs it) for a
// method return; otherwise a negative errno: the error reply's, -ETIMEDOUT,
// or -EINTR when a signal is pending.
int bus_call_until(sd_bus* bus, sd_bus_message* request, const timespec& deadline,
                   sd_bus_message*& reply);
#endif
