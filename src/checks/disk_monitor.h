// The disk monitor: the share of the check period that a listed disk spent doing I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

// The last sample of one watched disk.
struct Disk {
    uint64_t last_io_time_ms = 0;  // milliseconds spent doing I/O at the last sample
    bool has_sample = false;       // a sample has been stored
    timespec sampled_at{};         // when, on the daemon's clock
};

// The samples of the watched disks, by name; a disk without an entry has none yet.
extern std::map<std::string, Disk, std::less<>> disk_samples;

// Reads /proc/diskstats and tells whether any listed disk had I/O in progress
// for more than disk_usage_threshold percent of the time since its previous
// sample (rate_seconds: the whole seconds, at least busy_check_period).
bool disk_is_busy();

// The same verdict on the text of /proc/diskstats, updating disk_samples.
bool disk_is_busy_text(std::string_view text);

// Forgets every disk's sample: after a sleep or a gap in the clock, the next
// call only stores one again.
void restart_disk_samples();

// Runs disk_is_busy; when busy, restarts the idle timer with REASON_DISK_BANDWIDTH.
void do_disk_check(timespec& idle_since);
