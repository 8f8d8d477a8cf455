#include "base/bus_call.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace {

struct Pending {
    bool answered = false;
    sd_bus_message* reply = nullptr;
};

int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    Pending& pending = *static_cast<Pending*>(userdata);
    pending.answered = true;
    pending.reply = sd_bus_message_ref(reply);
    return 0;
}

}  // namespace

int bus_calls_until(sd_bus* bus, std::span<sd_bus_message* const> requests,
                    const timespec& deadline, std::span<sd_bus_message*> replies,
                    std::span<int> results) {
    const double left = seconds_between(deadline, get_time());
    const uint64_t timeout_usec = left > 0 ? static_cast<uint64_t>(left * 1e6) + 1 : 1;
    std::vector<Pending> pending(requests.size());
    std::vector<sd_bus_slot*> slots(requests.size(), nullptr);
    int r = 0;
    for (std::size_t i = 0; r >= 0 && i < requests.size(); ++i) {
        r = sd_bus_call_async(bus, &slots[i], requests[i], on_reply, &pending[i], timeout_usec);
    }
    const auto all_answered = [&pending] {
        for (const Pending& one : pending) {
            if (!one.answered) {
                return false;
            }
        }
        return true;
    };
    while (r >= 0 && !all_answered()) {
        r = sd_bus_process(bus, nullptr);
        if (r != 0) {
            continue;  // more to do at once, or a failure
        }
        const int events = sd_bus_get_events(bus);
        if (events < 0) {
            r = events;
            break;
        }
        switch (wait_until(sd_bus_get_fd(bus), deadline, static_cast<short>(events))) {
            case WaitResult::timeout:
                r = -ETIMEDOUT;
                break;
            case WaitResult::signal:
                r = signal_pending() ? -EINTR : 0;
                break;
            case WaitResult::input:
                break;
        }
    }
    for (sd_bus_slot* slot : slots) {
        sd_bus_slot_unref(slot);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        replies[i] = nullptr;
        results[i] = 0;
        if (r < 0) {
            sd_bus_message_unref(pending[i].reply);
        } else if (sd_bus_message_is_method_error(pending[i].reply, nullptr)) {
            const int error = sd_bus_message_get_errno(pending[i].reply);
            sd_bus_message_unref(pending[i].reply);
            results[i] = -(error > 0 ? error : EIO);
        } else {
            replies[i] = pending[i].reply;
        }
    }
    return r < 0 ? r : 0;
}

int bus_call_until(sd_bus* bus, sd_bus_message* request, const timespec& deadline,
                   sd_bus_message*& reply) {
    int result = 0;
    const int r = bus_calls_until(bus, {&request, 1}, deadline, {&reply, 1}, {&result, 1});
    return r < 0 ? r : result;
}

#endif
