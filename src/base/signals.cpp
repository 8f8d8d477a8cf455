#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "base/clock.h"
#include "base/log_file.h"

namespace {

// The signal record.
struct SignalRecord {
    // The handlers write each signal's number into this pipe, so the main
    // program sees the signals in the order they came and does their work at
    // a safe point.
    int pipe[2] = {-1, -1};
    // Set by the handlers next to the pipe, for work that cannot wait on the
    // pipe and must not spend a system call per step to look at it. The waits
    // watch both.
    volatile sig_atomic_t recorded = 0;
    // A SIGINT or SIGTERM has been handled: the daemon is on its way out.
    bool stopping = false;
    bool reload_wanted = false;
};
SignalRecord record;

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP};

void record_signal(int signal_number) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    record.recorded = 1;
    [[maybe_unused]] const ssize_t n = ::write(record.pipe[1], &byte, 1);
    errno = saved_errno;
}

bool install(int signal_number, const char* message) {
    struct sigaction action {};
    action.sa_handler = record_signal;
    // While one handler records its signal the others wait. Otherwise the
    // kernel, delivering two pending signals at once, would run the second
    // handler first and SIGUSR2 could overtake the SIGUSR1 sent before it.
    sigemptyset(&action.sa_mask);
    for (const int other : handled_signals) {
        sigaddset(&action.sa_mask, other);
    }
    action.sa_flags = 0;  // no SA_RESTART: a signal cuts a wait short
    if (sigaction(signal_number, &action, nullptr) != 0) {
        fputs(message, stderr);
        return false;
    }
    return true;
}

}  // namespace

bool install_signal_handlers() {
    // Without the pipe no handler could pass its signal on.
    if (record.pipe[0] < 0 && pipe2(record.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        record.pipe[0] = record.pipe[1] = -1;
        fputs("Could not attach SIGINT handler\n", stderr);
        return false;
    }
    watch_signals(record.pipe[0], &record.recorded);
    if (!(install(SIGINT, "Could not attach SIGINT handler\n") &&
          install(SIGTERM, "Could not attach SIGTERM handler\n") &&
          install(SIGUSR1, "Could not attach SIGUSR1 handler\n") &&
          install(SIGUSR2, "Could not attach SIGUSR2 handler\n") &&
          install(SIGHUP, "Could not attach SIGHUP handler\n"))) {
        return false;
    }
    // A standard output or log whose reader has gone must fail the write, not
    // end the daemon.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        fputs("Could not ignore SIGPIPE\n", stderr);
        return false;
    }
    return true;
}

void reset_signal_handlers() {
    for (const int signal_number : handled_signals) {
        signal(signal_number, SIG_DFL);
    }
    signal(SIGPIPE, SIG_DFL);
    unsigned char byte = 0;
    while (record.pipe[0] >= 0 && ::read(record.pipe[0], &byte, 1) == 1) {
    }
    record.recorded = 0;
    record.stopping = false;
    record.reload_wanted = false;
}

bool handle_pending_signals() {
    if (record.pipe[0] < 0 || record.stopping) {
        return false;
    }
    bool handled = false;
    unsigned char byte = 0;
    // Cleared before the pipe is read: a signal that comes meanwhile sets it
    // again or is read below.
    record.recorded = 0;
    while (!record.stopping && ::read(record.pipe[0], &byte, 1) == 1) {
        handled = true;
        switch (byte) {
            case SIGINT:
            case SIGTERM:
                record.stopping = true;
                break;
            case SIGUSR1:
                close_log();
                break;
            case SIGUSR2:
                open_log_again();
                break;
            case SIGHUP:
                // Rotation in one step: nothing is logged between the two.
                close_log();
                open_log_again();
                // The configuration is read again by the main loop, between
                // two passes, where nothing is half done.
                record.reload_wanted = true;
                break;
            default:
                break;
        }
    }
    // A stop stays pending, so that every wait from now on returns at once
    // and whatever the daemon was doing ends on its way back to main. Nothing
    // that came after it is acted on.
    if (record.stopping) {
        record.recorded = 1;
    }
    return handled;
}

bool stop_requested() {
    return record.stopping;
}

bool take_reload_request() {
    const bool wanted = record.reload_wanted;
    record.reload_wanted = false;
    return wanted;
}
