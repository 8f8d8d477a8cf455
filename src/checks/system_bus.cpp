#include "checks/system_bus.h"

#include <cerrno>

#include "base/clock.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace {

#ifdef IDLEWARDEN_HAVE_SD_BUS

int open_default(sd_bus** bus) {
    return sd_bus_open_system(bus);
}

sd_bus* connection = nullptr;

void drop_connection() {
    if (connection != nullptr) {
        sd_bus_close(connection);
        sd_bus_unref(connection);
        connection = nullptr;
    }
}

// The kept connection, or a new one. What came in on a kept connection since
// the last question (the bus's own signals, its hang-up) is read first: one
// that the bus closed meanwhile is opened anew without a word, since nothing
// failed that the daemon asked.
int ready_connection() {
    if (connection != nullptr) {
        int r;
        while ((r = sd_bus_process(connection, nullptr)) > 0) {
        }
        if (r >= 0 && sd_bus_is_open(connection) > 0) {
            return 0;
        }
        drop_connection();
    }
    sd_bus* bus = nullptr;
    const int r = system_bus_opener(&bus);
    if (r < 0) {
        if (bus != nullptr) {
            sd_bus_unref(bus);
        }
        return r;
    }
    connection = bus;
    return 0;
}

// What the reply handler leaves for the caller.
struct Call {
    const BusRead* read = nullptr;
    bool answered = false;
    int result = 0;
};

int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    Call& call = *static_cast<Call*>(userdata);
    call.answered = true;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const int error = sd_bus_message_get_errno(reply);
        call.result = -(error > 0 ? error : EIO);
    } else {
        const int r = (*call.read)(reply);
        call.result = r < 0 ? r : 0;
    }
    return 0;
}

uint64_t microseconds_until(const timespec& deadline) {
    const double seconds = seconds_between(deadline, get_time());
    return seconds > 0 ? static_cast<uint64_t>(seconds * 1e6) + 1 : 1;
}

#endif

}  // namespace

#ifdef IDLEWARDEN_HAVE_SD_BUS

SystemBusOpener system_bus_opener = open_default;

// Connecting, authenticating and the call are driven here with one deadline,
// so that a bus or a service that hangs costs the main loop no more than that.
// The wait is the daemon's one wait: a pending signal ends it, and the
// question, with EINTR; the connection stays for the next question, and a
// reply that comes late is dropped with the call's slot.
int system_bus_call(const BusMethod& method, const timespec& deadline, const BusAppend& append,
                    const BusRead& read) {
    int r = ready_connection();
    if (r < 0) {
        return r;
    }
    sd_bus_message* request = nullptr;
    sd_bus_slot* slot = nullptr;
    Call call;
    call.read = &read;
    bool broken = false;  // the connection failed, not the question
    r = sd_bus_message_new_method_call(connection, &request, method.destination, method.path,
                                       method.interface, method.member);
    if (r >= 0 && append) {
        r = append(request);
    }
    if (r >= 0) {
        r = sd_bus_call_async(connection, &slot, request, on_reply, &call,
                              microseconds_until(deadline));
        broken = r < 0;
    }
    while (r >= 0 && !call.answered) {
        r = sd_bus_process(connection, nullptr);
        if (r != 0) {
            broken = r < 0;
            continue;  // more to do at once, or a failure
        }
        const int events = sd_bus_get_events(connection);
        if (events < 0) {
            r = events;
            broken = true;
            break;
        }
        switch (wait_until(sd_bus_get_fd(connection), deadline, static_cast<short>(events))) {
            case WaitResult::timeout:
                r = -ETIMEDOUT;
                broken = true;
                break;
            case WaitResult::signal:
                r = signal_pending() ? -EINTR : 0;
                break;
            case WaitResult::input:
                break;
        }
    }
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(request);
    if (broken) {
        drop_connection();
    }
    return r < 0 ? r : call.result;
}

bool system_bus_open() {
    return connection != nullptr;
}

void reset_system_bus() {
    drop_connection();
    system_bus_opener = open_default;
}

#else

SystemBusOpener system_bus_opener = nullptr;

int system_bus_call(const BusMethod&, const timespec&, const BusAppend&, const BusRead&) {
    return -ENOTSUP;
}

bool system_bus_open() {
    return false;
}

void reset_system_bus() {}

#endif
