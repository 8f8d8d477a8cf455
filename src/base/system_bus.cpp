#include "base/system_bus.h"

#include <cerrno>
#include <string>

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

// The questions asked ahead on `connection`, as their methods name them;
// none when no batch is kept.
struct AskedAhead {
    std::vector<std::string> methods;
    BusCallsSent sent;
    timespec at{};
    double max_age = 0.0;
};
AskedAhead ahead;

std::string method_key(const BusMethod& method) {
    std::string key;
    for (const char* part : {method.destination, method.path, method.interface, method.member}) {
        key += part != nullptr ? part : "";
        key += '\n';
    }
    return key;
}

void drop_ahead() {
    bus_drop_calls(ahead.sent);
    ahead.methods.clear();
}

// Whether the batch asked ahead is for `questions` and still young enough.
// One too old is ended.
bool ahead_answers(const std::vector<BusQuestion>& questions) {
    if (ahead.methods.empty()) {
        return false;
    }
    const double age = seconds_between(get_time(), ahead.at);
    if (age < 0 || age > ahead.max_age) {
        drop_ahead();
        return false;
    }
    if (ahead.methods.size() != questions.size()) {
        return false;
    }
    for (std::size_t i = 0; i < questions.size(); ++i) {
        if (ahead.methods[i] != method_key(questions[i].method)) {
            return false;
        }
    }
    return true;
}

// New calls for `questions` on the connection, in `requests` (the caller
// unrefs them).
int new_requests(const std::vector<BusQuestion>& questions,
                 std::vector<sd_bus_message*>& requests) {
    requests.assign(questions.size(), nullptr);
    int r = 0;
    for (std::size_t i = 0; r >= 0 && i < questions.size(); ++i) {
        const BusMethod& method = questions[i].method;
        r = sd_bus_message_new_method_call(connection, &requests[i], method.destination,
                                           method.path, method.interface, method.member);
        if (r >= 0 && questions[i].append) {
            r = questions[i].append(requests[i]);
        }
    }
    return r;
}

void unref_all(std::vector<sd_bus_message*>& messages) {
    for (sd_bus_message*& message : messages) {
        message = sd_bus_message_unref(message);
    }
}

void drop_connection() {
    drop_ahead();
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
    return system_bus_ask_paced(questions, deadline, questions.size());
}

int system_bus_ask_paced(std::vector<BusQuestion>& questions, const timespec& deadline,
                         std::size_t max_in_flight) {
    int r = ready_connection();
    if (r < 0) {
        return r;
    }
    std::vector<sd_bus_message*> requests;
    std::vector<sd_bus_message*> replies(questions.size(), nullptr);
    std::vector<int> results(questions.size(), 0);
    if (ahead_answers(questions)) {
        // Asked ahead: the replies are in, or on their way.
        ahead.methods.clear();
        r = bus_wait_calls(connection, ahead.sent, deadline, replies, results);
    } else {
        r = new_requests(questions, requests);
        if (r >= 0) {
            r = bus_calls_paced_until(connection, requests, max_in_flight, deadline, replies,
                                      results);
        }
    }
    // A signal cuts the wait short: the connection stays for the next
    // question, and a reply that comes late is dropped with the call. So does
    // an error reply, which the bus carried. A connection that closed, or that
    // brought no answer in time, is not trusted again.
    if (r == -ETIMEDOUT || (r < 0 && sd_bus_is_open(connection) <= 0)) {
        drop_connection();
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
    }
    unref_all(requests);
    return r < 0 ? r : 0;
}

void system_bus_ask_ahead(const std::vector<BusQuestion>& questions, double max_age) {
    drop_ahead();
    if (ready_connection() < 0) {
        return;
    }
    std::vector<sd_bus_message*> requests;
    int r = new_requests(questions, requests);
    if (r >= 0) {
        // Long enough that no reply the batch may still be taken for times out.
        const double timeout = max_age + 60.0;
        r = bus_send_calls(connection, requests, static_cast<uint64_t>(timeout * 1e6), ahead.sent);
    }
    unref_all(requests);
    if (r < 0) {
        if (sd_bus_is_open(connection) <= 0) {
            drop_connection();
        }
        return;
    }
    for (const BusQuestion& question : questions) {
        ahead.methods.push_back(method_key(question.method));
    }
    ahead.at = get_time();
    ahead.max_age = max_age;
}

void system_bus_drop_ahead() {
    drop_ahead();
}

bool system_bus_ahead_kept() {
    return !ahead.methods.empty();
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

int system_bus_ask_paced(std::vector<BusQuestion>&, const timespec&, std::size_t) {
    return -ENOTSUP;
}

void system_bus_ask_ahead(const std::vector<BusQuestion>&, double) {}

void system_bus_drop_ahead() {}

bool system_bus_ahead_kept() {
    return false;
}

bool system_bus_open() {
    return false;
}

void reset_system_bus() {}

#endif
