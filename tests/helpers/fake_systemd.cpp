// Test helper for the end-to-end cases: a stand-in for systemd's manager on a
// private bus that the case started itself.
//
//   fake_systemd LIST_FILE READY_FILE
//       connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names, owns
//       org.freedesktop.systemd1 and answers
//       org.freedesktop.systemd1.Manager.ListUnitsByPatterns from LIST_FILE,
//       read afresh for every call: one timer a line, "NAME|ELAPSE" with the
//       next elapse in seconds since the epoch (the unit is active). Each
//       timer's object answers org.freedesktop.DBus.Properties.Get of
//       org.freedesktop.systemd1.Timer NextElapseUSecRealtime. Creates
//       READY_FILE once it owns the name, then serves until killed, printing
//       one line, the method's name, for every call it answers.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_bus_service.h"

namespace {

struct Timer {
    std::string name;
    uint64_t elapse_usec = 0;
    std::string path;
};

std::vector<Timer> read_timers(const char* file) {
    std::vector<Timer> timers;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            continue;
        }
        Timer timer;
        timer.name = line.substr(0, bar);
        timer.elapse_usec = std::stoull(line.substr(bar + 1)) * 1000000u;
        char* path = nullptr;
        if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", timer.name.c_str(), &path) < 0) {
            continue;
        }
        timer.path = path;
        free(path);
        timers.push_back(timer);
    }
    return timers;
}

int list_units(sd_bus_message* call, const std::vector<Timer>& timers) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    }
    for (const Timer& timer : timers) {
        if (r >= 0) {
            r = sd_bus_message_append(reply, "(ssssssouso)", timer.name.c_str(), "a timer",
                                      "loaded", "active", "waiting", "", timer.path.c_str(), 0u, "",
                                      "/");
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    return send_reply(reply, r);
}

int get_property(sd_bus_message* call, const std::vector<Timer>& timers) {
    const char* path = sd_bus_message_get_path(call);
    for (const Timer& timer : timers) {
        if (timer.path == path) {
            sd_bus_message* reply = nullptr;
            int r = sd_bus_message_new_method_return(call, &reply);
            if (r >= 0) {
                r = sd_bus_message_append(reply, "v", "t", timer.elapse_usec);
            }
            return send_reply(reply, r);
        }
    }
    return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownObject",
                                      "no such unit");
}

int handle(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const std::vector<Timer> timers = read_timers(static_cast<const char*>(userdata));
    if (sd_bus_message_is_method_call(call, "org.freedesktop.systemd1.Manager",
                                      "ListUnitsByPatterns")) {
        printf("ListUnitsByPatterns\n");
        fflush(stdout);
        return list_units(call, timers);
    }
    if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
        printf("Get\n");
        fflush(stdout);
        return get_property(call, timers);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fake_systemd LIST_FILE READY_FILE\n");
        return 2;
    }
    return serve_on_system_bus("fake_systemd", "org.freedesktop.systemd1",
                               "/org/freedesktop/systemd1", true, handle, argv[1], argv[2]);
}
