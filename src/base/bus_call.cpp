#include "base/bus_call.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace {

// Runs inside sd_bus_process. The message is only lent to the callback, so a reference is taken to
// keep it; the record's owner must release it.
int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& pending = *static_cast<BusCallsSent::Pending*>(userdata);
    pending.answered = true;
    pending.reply = sd_bus_message_ref(reply);
    return 0;
}

// The timeout each call of a batch gets: what is left until `deadline`.
uint64_t call_timeout_usec(const timespec& deadline) {
    const double left = seconds_between(deadline, get_time());
    return left > 0 ? static_cast<uint64_t>(left * 1e6) + 1 : 1;
}

// One step towards the replies: what came in on `bus` is dispatched, or the
// daemon's one wait runs until there is more to do. 0 or more to go on;
// otherwise -ETIMEDOUT once `deadline` passes, -EINTR when a signal is
// pending, or the failure of the bus.
int process_or_wait(sd_bus* bus, const timespec& deadline) {
    const int r = sd_bus_process(bus, nullptr);
    if (r != 0) {
        return r;  // more to do at once, or a failure
    }
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
        return events;
    }
    switch (wait_until(sd_bus_get_fd(bus), deadline, static_cast<short>(events))) {
        case WaitResult::timeout:
            return -ETIMEDOUT;
        case WaitResult::signal:
            return signal_pending() ? -EINTR : 0;
        case WaitResult::input:
            break;
    }
    return 0;
}

// Hands the replies of a batch that ended with `r` to the caller: none when
// `r` is negative, else each method return in `replies` and each error
// reply's errno in `results`. The batch keeps none of them.
void hand_over_replies(std::span<BusCallsSent::Pending> pending, int r,
                       std::span<sd_bus_message*> replies, std::span<int> results) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
        BusCallsSent::Pending& one = pending[i];
        replies[i] = nullptr;
        results[i] = 0;
        if (r < 0) {
            sd_bus_message_unref(one.reply);
        } else if (sd_bus_message_is_method_error(one.reply, nullptr)) {
            const int error = sd_bus_message_get_errno(one.reply);
            sd_bus_message_unref(one.reply);
            results[i] = -(error > 0 ? error : EIO);
        } else {
            replies[i] = one.reply;
        }
        one.reply = nullptr;
    }
}

// Sends the next requests of `sent` while fewer than its window of calls
// wait for a reply.
int send_more(sd_bus* bus, BusCallsSent& sent) {
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < sent.sent; ++i) {
        waiting += sent.pending[i].answered ? 0 : 1;
    }
    while (waiting < sent.window && sent.sent < sent.requests.size()) {
        const std::size_t i = sent.sent;
        const int r = sd_bus_call_async(bus, &sent.slots[i], sent.requests[i], on_reply,
                                        &sent.pending[i], sent.timeout_usec);
        if (r < 0) {
            return r;
        }
        sent.requests[i] = sd_bus_message_unref(sent.requests[i]);
        ++sent.sent;
        ++waiting;
    }
    return 0;
}

}  // namespace

int bus_send_calls(sd_bus* bus, std::span<sd_bus_message* const> requests, uint64_t timeout_usec,
                   BusCallsSent& sent, std::size_t max_in_flight) {
    bus_drop_calls(sent);
    sent.pending.resize(requests.size());
    sent.slots.assign(requests.size(), nullptr);
    sent.requests.assign(requests.begin(), requests.end());
    for (sd_bus_message* request : sent.requests) {
        sd_bus_message_ref(request);
    }
    sent.sent = 0;
    sent.timeout_usec = timeout_usec;
    sent.window = std::clamp<std::size_t>(max_in_flight, 1, bus_calls_in_flight);
    const int r = send_more(bus, sent);
    if (r < 0) {
        bus_drop_calls(sent);
    }
    return r;
}

void bus_drop_calls(BusCallsSent& sent) {
    for (sd_bus_slot* slot : sent.slots) {
        sd_bus_slot_unref(slot);
    }
    for (const BusCallsSent::Pending& one : sent.pending) {
        sd_bus_message_unref(one.reply);
    }
    for (sd_bus_message* request : sent.requests) {
        sd_bus_message_unref(request);
    }
    sent.slots.clear();
    sent.pending.clear();
    sent.requests.clear();
    sent.sent = 0;
}

int bus_wait_calls(sd_bus* bus, BusCallsSent& sent, const timespec& deadline,
                   std::span<sd_bus_message*> replies, std::span<int> results) {
    const auto all_answered = [&sent] {
        for (const BusCallsSent::Pending& one : sent.pending) {
            if (!one.answered) {
                return false;
            }
        }
        return true;
    };
    int r = 0;
    while (r >= 0 && !all_answered()) {
        // Replies came: their places go to the calls not sent yet.
        if (sent.sent < sent.requests.size() && (r = send_more(bus, sent)) < 0) {
            break;
        }
        r = process_or_wait(bus, deadline);
    }
    for (sd_bus_slot* slot : sent.slots) {
        sd_bus_slot_unref(slot);
    }
    sent.slots.clear();
    for (sd_bus_message* request : sent.requests) {
        sd_bus_message_unref(request);
    }
    sent.requests.clear();
    sent.sent = 0;
    hand_over_replies(sent.pending, r, replies, results);
    sent.pending.clear();
    return r < 0 ? r : 0;
}

int bus_calls_until(sd_bus* bus, std::span<sd_bus_message* const> requests,
                    const timespec& deadline, std::span<sd_bus_message*> replies,
                    std::span<int> results) {
    return bus_calls_paced_until(bus, requests, bus_calls_in_flight, deadline, replies, results);
}

int bus_call_until(sd_bus* bus, sd_bus_message* request, const timespec& deadline,
                   sd_bus_message*& reply) {
    int result = 0;
    const int r = bus_calls_until(bus, {&request, 1}, deadline, {&reply, 1}, {&result, 1});
    return r < 0 ? r : result;
}

int bus_calls_paced_until(sd_bus* bus, std::span<sd_bus_message* const> requests,
                          std::size_t max_in_flight, const timespec& deadline,
                          std::span<sd_bus_message*> replies, std::span<int> results) {
    BusCallsSent sent;
    int r = bus_send_calls(bus, requests, call_timeout_usec(deadline), sent, max_in_flight);
    if (r >= 0) {
        return bus_wait_calls(bus, sent, deadline, replies, results);
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        replies[i] = nullptr;
        results[i] = 0;
    }
    return r;
}

#endif
