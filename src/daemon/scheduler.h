// The loop's timeouts, on the daemon's clock. Each module arms its own: a
// timeout falls due once more than its delay has passed since the time it
// counts from, and names the work to run then. Arming a timeout again replaces
// it. The loop waits until the earliest timeout that wakes it (and those due
// within joined_due_seconds of it, so that one wake-up serves them all), then
// runs what is due. A handful of slots in a fixed array: no allocation, no
// timer of its own; the one wait (base/clock.h) keeps its single deadline.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>

#include "base/clock.h"

// How far past its time a wait for a timeout ends: a timeout is due only once
// more than its delay has passed.
inline constexpr double due_margin_seconds = 0.001;
// Timeouts due within this time of the first one due are run in its wake-up,
// the first of them that much later at the most.
inline constexpr double joined_due_seconds = 1.0;

// The end of a wait that starts at `now` for the `count` times in `dues`: the
// earliest of them, or the last of those within joined_due_seconds of the
// earliest, and `least` seconds after `now` at the soonest (also when `count`
// is 0).
timespec joined_wait_end(const timespec* dues, std::size_t count, const timespec& now,
                         double least);

// Whether a timeout ends a wait. One that does not still runs when it is due
// and the loop is awake for something else.
enum class Wakes { yes, no };

// `Count` slots, each owned by one module, for work that takes a `Context&`
// and returns false when the loop must stop.
template <typename Context, std::size_t Count>
class Scheduler {
  public:
    using Work = bool (*)(Context&);

    // Arms `slot`: due once more than `delay` seconds have passed since `from`,
    // then `work` runs (none: the timeout only ends the wait, and its owner
    // looks for itself). Replaces what the slot held.
    void arm(std::size_t slot, const timespec& from, double delay, Work work,
             Wakes wakes = Wakes::yes) {
        timeouts_[slot] = Timeout{true, wakes, from, delay, work};
    }

    void disarm(std::size_t slot) { timeouts_[slot].armed = false; }

    bool armed(std::size_t slot) const { return timeouts_[slot].armed; }

    // When `slot` falls due, as a wait for it ends (due_margin_seconds past its
    // time); false when it is not armed.
    bool due_time(std::size_t slot, timespec& when) const {
        const Timeout& timeout = timeouts_[slot];
        if (!timeout.armed) {
            return false;
        }
        when = time_after(timeout.from, timeout.delay + due_margin_seconds);
        return true;
    }

    // Whether `slot` is armed and more than its delay has passed at `now`.
    bool due(std::size_t slot, const timespec& now) const {
        const Timeout& timeout = timeouts_[slot];
        return timeout.armed && seconds_between(now, timeout.from) > timeout.delay;
    }

    // Runs the work of `slot` when it is due at `now`. The slot is disarmed
    // first: the work arms it again for its next time if it has one. False
    // only when the work said the loop must stop.
    bool run_if_due(std::size_t slot, const timespec& now, Context& context) {
        if (!due(slot, now)) {
            return true;
        }
        timeouts_[slot].armed = false;
        const Work work = timeouts_[slot].work;
        return work == nullptr || work(context);
    }

    // The end of the wait that starts at `now` (see joined_wait_end), over the
    // armed timeouts that wake the loop; `least` seconds at the least.
    timespec wait_end(const timespec& now, double least) const {
        std::array<timespec, Count> dues{};
        std::size_t count = 0;
        for (std::size_t slot = 0; slot < Count; ++slot) {
            if (timeouts_[slot].wakes == Wakes::yes && due_time(slot, dues[count])) {
                ++count;
            }
        }
        return joined_wait_end(dues.data(), count, now, least);
    }

  private:
    struct Timeout {
        bool armed = false;
        Wakes wakes = Wakes::yes;
        timespec from{};
        double delay = 0.0;
        Work work = nullptr;
    };
    std::array<Timeout, Count> timeouts_{};
};
