#include "daemon/scheduler.h"

namespace {

const timespec& later_of(const timespec& a, const timespec& b) {
    return seconds_between(a, b) >= 0 ? a : b;
}

const timespec& earlier_of(const timespec& a, const timespec& b) {
    return seconds_between(a, b) <= 0 ? a : b;
}

}  // namespace

timespec joined_wait_end(const timespec* dues, std::size_t count, const timespec& now,
                         double least) {
    const timespec shortest = time_after(now, least);
    if (count == 0) {
        return shortest;
    }
    timespec first = dues[0];
    for (std::size_t i = 1; i < count; ++i) {
        first = earlier_of(first, dues[i]);
    }
    // What falls due shortly after the first waits for it, so that one
    // wake-up serves both; the status line then keeps step with the rounds.
    const timespec joined = time_after(first, joined_due_seconds);
    timespec end = first;
    for (std::size_t i = 0; i < count; ++i) {
        if (seconds_between(dues[i], joined) <= 0) {
            end = later_of(end, dues[i]);
        }
    }
    return later_of(end, shortest);
}
