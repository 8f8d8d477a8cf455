// A wake source: something that, before a sleep, says whether it can bring
// the machine back, when it needs the machine awake again, and whether the
// machine must not sleep now for its sake. The wake times, the systemd timers
// and wake-on-LAN are wake sources; wake_sources.h lists them and holds the
// sleep step that asks them.
#pragma once

#include <ctime>
#include <string>

#include "base/idle_timer.h"
#include "sleep/sleep_refusal.h"

// What one source asks of the coming sleep.
struct WakePlan {
    // The machine must stay awake now. The sleep step counts the refusal as
    // `refusal` with `refusal_text` ("backup.timer is due at 03:05"); with
    // none, the source has restarted the idle timer itself, or nothing is to
    // be counted (a pending signal cut its question short).
    bool stay_awake = false;
    SleepRefusal refusal = SleepRefusal::none;
    std::string refusal_text;
    // When the wake alarm must bring the machine back for this source, in
    // seconds since the epoch; -1 for no such time.
    time_t when = -1;
    // What the alarm's line names when it is set for this source's time
    // ("backup.timer"); empty names nothing.
    std::string for_what;
    // The source can bring the machine back by itself, without the alarm (an
    // interface ready for a magic packet).
    bool can_wake = false;
};

// The next wake that a source has planned, as the status file shows it.
struct PlannedWake {
    time_t when = -1;    // -1: none
    std::string source;  // "WAKE_AT", "backup.timer"
};

class WakeSource {
  public:
    virtual ~WakeSource() = default;

    // Before a sleep at wall-clock `now`. May log why the machine stays
    // awake, and restart the idle timer (`idle_since`) for work going on. A
    // rehearsal (a dry run, which sets no alarm) asks nothing of the system
    // and changes nothing on it: a source that would have to plans nothing.
    virtual WakePlan plan(time_t now, IdleTimer& idle_since, bool rehearsal) = 0;

    // Once the alarm is set, whether this source lets the machine sleep,
    // `way_back` telling whether anything can bring it back (a kept alarm, a
    // source that can wake it). A source that needs a way back and has none
    // says why and returns false. Most sources need none.
    virtual bool allows_sleep(bool way_back) {
        (void)way_back;
        return true;
    }

    // Whether it lets the machine sleep only when something can bring it
    // back, as allows_sleep() tells.
    virtual bool needs_way_back() const { return false; }

    // Whether, as configured and by what the system shows now, it may ever
    // bring the machine back. Asks nothing that changes the system.
    virtual bool may_wake() const { return false; }

    // The next wake this source has planned at wall-clock `now`: what its
    // last plan found, or what it would plan now. None by default.
    virtual PlannedWake planned(time_t now) const {
        (void)now;
        return {};
    }

    // Back to the start: what it found and said is forgotten. For tests.
    virtual void reset() {}
};
