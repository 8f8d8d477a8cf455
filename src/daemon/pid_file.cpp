#include "daemon/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/own_file.h"
#include "base/warnings.h"
#include "config/settings.h"

namespace {

// The pid file, open for the daemon's life, and the name it was opened under.
// The single-instance lock is held on a file of its own beside the pid file,
// PIDFILE.lock, which only root can open (mode 0600): any user may open the
// readable pid file, and one lock through such a descriptor would otherwise
// keep the daemon from starting.
struct PidFiles {
    int pid_fd = -1;
    std::string pid_path;
    int lock_fd = -1;
    std::string lock_path;
};
PidFiles pid_files;

void warn_pid_file_unwritable(const std::string& why) {
    report_warning("Cannot write pid file " + shown_value(settings().pid_filename) + ": " + why);
}

bool same_file(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return fd >= 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Whether the open file is one the daemon can have made: its user's, and
// under no other name. In a directory that others can write, another user's
// file (a lock that user holds, to keep the daemon from starting; a pid file
// that user could rewrite) or a hard link to a file elsewhere, which writing
// the pid would overwrite, is not.
bool daemons_own(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_uid == geteuid() && info.st_nlink <= 1;
}

// Opens `path` read-write, creating it with `mode`, as a file of the daemon's
// own (see open_own_file and daemons_own). A file under the name that is not
// the daemon's is warned about as "SHOWN is not the daemon's own file,
// refused", removed, and a fresh one made in its place.
OwnFile open_daemons_file(const std::string& path, const std::string& shown, mode_t mode) {
    bool warned = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        OwnFile file = open_own_file(path, O_RDWR | O_CREAT, mode, false);
        if (file.fd < 0 || daemons_own(file.fd)) {
            return file;
        }
        close(file.fd);
        if (!warned) {
            report_warning(shown + " is not the daemon's own file, refused");
            warned = true;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            break;
        }
    }
    // Not removable, or what is made under the name is never the daemon's own
    // (a file system that maps root to another user).
    OwnFile refused;
    refused.error = "not the daemon's own file";
    return refused;
}

// Takes the lock: 0 once held, EWOULDBLOCK while another instance holds it,
// another errno when it cannot be taken (`error` says why).
int take_lock(std::string& error) {
    // An instance that ends removes the lock file, maybe between this open and
    // this lock: a lock on a file the name no longer leads to is no lock.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const OwnFile lock =
            open_daemons_file(pid_files.lock_path, shown_value(pid_files.lock_path), 0600);
        if (lock.fd < 0) {
            error = shown_value(pid_files.lock_path) + ": " +
                    (lock.symbolic_link ? std::string("is a symbolic link") : lock.error);
            return EINVAL;
        }
        if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            error = strerror(code);
            close(lock.fd);
            return code == EWOULDBLOCK ? EWOULDBLOCK : (code != 0 ? code : EINVAL);
        }
        if (same_file(lock.fd, pid_files.lock_path)) {
            pid_files.lock_fd = lock.fd;
            return 0;
        }
        close(lock.fd);
    }
    error = "the lock file keeps being replaced";
    return EINVAL;
}

}  // namespace

void remove_pid_file() {
    // Only the pid file this process holds is its own to remove, and only
    // while its name still leads to that file; the lock file goes last, so
    // that no other instance can take the lock while the pid file is still ours.
    if (same_file(pid_files.pid_fd, pid_files.pid_path)) {
        unlink(pid_files.pid_path.c_str());
    }
    if (same_file(pid_files.lock_fd, pid_files.lock_path)) {
        unlink(pid_files.lock_path.c_str());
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
    pid_files.pid_path = settings().daemonize && !settings().pid_filename.empty() &&
                                 settings().pid_filename[0] != '/'
                             ? "/" + settings().pid_filename
                             : settings().pid_filename;
    pid_files.lock_path = pid_files.pid_path + ".lock";
    // Not truncated here: while another instance holds the lock, the file is not ours.
    const OwnFile file =
        open_daemons_file(pid_files.pid_path, shown_value(settings().pid_filename), 0644);
    if (file.symbolic_link) {
        report_error("Pid file " + shown_value(settings().pid_filename) +
                     " is a symbolic link, refused");
        return false;
    }
    if (file.fd < 0) {
        warn_pid_file_unwritable(file.error);
        return true;
    }
    const int fd = file.fd;
    std::string error;
    const int locked = take_lock(error);
    if (locked != EWOULDBLOCK) {
        if (locked != 0) {
            // A file system without locks: the pid file is still written and removed.
            report_warning("Cannot lock pid file " + shown_value(settings().pid_filename) + ": " +
                           error);
        }
        pid_files.pid_fd = fd;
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
    // A dry run to watch what the running service would do is the usual way
    // to get here by mistake.
    report_error(
        "Another instance is running (pid " + (pid.empty() ? "unknown" : pid) + "), exiting early" +
        (settings().dry_run ? "; a dry run beside the running service needs its own --pidfile "
                              "(and --log)"
                            : ""));
    return false;
}

void write_pid_to_file() {
    if (pid_files.pid_fd < 0) {
        return;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(pid_files.pid_fd, 0) != 0 || pwrite(pid_files.pid_fd, text.data(), text.size(),
                                                      0) != static_cast<ssize_t>(text.size())) {
        const int error = errno;  // before anything else can change it
        warn_pid_file_unwritable(strerror(error));
    }
}

void release_pid_file() {
    for (int* fd : {&pid_files.pid_fd, &pid_files.lock_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    pid_files.pid_path.clear();
    pid_files.lock_path.clear();
}
