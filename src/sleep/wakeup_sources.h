// What woke the machine: the kernel's wake-up sources (/sys/class/wakeup/*,
// each with its name, its event count and the device it belongs to), the
// interrupt that /sys/power/pm_wakeup_irq names after a wake-up, and the wake
// alarm.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct WakeupSource {
    std::string shown;    // its name, with its interface or device: "0000:00:1f.6 (eth0)"
    uint64_t events = 0;  // event_count
};
// By the entry's name in the class directory ("wakeup12").
using WakeupSources = std::map<std::string, WakeupSource>;

// Reads every source under system_paths.wakeup_sources; one whose count
// cannot be read is left out.
WakeupSources read_wakeup_sources();

// The text of pm_wakeup_irq ("45"), empty when the file is missing or empty.
std::string read_wakeup_irq();

// What woke the machine: "the wake alarm" when its time had come, otherwise
// the sources whose count moved (joined by ", "), otherwise "IRQ N" when the
// kernel names the interrupt, otherwise "unknown".
std::string wakeup_cause(const WakeupSources& before, const WakeupSources& after,
                         const std::string& irq, bool alarm_due);

// After the return from a sleep that began at wall-clock time `went`, with
// the sources read just before it: logs "Slept for DURATION; woken by
// SOURCE", counts the wake-up by its cause for the metrics file and keeps the
// cause for the status file. The wake alarm's time had come when the alarm
// last set fell between the start of the sleep and now.
void report_wakeup(double went, const WakeupSources& before);

// The cause of the last wake-up, for the status file; empty before one.
extern std::string last_wakeup_cause;

// No wake-up seen. For tests.
void reset_wakeup_sources();
