#include "base/bus_call.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <cerrno>
#include <cstdint>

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

int bus_call_until(sd_bus* bus, sd_bus_message* request, const timespec& deadline,
                   sd_bus_message*& reply) {
    reply = nullptr;
    const double left = seconds_between(deadline, get_time());
    const uint64_t timeout_usec = left > 0 ? static_cast<uint64_t>(left * 1e6) + 1 : 1;
    Pending pending;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_async(bus, &slot, request, on_reply, &pending, timeout_usec);
    while (r >= 0 && !pending.answered) {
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
    sd_bus_slot_unref(slot);
    if (r < 0) {
        sd_bus_message_unref(pending.reply);
        return r;
    }
    if (sd_bus_message_is_method_error(pending.reply, nullptr)) {
        const int error = sd_bus_message_get_errno(pending.reply);
        sd_bus_message_unref(pending.reply);
        return -(error > 0 ? error : EIO);
    }
    reply = pending.reply;
    return 0;
}

#endif
