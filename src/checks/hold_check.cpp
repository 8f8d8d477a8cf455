#include "checks/hold_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "checks/inhibitor_check.h"
#include "checks/terminals.h"
#include "config/settings.h"

namespace {

HoldCheckState& kept() {
    return the_hold_check().state;
}

}  // namespace

namespace {

// The pids in the first max_hold_file_bytes of the regular file `name` in the
// directory `directory`; none when it cannot be read or holds anything else.
std::vector<pid_t> read_hold_pids(int directory, const char* name, const struct stat& file) {
    std::vector<pid_t> pids;
    if (file.st_size <= 0 || static_cast<std::size_t>(file.st_size) > max_hold_file_bytes) {
        return pids;
    }
    // Not blocking: the entry may have been swapped for a FIFO since it was
    // looked at.
    const int descriptor =
        openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return pids;
    }
    char buffer[max_hold_file_bytes + 1];
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    close(descriptor);
    if (got > 0) {
        parse_hold_pids(std::string_view(buffer, static_cast<std::size_t>(got)), pids);
    }
    return pids;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the directory is the one in which the last read found no hold, and
// has not changed since: one stat, not a read of its entries, on a quiet
// machine.
// Making, removing or renaming an entry moves the directory's modification
// and change times on, a change of its owner or mode the change time. The
// times are only trusted when they lay more than a second before that read,
// as the file system's clock is coarse: a change within the same tick would
// leave them as they were.
bool unchanged_without_holds(const std::string& directory) {
    if (!kept().quiet_directory) {
        return false;
    }
    const struct stat& seen = *kept().quiet_directory;
    struct stat now {};
    return stat(directory.c_str(), &now) == 0 && now.st_dev == seen.st_dev &&
           now.st_ino == seen.st_ino && now.st_mode == seen.st_mode && now.st_uid == seen.st_uid &&
           same_time(now.st_mtim, seen.st_mtim) && same_time(now.st_ctim, seen.st_ctim);
}

// Whether a directory read at `read_at` (wall-clock seconds, the file
// system's clock) may be taken as unchanged while its times stay as they were.
bool changes_would_show(const struct stat& status, double read_at) {
    const auto before_read = [read_at](const timespec& t) {
        return static_cast<double>(t.tv_sec) + 2.0 < read_at;
    };
    return before_read(status.st_mtim) && before_read(status.st_ctim);
}

}  // namespace

// 4242
// 4250
bool parse_hold_pids(std::string_view text, std::vector<pid_t>& pids) {
    pids.clear();
    if (text.empty() || text.size() > max_hold_file_bytes) {
        return false;
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        long pid = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (end == std::string_view::npos || line.empty() || line[0] < '1' || line[0] > '9' ||
            error != std::errc{} || rest != line.data() + line.size() || pid > INT_MAX) {
            pids.clear();
            return false;
        }
        pids.push_back(static_cast<pid_t>(pid));
        text.remove_prefix(end + 1);
    }
    return true;
}

bool hold_directory_trusted(const struct stat& status, uid_t trusted_user) {
    const bool owner_trusted = status.st_uid == 0 || status.st_uid == trusted_user;
    return owner_trusted && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool list_holds(const std::string& directory, std::vector<Hold>& holds,
                struct stat* directory_status) {
    holds.clear();
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == ENOENT;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        const int saved = errno;
        close(descriptor);
        errno = saved;
        return false;
    }
    if (!hold_directory_trusted(status, geteuid())) {
        close(descriptor);
        errno = EPERM;
        return false;
    }
    if (directory_status != nullptr) {
        *directory_status = status;
    }
    DIR* entries = fdopendir(descriptor);
    if (entries == nullptr) {
        const int saved = errno;
        close(descriptor);
        errno = saved;
        return false;
    }
    while (const dirent* entry = readdir(entries)) {
        struct stat file {};
        if (fstatat(descriptor, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(file.st_mode)) {
            holds.push_back(
                {entry->d_name, file.st_mtime, read_hold_pids(descriptor, entry->d_name, file)});
        }
    }
    closedir(entries);
    std::sort(holds.begin(), holds.end(),
              [](const Hold& a, const Hold& b) { return a.name < b.name; });
    return true;
}

const Hold* current_hold(const std::vector<Hold>& holds, unsigned max_age_hours, time_t now) {
    const Hold* newest = nullptr;
    std::set<std::pair<std::string, time_t>> still_old;
    std::set<std::pair<std::string, time_t>> still_gone;
    for (const Hold& hold : holds) {
        const double age = difftime(now, hold.modified);
        const std::pair<std::string, time_t> key{hold.name, hold.modified};
        if (max_age_hours != 0 && age > static_cast<double>(max_age_hours) * 3600.0) {
            if (kept().warned_old_holds.count(key) == 0) {
                report_warning("Hold " + shown_bus_text(hold.name) + " is older than " +
                               std::to_string(max_age_hours) + " hours and no longer counts");
            }
            still_old.insert(key);
        } else if (!hold.pids.empty() &&
                   std::none_of(hold.pids.begin(), hold.pids.end(), process_running)) {
            // The job and its wrapper ended without removing the file (the
            // wrapper killed by SIGKILL, the machine reset before /run was
            // cleared).
            if (kept().warned_gone_holds.count(key) == 0) {
                report_warning("Hold " + shown_bus_text(hold.name) +
                               ": its processes are gone, no longer counts");
            }
            still_gone.insert(key);
        } else if (newest == nullptr || hold.modified > newest->modified) {
            newest = &hold;
        }
    }
    // Files that went away or were renewed are forgotten.
    kept().warned_old_holds = std::move(still_old);
    kept().warned_gone_holds = std::move(still_gone);
    return newest;
}

Verdict HoldCheck::round() {
    if (settings().hold_dir.empty()) {
        return Verdict::idle;
    }
    if (unchanged_without_holds(settings().hold_dir)) {
        return Verdict::idle;  // kept only after a read that worked
    }
    state.quiet_directory.reset();
    std::vector<Hold> holds;
    const double read_at = wall_clock_now();
    struct stat status {};
    ++state.directory_reads;
    if (!list_holds(settings().hold_dir, holds, &status)) {
        const std::string why = errno == EPERM ? std::string("users other than root can write it")
                                               : std::string(strerror(errno));
        state.directory_failure.warn("Cannot read the hold directory " +
                                     shown_bus_text(settings().hold_dir) + ": " + why);
        check_failed("hold", why);
        return Verdict::idle;
    }
    state.directory_failure.recovered();
    // A directory that does not exist has no status to watch: it is looked
    // for again each round.
    if (holds.empty() && status.st_ino != 0 && changes_would_show(status, read_at)) {
        state.quiet_directory = status;
    }
    if (const Hold* hold = current_hold(holds, settings().hold_max_age, time(nullptr))) {
        state.last_hold = hold->name;
        check_culprit("hold", hold_text(hold->name));
        return Verdict::busy;
    }
    return Verdict::idle;
}

std::string hold_text(const std::string& name) {
    return "hold " + shown_bus_text(name);
}

bool HoldCheck::watches() const {
    return !settings().hold_dir.empty();
}

std::string HoldCheck::watching() const {
    return settings().hold_dir.empty() ? std::string()
                                       : "holds in " + shown_value(settings().hold_dir);
}

nlohmann::json HoldCheck::reset_details() const {
    return {{"hold", state.last_hold}, {"directory", settings().hold_dir}};
}

nlohmann::json HoldCheck::not_sleeping(double since) const {
    return {{"reason", "hold"},
            {"text", hold_text(state.last_hold)},
            {"hold", state.last_hold},
            {"since", since}};
}
