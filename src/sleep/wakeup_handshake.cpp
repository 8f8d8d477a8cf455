#include "sleep/wakeup_handshake.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/signals.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "config/settings.h"

namespace {

void interrupt_read(int) {}

// A count the daemon may not write is reported once, until a write works again.
WarnOnce write_failure;

// Ends a read that the kernel holds after `timeout_ms`: SIGALRM, caught
// without automatic restart, makes the read fail with EINTR. The daemon's own
// signals end it the same way.
class ReadTimer {
  public:
    explicit ReadTimer(unsigned int timeout_ms) {
        struct sigaction action {};
        action.sa_handler = interrupt_read;
        sigemptyset(&action.sa_mask);
        armed = sigaction(SIGALRM, &action, &saved) == 0;
        itimerval timer{};
        timer.it_value.tv_sec = timeout_ms / 1000;
        timer.it_value.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
        armed = armed && setitimer(ITIMER_REAL, &timer, nullptr) == 0;
    }
    ~ReadTimer() {
        const int saved_errno = errno;
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved, nullptr);
        errno = saved_errno;
    }
    ReadTimer(const ReadTimer&) = delete;
    ReadTimer& operator=(const ReadTimer&) = delete;
    bool ok() const { return armed; }

  private:
    struct sigaction saved {};
    bool armed = false;
};

bool read_wakeup_count_here(uint64_t& count) {
    return read_wakeup_count_file(system_paths.wakeup_count, count, wakeup_count_read_timeout_ms);
}

bool write_wakeup_count_here(uint64_t count) {
    return write_wakeup_count_file(system_paths.wakeup_count, count);
}

}  // namespace

WakeupCountReader wakeup_count_reader = read_wakeup_count_here;
WakeupCountWriter wakeup_count_writer = write_wakeup_count_here;
WakeupHandshake wakeup_handshake;

void reset_wakeup_handshake() {
    wakeup_handshake = WakeupHandshake{};
    wakeup_count_reader = read_wakeup_count_here;
    wakeup_count_writer = write_wakeup_count_here;
    write_failure = WarnOnce{};
}

// /sys/power/wakeup_count: "15\n"
bool parse_wakeup_count(std::string_view text, uint64_t& count) {
    uint64_t value = 0;
    if (!scan_unsigned(text, value)) {
        return false;
    }
    for (const char c : text) {
        if (!is_space(c)) {
            return false;
        }
    }
    count = value;
    return true;
}

bool read_wakeup_count_file(const std::string& path, uint64_t& count, unsigned int timeout_ms) {
    // Opened non-blocking, so that something other than the kernel's file in
    // its place cannot hold the open; the read itself must be allowed to wait.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return false;
    }
    char text[32];
    ssize_t got = -1;
    {
        ReadTimer timer(timeout_ms);
        if (timer.ok()) {
            got = ::read(fd, text, sizeof text - 1);
        } else {
            errno = EAGAIN;
        }
    }
    const int saved_errno = errno;
    close(fd);
    if (got < 0) {
        errno = saved_errno;
        return false;
    }
    if (!parse_wakeup_count(std::string_view(text, static_cast<std::size_t>(got)), count)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool write_wakeup_count_file(const std::string& path, uint64_t count) {
    // Truncation means nothing to the kernel's file; a fixture then holds the
    // number alone.
    return write_whole_file(path, std::to_string(count));
}

void begin_wakeup_handshake() {
    wakeup_handshake = WakeupHandshake{};
    if (!settings().wakeup_handshake_enabled) {
        return;
    }
    uint64_t count = 0;
    if (wakeup_count_reader(count)) {
        wakeup_handshake.have_count = true;
        wakeup_handshake.count = count;
    }
    // A stop request that ended the read is acted on before the machine sleeps.
    if (signal_pending()) {
        handle_pending_signals();
    }
}

bool finish_wakeup_handshake() {
    if (!wakeup_handshake.have_count) {
        return true;
    }
    wakeup_handshake.have_count = false;
    if (wakeup_count_writer(wakeup_handshake.count)) {
        write_failure.recovered();
        return true;
    }
    // The kernel refuses a count that moved with EINVAL, and any count with
    // EBUSY while it sleeps by itself (autosleep). Any other failure (a file
    // outside the unit's ReadWritePaths=, a read-only /sys) says nothing about
    // wake-up events: the machine sleeps as it would without the handshake.
    const int error = errno;
    if (error != EBUSY && error != EINVAL) {
        write_failure.warn(std::string("Cannot use the wake-up handshake: ") + strerror(error) +
                           ", sleeping without it");
        return true;
    }
    logfile.write("A wake-up event came in during the last checks, not sleeping");
    return false;
}
