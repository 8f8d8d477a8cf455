// What the stand-ins for logind and systemd share: owning a name on the bus
// that DBUS_SYSTEM_BUS_ADDRESS names and serving calls until killed.
#pragma once

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// Sends `reply` when building it went well (`r` not negative) and lets it go:
// a method handler's result, 1 for a call answered, else the error.
inline int send_reply(sd_bus_message* reply, int r) {
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Serves `handler` for the object at `path` (with `fallback`, for every
// object below it too) under the bus name `name`, and creates `ready_file`
// once the name is owned. Returns only on a failure, with the exit status.
inline int serve_on_system_bus(const char* program, const char* name, const char* path,
                               bool fallback, sd_bus_message_handler_t handler, void* userdata,
                               const char* ready_file) {
    const auto fail = [program](const char* what, int r) {
        fprintf(stderr, "%s: %s: %s\n", program, what, strerror(-r));
        return 1;
    };
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        return fail("sd_bus_open_system", r);
    }
    r = fallback ? sd_bus_add_fallback(bus, nullptr, path, handler, userdata)
                 : sd_bus_add_object(bus, nullptr, path, handler, userdata);
    if (r < 0) {
        return fail("sd_bus_add_object", r);
    }
    r = sd_bus_request_name(bus, name, 0);
    if (r < 0) {
        return fail("sd_bus_request_name", r);
    }
    std::ofstream(ready_file) << getpid() << "\n";
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return fail("sd_bus_process", r);
        }
        if (r == 0) {
            r = sd_bus_wait(bus, UINT64_MAX);
            if (r < 0 && r != -EINTR) {
                return fail("sd_bus_wait", r);
            }
        }
    }
}
