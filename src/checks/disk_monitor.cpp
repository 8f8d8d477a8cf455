#include "checks/disk_monitor.h"

#include <string>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "config/settings.h"

namespace {

// Fields of a line: major, minor, name, then the counters; the thirteenth field
// is the milliseconds spent doing I/O.
constexpr int io_time_field = 13;

}  // namespace

//    8       0 sda 11041 3312 765224 8163 21516 40321 1249320 33576 0 20968 43340 0 0 0 0
bool disk_is_busy_text(std::string_view text) {
    const timespec now = get_time();
    bool busy = false;
    LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        WordReader words(line);
        std::string_view field[io_time_field];
        int count = 0;
        while (count < io_time_field && words.next(field[count])) {
            ++count;
        }
        // Lines too short to hold the I/O time give no verdict and store nothing.
        if (count < io_time_field) {
            continue;
        }
        if (!settings().disks.contains(field[2])) {
            continue;
        }
        const auto [entry, added] = disk_samples().try_emplace(std::string(field[2]));
        Disk& disk = entry->second;
        std::string_view number = field[io_time_field - 1];
        uint64_t io_time = 0;
        scan_unsigned(number, io_time);
        if (disk.has_sample && io_time >= disk.last_io_time_ms) {
            const double usage = static_cast<double>(io_time - disk.last_io_time_ms) / 1000.0 /
                                 rate_seconds(now, disk.sampled_at,
                                              static_cast<double>(settings().busy_check_period)) *
                                 100.0;
            check_value("disk", entry->first, usage);
            if (usage > static_cast<double>(settings().disk_usage_threshold)) {
                busy = true;
                check_culprit("disk", entry->first);
            }
        }
        disk.last_io_time_ms = io_time;
        disk.has_sample = true;
        disk.sampled_at = now;
    }
    return busy;
}

bool disk_is_busy() {
    std::string text;
    if (const ReadResult read = read_file(system_paths.diskstats, text); !read.ok()) {
        check_failed("disk", "Cannot read " + system_paths.diskstats + ": " + read.error);
        return false;
    }
    return disk_is_busy_text(text);
}

SampledCheck DiskCheck::switch_key() const {
    return {.enabled = &Settings::disk_check_enabled, .key = "DISK_CHECKING"};
}

bool DiskCheck::enabled() const {
    return settings().disk_check_enabled;
}

std::string DiskCheck::watching() const {
    const std::string list = settings().disks.empty() ? std::string("no disks")
                                                      : shown_value(listed_names(settings().disks));
    return "disk check above " + std::to_string(settings().disk_usage_threshold) + " % on " + list;
}

const uint32_t* DiskCheck::threshold() const {
    return &settings().disk_usage_threshold;
}

Verdict DiskCheck::round() {
    return disk_is_busy() ? Verdict::busy : Verdict::idle;
}

void restart_disk_samples() {
    disk_samples().clear();
}

void DiskCheck::reset() {
    disk_samples().clear();
}
