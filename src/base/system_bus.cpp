#include "base/system_bus.h"

#include <cerrno>

#include "base/bus_call.h"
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

#endif

}  // namespace

#ifdef IDLEWARDEN_HAVE_SD_BUS

SystemBusOpener system_bus_opener = open_default;

int system_bus_ask(std::vector<BusQuestion>& questions, const timespec& deadline) {
    int r = ready_connection();
    if (r < 0) {
        return r;
    }
    std::vector<sd_bus_message*> requests(questions.size(), nullptr);
    std::vector<sd_bus_message*> replies(questions.size(), nullptr);
    std::vector<int> results(questions.size(), 0);
    for (std::size_t i = 0; r >= 0 && i < questions.size(); ++i) {
        const BusMethod& method = questions[i].method;
        r = sd_bus_message_new_method_call(connection, &requests[i], method.destination,
                                           method.path, method.interface, method.member);
        if (r >= 0 && questions[i].append) {
            r = questions[i].append(requests[i]);
        }
    }
    if (r >= 0) {
        // A signal cuts the wait short: the connection stays for the next
        // question, and a reply that comes late is dropped with the call. So
        // does an error reply, which the bus carried. A connection that closed,
        // or that brought no answer in time, is not trusted again.
        r = bus_calls_until(connection, requests, deadline, replies, results);
        if (r == -ETIMEDOUT || (r < 0 && sd_bus_is_open(connection) <= 0)) {
            drop_connection();
        }
    }
    for (std::size_t i = 0; i < questions.size(); ++i) {
        if (r >= 0) {
            int result = results[i];
            if (result >= 0) {
                result = questions[i].read(replies[i]);
            }
            questions[i].result = result < 0 ? result : 0;
        }
        sd_bus_message_unref(replies[i]);
        sd_bus_message_unref(requests[i]);
    }
    return r < 0 ? r : 0;
}

int system_bus_call(const BusMethod& method, const timespec& deadline, const BusAppend& append,
                    const BusRead& read) {
    std::vector<BusQuestion> questions = {{method, append, read}};
    const int r = system_bus_ask(questions, deadline);
    return r < 0 ? r : questions[0].result;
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

int system_bus_ask(std::vector<BusQuestion>&, const timespec&) {
    return -ENOTSUP;
}

bool system_bus_open() {
    return false;
}

void reset_system_bus() {}

#endif
