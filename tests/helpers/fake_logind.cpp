// Test helper for the end-to-end cases: a stand-in for systemd-logind on a
// private bus that the case started itself.
//
//   fake_logind LIST_FILE READY_FILE
//       connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names, owns
//       org.freedesktop.login1 and answers
//       org.freedesktop.login1.Manager.ListInhibitors on /org/freedesktop/login1
//       from LIST_FILE, read afresh for every call: one inhibitor a line,
//       "WHAT|WHO|WHY|MODE". A first line "!wrong-type" answers with an array of
//       strings in place of a(ssssuu); "!silent" answers nothing at all.
//       Creates READY_FILE once it owns the name, then serves until killed,
//       printing one line "ListInhibitors" for every call it answers.
//
//       Suspend, Hibernate, HybridSleep and SuspendThenHibernate print a line
//       with the method and its interactive flag ("Suspend interactive=false"),
//       reply, and emit PrepareForSleep(true) and then PrepareForSleep(false),
//       as logind does around a sleep; a line "!refuse-sleep" in LIST_FILE
//       makes them answer with org.freedesktop.DBus.Error.AccessDenied.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_bus_service.h"

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) {
            return fields;
        }
        start = bar + 1;
    }
}

// Every call to the object comes here; a plain handler, not a vtable, so that
// a reply of the wrong type is sent as it is.
bool listed(const char* file, const std::string& wanted) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

int emit_prepare_for_sleep(sd_bus* bus, bool going) {
    return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", "b", going ? 1 : 0);
}

int sleep_request(sd_bus_message* call, const char* method, const char* file) {
    int interactive = 1;
    int r = sd_bus_message_read(call, "b", &interactive);
    if (r < 0) {
        return r;
    }
    printf("%s interactive=%s\n", method, interactive ? "true" : "false");
    fflush(stdout);
    if (listed(file, "!refuse-sleep")) {
        return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.AccessDenied",
                                          "sleeping is not allowed");
    }
    r = sd_bus_reply_method_return(call, nullptr);
    sd_bus* bus = sd_bus_message_get_bus(call);
    if (r >= 0) {
        r = emit_prepare_for_sleep(bus, true);
    }
    if (r >= 0) {
        r = emit_prepare_for_sleep(bus, false);
    }
    return r < 0 ? r : 1;
}

int list_inhibitors(sd_bus_message* call, void* userdata, sd_bus_error*) {
    for (const char* method : {"Suspend", "Hibernate", "HybridSleep", "SuspendThenHibernate"}) {
        if (sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", method)) {
            return sleep_request(call, method, static_cast<const char*>(userdata));
        }
    }
    if (!sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "ListInhibitors")) {
        return 0;
    }
    printf("ListInhibitors\n");  // one line a call, for the case to count
    fflush(stdout);
    std::ifstream in(static_cast<const char*>(userdata));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    if (!lines.empty() && lines[0] == "!silent") {
        return 1;  // no reply: the caller's time limit must end the call
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) {
        return r;
    }
    if (!lines.empty() && lines[0] == "!wrong-type") {
        r = sd_bus_message_append(reply, "as", 2, "sleep", "block");
    } else {
        r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
        for (const std::string& line : lines) {
            std::vector<std::string> f = split(line);
            f.resize(4);
            if (r >= 0) {
                r = sd_bus_message_append(reply, "(ssssuu)", f[0].c_str(), f[1].c_str(),
                                          f[2].c_str(), f[3].c_str(), 0u,
                                          static_cast<uint32_t>(getpid()));
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fake_logind LIST_FILE READY_FILE\n");
        return 2;
    }
    return serve_on_system_bus("fake_logind", "org.freedesktop.login1", "/org/freedesktop/login1",
                               false, list_inhibitors, argv[1], argv[2]);
}
