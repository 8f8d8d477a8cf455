// The disk monitor: the share of the check period that a listed disk spent doing I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "checks/check.h"

// The last sample of one watched disk.
struct Disk {
    uint64_t last_io_time_ms = 0;  // milliseconds spent doing I/O at the last sample
    bool has_sample = false;       // a sample has been stored
    timespec sampled_at{};         // when, on the daemon's clock
};

// The samples of the watched disks, by name; a disk without an entry has none yet.
std::map<std::string, Disk, std::less<>>& disk_samples();

// Reads /proc/diskstats and tells whether any listed disk had I/O in progress
// for more than disk_usage_threshold percent of the time since its previous
// sample (rate_seconds: the whole seconds, at least busy_check_period).
bool disk_is_busy();

// The same verdict on the text of /proc/diskstats, updating disk_samples.
bool disk_is_busy_text(std::string_view text);

// Forgets every disk's sample: after a sleep or a gap in the clock, the
// next call only stores one again.
void restart_disk_samples();

// The disk check: disk_is_busy.
class DiskCheck : public Check {
  public:
    std::map<std::string, Disk, std::less<>> samples;  // the last sample of each watched one
    ResetReason reason() const override { return REASON_DISK_BANDWIDTH; }
    const char* label() const override { return "disk_bandwidth"; }
    const char* name() const override { return "disk"; }
    SampledCheck switch_key() const override;
    bool enabled() const override;
    std::string watching() const override;
    std::string reason_text() const override { return "disk bandwidth threshold exceeded"; }
    const uint32_t* threshold() const override;
    const char* unit() const override { return "% of the period doing I/O"; }
    Verdict round() override;
    void restart_samples() override { restart_disk_samples(); }
    void reset() override;
};
