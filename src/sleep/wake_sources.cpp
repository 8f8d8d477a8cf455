#include "sleep/wake_sources.h"

#include "sleep/wake_alarm.h"
#include "sleep/wake_on_lan.h"
#include "sleep/wake_timers.h"

std::span<WakeSource* const> wake_sources() {
    static WakeSource* const sources[] = {
        &wake_timers_source(),
        &wake_on_lan_source(),
        &wake_times_source(),
    };
    return sources;
}

void reset_wake_sources() {
    for (WakeSource* source : wake_sources()) {
        source->reset();
    }
}

WakeVerdict prepare_wake_sources(time_t now, IdleTimer& idle_since, bool rehearsal,
                                 std::span<WakeSource* const> sources) {
    time_t when = -1;
    std::string for_what;
    bool can_wake = false;
    for (WakeSource* source : sources) {
        WakePlan plan = source->plan(now, idle_since, rehearsal);
        if (plan.stay_awake) {
            return {false, plan.refusal, std::move(plan.refusal_text)};
        }
        if (plan.when != -1 && (when == -1 || plan.when <= when)) {
            when = plan.when;
            for_what = std::move(plan.for_what);
        }
        can_wake = can_wake || plan.can_wake;
    }
    if (rehearsal) {
        return {};
    }
    // A machine that sleeps must be able to come back when a source needs
    // it to: by the wake alarm, when the clock kept it, or by a source of its
    // own (a magic packet).
    bool alarm_kept = false;
    if (when != -1) {
        const AlarmOutcome alarm = arm_wake_alarm(when, for_what);
        if (alarm == AlarmOutcome::not_kept && !can_wake) {
            return {false, SleepRefusal::alarm_not_kept, "the clock did not keep the wake alarm"};
        }
        alarm_kept = alarm == AlarmOutcome::kept;
    }
    for (WakeSource* source : sources) {
        if (!source->allows_sleep(alarm_kept || can_wake)) {
            return {false, SleepRefusal::nothing_can_wake, "nothing could wake this machine"};
        }
    }
    return {};
}

bool no_way_back_ever(std::span<WakeSource* const> sources) {
    bool needed = false;
    for (const WakeSource* source : sources) {
        needed = needed || source->needs_way_back();
    }
    if (!needed) {
        return false;
    }
    for (const WakeSource* source : sources) {
        if (source->may_wake()) {
            return false;
        }
    }
    return true;
}

PlannedWake next_planned_wake(time_t now, std::span<WakeSource* const> sources) {
    PlannedWake next;
    for (WakeSource* source : sources) {
        PlannedWake planned = source->planned(now);
        if (planned.when >= 0 && (next.when < 0 || planned.when <= next.when)) {
            next = std::move(planned);
        }
    }
    return next;
}
