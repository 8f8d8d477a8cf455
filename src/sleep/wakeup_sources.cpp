#include "sleep/wakeup_sources.h"

#include <dirent.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "sleep/sleep_record.h"
#include "sleep/wake_alarm.h"

std::string last_wakeup_cause;

namespace {

// A sysfs attribute's first line, without the newline and trailing blanks.
std::string attribute(const std::string& path) {
    std::string text;
    if (!read_file(path, text, 4096).ok()) {
        return {};
    }
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && is_space(text.back())) {
        text.pop_back();
    }
    return text;
}

// The names in a directory, in no order; none when it cannot be read.
std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(directory);
    return names;
}

// The source's name, and the interface or device that its "device" link
// leads to when that says more: a network device's interface name, or the
// device's own name when it differs from the source's.
std::string shown_source(const std::string& directory) {
    std::string name = attribute(directory + "/name");
    char target[4096];
    const ssize_t length = readlink((directory + "/device").c_str(), target, sizeof target - 1);
    std::string linked;
    if (length > 0) {
        const std::string_view path(target, static_cast<std::size_t>(length));
        linked = std::string(path.substr(path.rfind('/') + 1));
        const std::vector<std::string> interfaces = entries(directory + "/device/net");
        if (!interfaces.empty()) {
            linked = interfaces.front();
        }
    }
    if (name.empty()) {
        name = linked.empty() ? directory.substr(directory.rfind('/') + 1) : linked;
        linked.clear();
    }
    // Drivers and interfaces name themselves: shown as any name from outside.
    return shown_value(linked.empty() || linked == name ? name : name + " (" + linked + ")");
}

}  // namespace

WakeupSources read_wakeup_sources() {
    WakeupSources sources;
    for (const std::string& entry : entries(system_paths.wakeup_sources)) {
        const std::string directory = system_paths.wakeup_sources + "/" + entry;
        std::string_view count_text;
        const std::string count = attribute(directory + "/event_count");
        count_text = count;
        uint64_t events = 0;
        if (!scan_unsigned(count_text, events)) {
            continue;
        }
        sources[entry] = {shown_source(directory), events};
    }
    return sources;
}

std::string read_wakeup_irq() {
    return attribute(system_paths.pm_wakeup_irq);
}

std::string wakeup_cause(const WakeupSources& before, const WakeupSources& after,
                         const std::string& irq, bool alarm_due) {
    if (alarm_due) {
        return "the wake alarm";
    }
    std::string moved;
    for (const auto& [entry, source] : after) {
        const auto old = before.find(entry);
        // A source that came with the resume (a device found again) counts
        // from nothing.
        const uint64_t was = old == before.end() ? 0 : old->second.events;
        if (source.events > was) {
            moved += (moved.empty() ? "" : ", ") + source.shown;
        }
    }
    if (!moved.empty()) {
        return moved;
    }
    if (!irq.empty()) {
        return "IRQ " + irq;
    }
    return "unknown";
}

void report_wakeup(double went, const WakeupSources& before) {
    const double now = wall_clock_now();
    // The alarm set before this sleep (for a WAKE_AT time or a timer) fell due
    // while the machine slept.
    const double alarm = static_cast<double>(wake_alarm_set_for);
    const bool alarm_due = wake_alarm_set_for >= 0 && alarm >= went - 1.0 && now >= alarm;
    last_wakeup_cause = wakeup_cause(before, read_wakeup_sources(), read_wakeup_irq(), alarm_due);
    ++metrics_counters.wakeups[last_wakeup_cause];
    logfile.write("Slept for " + duration_text(now - went) + "; woken by " + last_wakeup_cause);
}

void reset_wakeup_sources() {
    last_wakeup_cause.clear();
}
