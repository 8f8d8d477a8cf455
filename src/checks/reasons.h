// The registry of the checks and the table of reset reasons. The registry
// holds every check, in the order of the round (when several find activity,
// the last one's reason stays). The table has every reason once: its code,
// its metric label and its status-line text; a check's reason comes from the
// check, and the reasons that no check gives (important traffic, the idle
// timer's expiry, the program's start, a refused sleep, a systemd job) stand
// in the table themselves. A new check is its own file, its code in
// ResetReason (base/idle_timer.h) and one line in RegisteredChecks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/idle_timer.h"
#include "checks/check.h"
#include "checks/connection_check.h"
#include "checks/cpu_monitor.h"
#include "checks/disk_monitor.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/net_monitor.h"
#include "checks/stay_awake.h"
#include "checks/user_check.h"

// The checks, in the order of the round.
using RegisteredChecks = std::tuple<UserCheck, CpuCheck, DiskCheck, NetCheck, ConnectionCheck,
                                    InhibitorCheck, HoldCheck, StayAwakeCheck>;

class CheckRegistry {
  public:
    CheckRegistry() = default;
    CheckRegistry(const CheckRegistry&) = delete;
    CheckRegistry& operator=(const CheckRegistry&) = delete;

    template <typename C>
    C& get() {
        return std::get<C>(checks);
    }
    // Every check, in the order of the round.
    std::span<Check* const> all() const { return order; }

  private:
    RegisteredChecks checks;
    std::array<Check*, std::tuple_size_v<RegisteredChecks>> order = std::apply(
        [](auto&... check) { return std::array<Check*, sizeof...(check)>{&check...}; }, checks);
};

// The daemon's checks.
CheckRegistry& check_registry();

// The registered check of type C.
template <typename C>
C& registered() {
    return check_registry().get<C>();
}

// The check named `name` in the status file, or null.
Check* find_check(std::string_view name);

// Whether a check has something to watch (see Check::watches).
bool any_check_watches();

// Every check back to the start. For tests.
void reset_checks();

// The rates start afresh: after a sleep or a gap in the clock.
void restart_check_samples();

// The last look before a sleep: each check that joins it, in the order of
// their turns; the first that finds activity restarts the idle timer with its
// reason. True when the machine stays awake: a check found activity, or a
// signal cut a look short.
bool activity_at_last_look(IdleTimer& timer);

// The last look of `check` alone, as activity_at_last_look takes it.
bool run_last_look(Check& check, IdleTimer& timer);

struct ReasonEntry {
    ResetReason code;
    const char* label;  // in the metrics file: "cpu_usage"
    // The end of the status line: "program start", or the text that
    // `describe` makes from the timer's details; for a check's reason, the
    // check's text.
    const char* text = nullptr;
    std::string (*describe)(const IdleTimer& timer) = nullptr;
    SampledCheck check{};         // the check's switch; empty for a reason no check gives
    const Check* from = nullptr;  // the check that gives the reason, or null
};

// Every reason once: important traffic, the checks in the order of the
// round, and the other reasons.
std::span<const ReasonEntry> reason_table();

// The entry of `code`, or null for a code that is no reason.
const ReasonEntry* find_reason(int32_t code);

// The status-line text of the reason `timer` was last restarted for, with its
// details; "an unknown reason" for a code that is none.
std::string reason_text(const IdleTimer& timer);
