#include "checks/cpu_monitor.h"

#include <string>

#include "base/idle_timer.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "checks/check_reports.h"
#include "config/settings.h"

CpuMonitorState cpu_monitor;

void reset_cpu_monitor() {
    cpu_monitor = CpuMonitorState{};
}

void restart_cpu_samples() {
    cpu_monitor.has_sample = false;
}

// cpu  2255 34 2290 22625563 6290 127 456 0 0 0
void parse_cpu_line(std::string_view text, uint32_t& total, uint32_t& idle) {
    std::string_view line = text.substr(0, text.find('\n'));
    WordReader words(line);
    std::string_view label;
    words.next(label);
    line = words.remaining();
    total = 0;
    idle = 0;
    for (int i = 0; i < 10; ++i) {
        uint64_t counter = 0;
        if (!scan_unsigned(line, counter)) {
            break;
        }
        // The kernel's sums can pass 2^32 on large machines. Only differences
        // between calls matter, and those stay right modulo 2^32.
        const uint32_t low = static_cast<uint32_t>(counter);
        // guest and guest_nice, the last two, are already counted in user and
        // nice: adding them again would count a virtual machine's time twice.
        if (i < 8) {
            total += low;
        }
        if (i == 3) {
            idle = low;
        }
    }
}

bool cpu_is_busy_text(std::string_view text) {
    uint32_t total = 0;
    uint32_t idle = 0;
    parse_cpu_line(text, total, idle);
    if (!cpu_monitor.has_sample) {
        cpu_monitor.last_idle_jiffy_count = idle;
        cpu_monitor.last_jiffy_count = total;
        cpu_monitor.has_sample = true;
        return false;
    }
    const double idle_difference =
        static_cast<double>(static_cast<uint32_t>(idle - cpu_monitor.last_idle_jiffy_count));
    const double total_difference =
        static_cast<double>(static_cast<uint32_t>(total - cpu_monitor.last_jiffy_count));
    cpu_monitor.last_idle_jiffy_count = idle;
    cpu_monitor.last_jiffy_count = total;
    const double usage = (1.0 - idle_difference / total_difference) * 100.0;
    if (total_difference > 0) {
        check_value("cpu", "", usage);
    }
    return usage > static_cast<double>(settings().cpu_usage_threshold);
}

bool cpu_is_busy() {
    std::string text;
    if (const ReadResult read = cpu_monitor.proc_stat.read(system_paths.proc_stat, text);
        !read.ok()) {
        check_failed("cpu", "Cannot read " + system_paths.proc_stat + ": " + read.error);
        return false;
    }
    return cpu_is_busy_text(text);
}

void do_cpu_check(timespec& idle_since) {
    if (cpu_is_busy()) {
        reset_idle_timer(idle_since, REASON_CPU_USAGE);
    }
}
