#include "checks/terminals.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/paths.h"
#include "base/text_input.h"

namespace {

// A fixed-size field of a utmp record: up to its first NUL, or all of it.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A name below /dev made only of plain components: no empty one, no "." or
// "..", no leading slash. utmp is written by programs that run for users, and
// its line must not lead the daemon out of /dev.
bool plain_device_name(std::string_view line) {
    if (line.empty() || line.size() > 64) {
        return false;
    }
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find('/', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        const std::string_view part = line.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    for (const char c : line) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// The fields after the command of a /proc/PID/stat line: its name may hold
// blanks and parentheses, so they begin after the last ")".
std::optional<std::string_view> stat_fields(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return stat.substr(close + 1);
}

// The `n`th number (0 the first) after the state of a /proc/PID/stat line.
std::optional<uint64_t> stat_number(std::string_view stat, int n) {
    const std::optional<std::string_view> fields = stat_fields(stat);
    if (!fields) {
        return std::nullopt;
    }
    WordReader words(*fields);
    std::string_view word;
    if (!words.next(word)) {  // the state
        return std::nullopt;
    }
    for (int i = 0; i <= n; ++i) {
        if (!words.next(word)) {
            return std::nullopt;
        }
    }
    // tty_nr is printed as a signed int; a negative one is no terminal.
    if (!word.empty() && word[0] == '-') {
        return 0;
    }
    uint64_t value = 0;
    std::string_view rest = word;
    if (!scan_unsigned(rest, value) || !rest.empty()) {
        return std::nullopt;
    }
    return value;
}

std::string proc_path(pid_t pid) {
    return system_paths.proc + "/" + std::to_string(pid);
}

// The children of `pid` as its tasks' children files list them; false when
// the kernel keeps no such files (built without them) or the process is gone.
bool listed_children(pid_t pid, std::vector<pid_t>& children) {
    const std::string tasks = proc_path(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool any_file = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string text;
        if (!read_file(tasks + "/" + entry->d_name + "/children", text, 64 * 1024).ok()) {
            continue;
        }
        any_file = true;
        WordReader words(text);
        std::string_view word;
        while (words.next(word)) {
            uint64_t child = 0;
            std::string_view rest = word;
            if (scan_unsigned(rest, child) && rest.empty() && child > 0 && child < (1u << 30)) {
                children.push_back(static_cast<pid_t>(child));
            }
        }
    }
    closedir(dir);
    return any_file;
}

// Every process's parent, from each /proc/PID/stat: the way to the children
// where no children files are kept.
std::multimap<pid_t, pid_t> every_parent() {
    std::multimap<pid_t, pid_t> by_parent;
    DIR* dir = opendir(system_paths.proc.c_str());
    if (dir == nullptr) {
        return by_parent;
    }
    while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        uint64_t pid = 0;
        if (!scan_unsigned(name, pid) || !name.empty() || pid == 0 || pid >= (1u << 30)) {
            continue;
        }
        std::string stat;
        if (!read_file(proc_path(static_cast<pid_t>(pid)) + "/stat", stat, 4096).ok()) {
            continue;
        }
        if (const std::optional<pid_t> parent = parse_stat_parent(stat)) {
            by_parent.emplace(*parent, static_cast<pid_t>(pid));
        }
    }
    closedir(dir);
    return by_parent;
}

}  // namespace

std::vector<UtmpLogin> parse_utmp(std::string_view bytes) {
    std::vector<UtmpLogin> logins;
    for (std::size_t at = 0; at + sizeof(utmp) <= bytes.size(); at += sizeof(utmp)) {
        utmp record;
        std::memcpy(&record, bytes.data() + at, sizeof record);
        if (record.ut_type != USER_PROCESS || record.ut_user[0] == '\0') {
            continue;
        }
        logins.push_back({field_text(record.ut_line), field_text(record.ut_user),
                          field_text(record.ut_host), record.ut_pid});
    }
    return logins;
}

bool read_utmp(std::vector<UtmpLogin>& logins) {
    logins.clear();
    std::string bytes;
    // A file of a few hundred logins; the rest of a larger one is not read.
    const ReadResult read = read_file(system_paths.utmp, bytes, 4 * 1024 * 1024);
    if (!read.ok()) {
        const int error = errno != 0 ? errno : EIO;
        struct stat info;
        if (stat(system_paths.utmp.c_str(), &info) != 0 && errno == ENOENT) {
            return true;
        }
        errno = error;
        return false;
    }
    logins = parse_utmp(bytes);
    return true;
}

bool process_running(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

bool login_alive(const UtmpLogin& login) {
    if (login.pid <= 0) {
        return true;
    }
    struct stat info;
    if (stat(proc_path(login.pid).c_str(), &info) == 0) {
        return true;
    }
    // /proc may hide other users' processes (hidepid, the unit's
    // ProtectProc=invisible); a signal 0 still tells whether one runs.
    return process_running(login.pid);
}

std::optional<double> terminal_last_input(std::string_view line, uint64_t device) {
    if (!plain_device_name(line)) {
        return std::nullopt;
    }
    const std::string path = system_paths.dev + "/" + std::string(line);
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    if (device != 0 && S_ISCHR(info.st_mode) && info.st_rdev != device) {
        return std::nullopt;
    }
    return static_cast<double>(info.st_atim.tv_sec) + info.st_atim.tv_nsec / 1e9;
}

std::optional<uint64_t> parse_stat_terminal(std::string_view stat) {
    // After the state: ppid, pgrp, session, tty_nr.
    return stat_number(stat, 3);
}

std::optional<pid_t> parse_stat_parent(std::string_view stat) {
    const std::optional<uint64_t> parent = stat_number(stat, 0);
    if (!parent || *parent == 0 || *parent >= (1u << 30)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*parent);
}

std::string terminal_name(uint64_t device) {
    const unsigned int major_number = major(device);
    const unsigned int minor_number = minor(device);
    // Unix98 pseudo-terminal slaves; the first major has room for all of
    // them since minors have 20 bits.
    if (major_number >= 136 && major_number <= 143) {
        return "pts/" + std::to_string((major_number - 136) * 256 + minor_number);
    }
    if (major_number == 4 && minor_number < 64) {
        return "tty" + std::to_string(minor_number);
    }
    if (major_number == 4 && minor_number < 256) {
        return "ttyS" + std::to_string(minor_number - 64);
    }
    return "";
}

std::vector<pid_t> process_tree(pid_t leader, int max_depth, std::size_t max_processes) {
    std::vector<pid_t> tree;
    if (leader <= 0) {
        return tree;
    }
    tree.push_back(leader);
    std::optional<std::multimap<pid_t, pid_t>> parents;  // made once, when needed
    std::size_t generation_start = 0;
    for (int depth = 0; depth < max_depth && tree.size() < max_processes; ++depth) {
        const std::size_t generation_end = tree.size();
        for (std::size_t i = generation_start; i < generation_end; ++i) {
            std::vector<pid_t> children;
            if (!listed_children(tree[i], children)) {
                if (!parents) {
                    parents = every_parent();
                }
                const auto [first, last] = parents->equal_range(tree[i]);
                for (auto it = first; it != last; ++it) {
                    children.push_back(it->second);
                }
            }
            for (const pid_t child : children) {
                if (tree.size() >= max_processes) {
                    break;
                }
                if (std::find(tree.begin(), tree.end(), child) == tree.end()) {
                    tree.push_back(child);
                }
            }
        }
        generation_start = generation_end;
    }
    return tree;
}

std::vector<HeldTerminal> process_terminals(const std::vector<pid_t>& processes) {
    std::vector<HeldTerminal> terminals;
    for (const pid_t pid : processes) {
        std::string stat;
        if (!read_file(proc_path(pid) + "/stat", stat, 4096).ok()) {
            continue;
        }
        const std::optional<uint64_t> device = parse_stat_terminal(stat);
        if (!device || *device == 0) {
            continue;
        }
        const std::string name = terminal_name(*device);
        const bool known = std::any_of(terminals.begin(), terminals.end(),
                                       [&](const HeldTerminal& t) { return t.device == *device; });
        if (!name.empty() && !known) {
            terminals.push_back({name, *device});
        }
    }
    return terminals;
}

std::optional<double> latest_terminal_input(const std::vector<pid_t>& processes,
                                            const std::vector<UtmpLogin>& logins) {
    std::optional<double> latest;
    const auto take = [&latest](std::optional<double> input) {
        if (input && (!latest || *input > *latest)) {
            latest = input;
        }
    };
    for (const HeldTerminal& terminal : process_terminals(processes)) {
        take(terminal_last_input(terminal.name, terminal.device));
    }
    for (const UtmpLogin& login : logins) {
        if (login.pid > 0 &&
            std::find(processes.begin(), processes.end(), login.pid) != processes.end()) {
            take(terminal_last_input(login.line));
        }
    }
    return latest;
}

bool terminal_idle_past(double last_input, double now, uint32_t idle_limit_minutes) {
    return idle_limit_minutes != 0 && now - last_input > idle_limit_minutes * 60.0;
}

bool count_utmp_users(uint32_t idle_limit_minutes, double now, unsigned int& count) {
    std::vector<UtmpLogin> logins;
    if (!read_utmp(logins)) {
        return false;
    }
    count = 0;
    for (const UtmpLogin& login : logins) {
        if (!login_alive(login)) {
            continue;
        }
        if (idle_limit_minutes != 0) {
            const std::optional<double> input = terminal_last_input(login.line);
            if (input && terminal_idle_past(*input, now, idle_limit_minutes)) {
                continue;
            }
        }
        ++count;
    }
    return true;
}
