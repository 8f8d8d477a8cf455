#include "traffic/LinuxSocketCommon.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/clock.h"
#include "base/warnings.h"

namespace LinuxSocketCommon {

namespace {

bool set_nonblocking_flag(int fd, bool nonblocking, const char* label) {
    int flags = fcntl(fd, F_GETFL);
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) == 0) {
        return true;
    }
    report_system_error(label);
    return false;
}

// A receive failure that repeats is printed once, and again at most once a
// minute while it lasts, so that a broken socket cannot fill standard error.
// A frame received ends the streak.
struct RepeatedFailure {
    WarnOnce streak;  // printed, and no frame since
    const char* label = nullptr;
    int error = 0;
    timespec printed{};
};
RepeatedFailure last_failure;

void report_receive_failure(const char* label) {
    const int error = errno;
    const timespec now = get_time();
    const double since = seconds_between(now, last_failure.printed);
    // Another failure, or the same one a minute on, is printed again.
    if (last_failure.label != label || last_failure.error != error ||
        !(since >= 0 && since < 60.0)) {
        last_failure.streak.recovered();
    }
    if (!last_failure.streak.failed()) {
        return;
    }
    last_failure.label = label;
    last_failure.error = error;
    last_failure.printed = now;
    errno = error;
    report_system_error(label);
    errno = error;
}

// The wait before a read or write: 0 when it ran out, -1 when it failed, 1 when
// the descriptor is ready or no wait applies.
int wait_if_blocking(int fd, short events, double timeout, timespec& interval) {
    if (!isBlockingEnabled(fd) || timeout <= 0) {
        return 1;
    }
    return doBlockingTimeout(fd, events, interval);
}

}  // namespace

void resetReceiveFailures() {
    last_failure = {};
}

bool enableBlocking(int fd) {
    return set_nonblocking_flag(fd, false, "LinuxSocketCommon::enableBlocking");
}

bool disableBlocking(int fd) {
    return set_nonblocking_flag(fd, true, "LinuxSocketCommon::disableBlocking");
}

bool isBlockingEnabled(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

void setBlockingTimeout(double seconds, double& timeout, timespec& interval) {
    if (!(seconds > 0)) {
        timeout = -1.0;
        return;
    }
    timeout = seconds;
    const double whole = std::floor(seconds);
    interval.tv_sec = static_cast<time_t>(whole);
    interval.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
}

int doBlockingTimeout(int fd, short events, timespec& interval) {
    pollfd entry{fd, events, 0};
    const int result = ppoll(&entry, 1, &interval, nullptr);
    // A wait that a signal cut short is no error.
    if (result == -1 && errno != EINTR) {
        report_system_error("LinuxSocketCommon::doBlockingTimeout");
    }
    return result;
}

int read(int fd, char* buffer, unsigned int size, double timeout, timespec& interval,
         sockaddr* address, unsigned int addressLength) {
    // A failed wait returns at once: going on to a blocking receive would wait
    // for a frame without limit and hold the idle timer on a quiet network.
    const int ready = wait_if_blocking(fd, POLLIN, timeout, interval);
    if (ready <= 0) {
        return ready;
    }
    socklen_t length = addressLength;
    const ssize_t received = recvfrom(fd, buffer, size, 0, address, &length);
    if (received == -1) {
        report_receive_failure("LinuxSocketCommon::read");
    } else {
        last_failure = {};
    }
    return static_cast<int>(received);
}

int write(int fd, const char* data, unsigned int size, double timeout, timespec& interval,
          sockaddr* address, unsigned int addressLength) {
    const int ready = wait_if_blocking(fd, POLLOUT, timeout, interval);
    if (ready <= 0) {
        return ready;
    }
    const ssize_t sent = sendto(fd, data, size, 0, address, addressLength);
    if (sent == -1 && errno != EAGAIN) {
        report_system_error("LinuxSocketCommon::write");
    }
    return static_cast<int>(sent);
}

bool clearBuffer(int fd, sockaddr* address, unsigned int addressLength, const timespec& deadline) {
    if (fd < 0) {
        return true;
    }
    // Under a flood the queue never runs dry, and every frame that arrives
    // while draining is a live one anyway: the drain ends at its deadline, so
    // that the loop and its checks go on. A signal is not kept waiting even
    // that long: the drain stops for it and is called again once its work is
    // done.
    char scratch[1];
    for (;;) {
        if (signal_pending()) {
            return false;
        }
        socklen_t length = addressLength;
        const ssize_t received =
            recvfrom(fd, scratch, sizeof scratch, MSG_DONTWAIT, address, &length);
        if (received == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                report_receive_failure("LinuxSocketCommon::read");
            }
            return true;
        }
        if (received == 0 || seconds_between(get_time(), deadline) > 0) {
            return true;
        }
    }
}

void shutdown(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    close(fd);
}

}  // namespace LinuxSocketCommon
