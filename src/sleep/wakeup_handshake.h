// The kernel's race-free way into sleep: read /sys/power/wakeup_count before
// the last checks, write the same number back just before the state word. The
// kernel refuses the write when a wake-up event (a key, a magic packet, a USB
// device) came in since the read, so an event during the checks is not lost
// in a sleep that it should have prevented.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// How long reading the count may take. The kernel holds the read while it
// processes wake-up events; a signal ends it.
inline constexpr unsigned int wakeup_count_read_timeout_ms = 1000;

// "15\n": the count as the kernel shows it. False for anything but decimal
// digits followed by white space only.
bool parse_wakeup_count(std::string_view text, uint64_t& count);

// Reads the count from `path`, waiting at most `timeout_ms`. False, with errno
// set (EINTR when the time ran out or a signal came), when it cannot be had.
bool read_wakeup_count_file(const std::string& path, uint64_t& count, unsigned int timeout_ms);

// Writes `count` back into `path`. False, with errno set, when it is refused.
bool write_wakeup_count_file(const std::string& path, uint64_t count);

// What the handshake reads and writes through: the two functions above on
// wakeup_count_path, or a test's stand-ins.
using WakeupCountReader = bool (*)(uint64_t& count);
using WakeupCountWriter = bool (*)(uint64_t count);
extern WakeupCountReader wakeup_count_reader;
extern WakeupCountWriter wakeup_count_writer;

// The handshake of one sleep.
struct WakeupHandshake {
    bool have_count = false;  // the count was read; only then is it written back
    uint64_t count = 0;
};
extern WakeupHandshake wakeup_handshake;
void reset_wakeup_handshake();

// The first half, when WAKEUP_HANDSHAKE is on: reads the count. A file that
// does not exist or cannot be read leaves the sleep as it would be without
// the handshake.
void begin_wakeup_handshake();

// The second half, just before the state is written: writes the count back.
// When the kernel refuses it for a wake-up event (EBUSY, or EINVAL for a
// count that moved), logs "A wake-up event came in during the last checks,
// not sleeping" and returns false: the machine must stay awake. A write that
// fails otherwise (EACCES, EROFS) is warned about once until one works again,
// and the machine sleeps without the handshake.
bool finish_wakeup_handshake();
