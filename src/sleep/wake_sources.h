// The wake sources in the order in which they are asked, and the sleep step
// that asks them once before each sleep and sets the wake alarm.
#pragma once

#include <ctime>
#include <span>
#include <string>

#include "sleep/wake_source.h"

// Every wake source, in the order in which they are asked. The order is that
// of their log lines: the systemd timers (a question over the bus), then
// wake-on-LAN (arming), then the wake times.
std::span<WakeSource* const> wake_sources();

// Each source's reset(). For tests.
void reset_wake_sources();

// What the sleep step decided.
struct WakeVerdict {
    bool sleeps = true;  // the machine may sleep
    // Why not, as the refusal is counted; none: the source that kept the
    // machine awake needs nothing counted.
    SleepRefusal refusal = SleepRefusal::none;
    std::string text;  // "nothing could wake this machine"
};

// The step before a sleep at wall-clock `now`. Asks each of `sources` in
// order for its plan; the first that keeps the machine awake ends the step
// (those after it are not asked). A rehearsal (a dry run) stops there.
// Otherwise the wake alarm is set to the earliest time of all plans (of equal
// ones, the one listed last), and its line names that plan's `for_what`.
// When the clock did not keep the alarm, the machine sleeps only when a
// source can wake it by itself ("the clock did not keep the wake alarm").
// Last, each source is told whether anything can bring the machine back, and
// one that needs a way back and has none keeps the machine awake ("nothing
// could wake this machine").
WakeVerdict prepare_wake_sources(time_t now, IdleTimer& idle_since, bool rehearsal,
                                 std::span<WakeSource* const> sources = wake_sources());

// Whether the machine would never sleep for want of a way back: a source
// needs one, and none may ever bring the machine back. For --check-config.
bool no_way_back_ever(std::span<WakeSource* const> sources = wake_sources());

// The earliest wake that the sources have planned at wall-clock `now` (of
// equal ones, the one listed last), for the status file; when -1 for none.
PlannedWake next_planned_wake(time_t now, std::span<WakeSource* const> sources = wake_sources());
