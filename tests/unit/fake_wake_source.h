// A wake source whose plan a test sets, and which notes what it was asked.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "sleep/wake_source.h"

struct FakeWakeSource : WakeSource {
    explicit FakeWakeSource(std::string name_ = "fake", WakePlan next_ = {})
        : name(std::move(name_)), next(std::move(next_)) {}

    WakePlan plan(time_t, IdleTimer&, bool rehearsal) override {
        if (asked != nullptr) {
            asked->push_back(name);
        }
        last_rehearsal = rehearsal;
        return next;
    }
    // With `way_back_needed`, it lets the machine sleep only when something
    // can bring it back.
    bool allows_sleep(bool way_back) override {
        told = way_back;
        return !way_back_needed || way_back;
    }
    bool needs_way_back() const override { return way_back_needed; }
    bool may_wake() const override { return wakes; }
    PlannedWake planned(time_t) const override { return shows; }

    std::string name;
    WakePlan next;  // what plan() returns
    bool way_back_needed = false;
    bool wakes = false;                         // what may_wake() says
    PlannedWake shows;                          // what planned() returns
    std::vector<std::string>* asked = nullptr;  // gets `name` at each plan()
    std::optional<bool> last_rehearsal;         // the last plan()'s
    std::optional<bool> told;                   // the last allows_sleep()'s way_back
};
