#include "report/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/clock.h"
#include "base/text_input.h"

std::string notify_socket;
double watchdog_seconds = 0.0;

namespace {

// The watchdog's last keep-alive.
struct WatchdogSent {
    bool watchdog_sent = false;
    timespec last_watchdog{};
};
WatchdogSent sent;

// The interval that WATCHDOG_USEC asks for, in seconds; 0 when there is none
// or it is meant for another process.
double requested_watchdog_seconds() {
    const char* pid = getenv("WATCHDOG_PID");
    if (pid != nullptr) {
        std::string_view text = pid;
        uint64_t value = 0;
        if (!scan_unsigned(text, value) || !text.empty() ||
            value != static_cast<uint64_t>(getpid())) {
            return 0.0;
        }
    }
    const char* usec = getenv("WATCHDOG_USEC");
    if (usec == nullptr) {
        return 0.0;
    }
    std::string_view text = usec;
    uint64_t value = 0;
    if (!scan_unsigned(text, value) || !text.empty()) {
        return 0.0;
    }
    return static_cast<double>(value) / 1e6;
}

}  // namespace

void read_notify_environment() {
    const char* path = getenv("NOTIFY_SOCKET");
    notify_socket = path != nullptr ? path : "";
    watchdog_seconds = requested_watchdog_seconds();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

bool notify_service_manager(const std::string& assignments) {
    const std::string& path = notify_socket;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = path.size();
    if (length == 0 || length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) {
        return false;
    }
    memcpy(address.sun_path, path.data(), length);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // the abstract namespace
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = sendto(fd, assignments.data(), assignments.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
    close(fd);
    return sent == static_cast<ssize_t>(assignments.size());
}

void notify_watchdog() {
    if (watchdog_seconds <= 0.0) {
        return;
    }
    const timespec now = get_time();
    if (sent.watchdog_sent && seconds_between(now, sent.last_watchdog) < watchdog_seconds / 4) {
        return;
    }
    notify_service_manager("WATCHDOG=1");
    sent.watchdog_sent = true;
    sent.last_watchdog = now;
}

bool next_watchdog_time(timespec& due) {
    if (watchdog_seconds <= 0.0) {
        return false;
    }
    due = sent.watchdog_sent ? time_after(sent.last_watchdog, watchdog_seconds / 4) : get_time();
    return true;
}

void reset_notify() {
    notify_socket.clear();
    watchdog_seconds = 0.0;
    sent.watchdog_sent = false;
    sent.last_watchdog = {};
}

void keep_watchdog_during_waits() {
    static const WaitKeepAlive watchdog{
        notify_watchdog,
        [](timespec& due, double& join) {
            join = std::min(keep_alive_join_seconds, watchdog_seconds / 8);
            return next_watchdog_time(due);
        },
    };
    keep_alive_during_waits(&watchdog);
}
