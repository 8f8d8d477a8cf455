#include "checks/cpu_monitor.h"

#include <string>

#include "base/idle_timer.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "checks/check_reports.h"
#include "config/settings.h"

namespace {

CpuMonitorState& kept() {
    return the_cpu_check().state;
}

}  // namespace

void reset_cpu_monitor() {
    the_cpu_check().reset();
}

void restart_cpu_samples() {
    the_cpu_check().restart_samples();
}

SampledCheck CpuCheck::switch_key() const {
    return {.enabled = &Settings::cpu_check_enabled, .key = "CPU_CHECKING"};
}

bool CpuCheck::enabled() const {
    return settings().cpu_check_enabled;
}

std::string CpuCheck::watching() const {
    return "CPU check above " + std::to_string(settings().cpu_usage_threshold) + " %";
}

const uint32_t* CpuCheck::threshold() const {
    return &settings().cpu_usage_threshold;
}

Verdict CpuCheck::round() {
    return cpu_is_busy() ? Verdict::busy : Verdict::idle;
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
    if (!kept().has_sample) {
        kept().last_idle_jiffy_count = idle;
        kept().last_jiffy_count = total;
        kept().has_sample = true;
        return false;
    }
    const double idle_difference =
        static_cast<double>(static_cast<uint32_t>(idle - kept().last_idle_jiffy_count));
    const double total_difference =
        static_cast<double>(static_cast<uint32_t>(total - kept().last_jiffy_count));
    kept().last_idle_jiffy_count = idle;
    kept().last_jiffy_count = total;
    const double usage = (1.0 - idle_difference / total_difference) * 100.0;
    if (total_difference > 0) {
        check_value("cpu", "", usage);
    }
    return usage > static_cast<double>(settings().cpu_usage_threshold);
}

bool cpu_is_busy() {
    std::string text;
    if (const ReadResult read = kept().proc_stat.read(system_paths.proc_stat, text); !read.ok()) {
        check_failed("cpu", "Cannot read " + system_paths.proc_stat + ": " + read.error);
        return false;
    }
    return cpu_is_busy_text(text);
}
