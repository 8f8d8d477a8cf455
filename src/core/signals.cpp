#include "core/signals.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "traffic/LinuxRawSocket.h"
#include "globals.h"
#include "base/log_file.h"
#include "traffic/packet_prefilter.h"
#include "base/warnings.h"

namespace {

// The handlers write each signal's number into this pipe, so the main program
// sees the signals in the order they came and does their work at a safe point.
int signal_pipe[2] = {-1, -1};
// Set by the handlers next to the pipe, for work that cannot wait on the pipe
// and must not spend a system call per step to look at it.
volatile sig_atomic_t signal_recorded = 0;

// The pid file, open and locked for the daemon's life, and the name it was
// opened under.
int pid_fd = -1;
std::string pid_path;

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP};

void record_signal(int signal_number) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    signal_recorded = 1;
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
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
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signal_pipe[0] = signal_pipe[1] = -1;
        fputs("Could not attach SIGINT handler\n", stderr);
        return false;
    }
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
    while (signal_pipe[0] >= 0 && ::read(signal_pipe[0], &byte, 1) == 1) {
    }
}

bool handle_pending_signals() {
    if (signal_pipe[0] < 0) {
        return false;
    }
    bool handled = false;
    unsigned char byte = 0;
    // Cleared before the pipe is read: a signal that comes meanwhile sets it
    // again or is read below.
    signal_recorded = 0;
    while (::read(signal_pipe[0], &byte, 1) == 1) {
        handled = true;
        switch (byte) {
            case SIGINT:
            case SIGTERM:
                clean_exit(0);
            case SIGUSR1:
                close_log(byte);
                break;
            case SIGUSR2:
                open_log(byte);
                break;
            case SIGHUP:
                // Rotation in one step: nothing is logged between the two.
                close_log(byte);
                open_log(byte);
                break;
            default:
                break;
        }
    }
    return handled;
}

bool signal_pending() {
    return signal_recorded != 0;
}

int signal_descriptor() {
    return signal_pipe[0];
}

void clean_exit(int status) {
    if (logfile.stream->good()) {
        logfile.write("Service stopping");
        close_log(0);
    }
    remove_pid_file();
    exit(status);
}

void remove_pid_file() {
    // Only the pid file this process holds locked is its own to remove, and
    // only while its name still leads to that file.
    struct stat held {
    }, named{};
    if (pid_fd >= 0 && fstat(pid_fd, &held) == 0 && stat(pid_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        unlink(pid_path.c_str());
    }
}

void detach() {
    if (daemon(0, 0) == 0) {
        return;
    }
    const int error = errno;
    report_error(std::string("Cannot detach: ") + strerror(error));
    remove_pid_file();
    exit(1);
}

void set_up_packet_socket(LinuxRawSocket& socket) {
    if (socket.descriptor() < 0) {
        report_error(std::string("Cannot open the packet socket: ") + strerror(socket.openError()) +
                     ", network traffic is not watched");
        return;
    }
    // The loop waits for frames itself and reads only once one is there; a
    // socket that never blocks cannot hold it past that wait.
    socket.disableBlocking();
    install_packet_prefilter(socket);
    if (!socket.setInputInterface(interface_name)) {
        report_warning("Cannot capture on interface '" + interface_name + "': " + strerror(errno) +
                       ", capturing on all interfaces");
        interface_name.clear();  // what the socket now does, as the Watching line tells
        socket.setInputInterface("");
    }
}

bool lock_pid_file() {
    release_pid_file();
    // After detaching the working directory is the root, and that is where a
    // relative name must lead already now.
    pid_path = daemonize && !pid_filename.empty() && pid_filename[0] != '/' ? "/" + pid_filename
                                                                            : pid_filename;
    // Not truncated here: while another instance holds it, the file is not ours.
    // O_NONBLOCK, so that a FIFO in its place cannot hold start-up.
    const int fd =
        open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    struct stat info {};
    if (fd < 0) {
        const int error = errno;
        report_warning("Cannot write pid file " + pid_filename + ": " +
                       (stat(pid_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)
                            ? "not a regular file"
                            : strerror(error)));
        return true;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        report_warning("Cannot write pid file " + pid_filename + ": not a regular file");
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        pid_fd = fd;
        return true;
    }
    if (errno != EWOULDBLOCK) {
        // A file system without locks: the pid file is still written and removed.
        report_warning("Cannot lock pid file " + pid_filename + ": " + strerror(errno));
        pid_fd = fd;
        return true;
    }
    // The holder writes its pid once it has detached, a moment after it took
    // the lock; give it that moment.
    std::string pid;
    for (int attempt = 0; attempt < 20 && pid.empty(); ++attempt) {
        if (attempt > 0) {
            const timespec moment{0, 50 * 1000 * 1000};
            nanosleep(&moment, nullptr);
        }
        char text[32] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
            pid += text[i];
        }
    }
    close(fd);
    report_error("Another instance is running (pid " + (pid.empty() ? "unknown" : pid) +
                 "), exiting early");
    return false;
}

void write_pid_to_file() {
    if (pid_fd < 0) {
        return;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(pid_fd, 0) != 0 ||
        pwrite(pid_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        report_warning("Cannot write pid file " + pid_filename + ": " + strerror(errno));
    }
}

void release_pid_file() {
    if (pid_fd >= 0) {
        close(pid_fd);
        pid_fd = -1;
    }
    pid_path.clear();
}
