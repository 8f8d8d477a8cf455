#include "core/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/warnings.h"
#include "globals.h"

namespace {

// The pid file, open and locked for the daemon's life, and the name it was
// opened under.
int pid_fd = -1;
std::string pid_path;

}  // namespace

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

bool detach() {
    if (daemon(0, 0) == 0) {
        return true;
    }
    const int error = errno;
    report_error(std::string("Cannot detach: ") + strerror(error));
    remove_pid_file();
    return false;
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
        report_warning("Cannot write pid file " + shown_value(pid_filename) + ": " +
                       (stat(pid_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)
                            ? "not a regular file"
                            : strerror(error)));
        return true;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        report_warning("Cannot write pid file " + shown_value(pid_filename) + ": not a regular file");
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        pid_fd = fd;
        return true;
    }
    if (errno != EWOULDBLOCK) {
        // A file system without locks: the pid file is still written and removed.
        report_warning("Cannot lock pid file " + shown_value(pid_filename) + ": " + strerror(errno));
        pid_fd = fd;
        return true;
    }
    // The holder writes its pid once it has detached, a moment after it took
    // the lock; give it that moment. A signal ends the wait early; it is left
    // pending for start-up, which ends anyway.
    std::string pid;
    bool cut_short = false;
    for (int attempt = 0; attempt < 20 && pid.empty() && !cut_short; ++attempt) {
        if (attempt > 0) {
            cut_short = !pause_until(time_after(get_time(), 0.05));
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
        report_warning("Cannot write pid file " + shown_value(pid_filename) + ": " + strerror(errno));
    }
}

void release_pid_file() {
    if (pid_fd >= 0) {
        close(pid_fd);
        pid_fd = -1;
    }
    pid_path.clear();
}
