#include "cli/status_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/paths.h"
#include "base/text_input.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/terminals.h"
#include "cli/command_line.h"
#include "config/settings.h"
#include "report/status_file.h"
#include "sleep/sleep_states.h"

using nlohmann::json;

namespace {

// The member `key` of `object`; null when there is none, so that a file
// from another version or a damaged one reads as missing values.
const json& field(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::string number_text(double value) {
    char text[32];
    // Whole numbers without a fraction, others with one decimal.
    const bool whole = std::fabs(value) < 1e15 && std::floor(value) == value;
    snprintf(text, sizeof text, whole ? "%.0f" : "%.1f", value);
    return text;
}

double number(const json& value, double otherwise = 0.0) {
    return value.is_number() ? value.get<double>() : otherwise;
}

// The file keeps a name's controls as JSON escapes; the terminal gets them as \xNN.
std::string text(const json& value) {
    return value.is_string() ? shown_value(value.get<std::string>()) : std::string();
}

std::string endpoint(const json& address, const json& port, const json& local_port) {
    return text(address) + ":" + number_text(number(port)) +
           " -> :" + number_text(number(local_port));
}

// The caller's end of SSH_CONNECTION ("192.0.2.7 51514 192.0.2.1 22"): the
// address and the port it came from. Another session from the same host has
// the same address but a port of its own.
struct SshClient {
    std::string address;
    double port = -1;
};
SshClient ssh_client(const std::string& ssh_connection) {
    WordReader words(ssh_connection);
    std::string_view address, port_text;
    uint64_t port = 0;
    if (!words.next(address) || !words.next(port_text) || !scan_unsigned(port_text, port) ||
        !port_text.empty() || port > 65535) {
        return {};
    }
    return {std::string(address), static_cast<double>(port)};
}

std::string values_text(const json& values, const char* unit) {
    std::string out;
    for (const auto& [item, value] : values.items()) {
        if (!out.empty()) {
            out += ", ";
        }
        const bool one_user = number(value) == 1 && std::string_view(unit) == "users";
        out += (item == "value" ? "" : item + " ") + number_text(number(value)) + " " +
               (one_user ? "user" : unit);
    }
    return out.empty() ? "no value" : out;
}

std::string activity_text(const json& reset, const SshClient& client) {
    const json& details = field(reset, "details");
    const std::string reason = text(field(reset, "reason"));
    std::string out;
    std::string address;
    double port = -1;
    if (reason == "important_traffic") {
        out =
            "important traffic " + endpoint(field(details, "source"), field(details, "source_port"),
                                            field(details, "port"));
        address = text(field(details, "source"));
        port = number(field(details, "source_port"), -1);
    } else if (reason == "open_connection") {
        out = "open connection " + endpoint(field(details, "peer"), field(details, "peer_port"),
                                            field(details, "local_port"));
        address = text(field(details, "peer"));
        port = number(field(details, "peer_port"), -1);
    } else if (reason == "user_logged_on") {
        const double users = number(field(details, "users"));
        out = number_text(users) + (users == 1 ? " user logged on" : " users logged on");
    } else if (details.contains("threshold") && details.contains("values")) {
        out = text(field(reset, "text")) + ": " +
              values_text(field(details, "values"), text(field(details, "unit")).c_str()) +
              " against " + number_text(number(field(details, "threshold"))) + " " +
              text(field(details, "unit"));
    } else {
        out = text(field(reset, "text"));
    }
    // Watching the machine over SSH keeps it awake: say so.
    if (!client.address.empty() && address == client.address && port == client.port) {
        out += " (that is this SSH session)";
    }
    return out;
}

const std::pair<const char*, const char*> check_labels[] = {
    {"user", "User check"},
    {"cpu", "CPU check"},
    {"disk", "Disk check"},
    {"net", "Network check"},
    {"connection", "Open-connection check"},
    {"inhibitor", "Sleep-inhibitor check"},
    {"hold", "Hold check"},
    {"stay_awake", "Stay-awake check"},
};

// What keeps the machine from sleeping, as the file's "not_sleeping" tells it;
// empty when nothing does, or when what it tells is over by `now`.
std::string not_sleeping_text(const json& doc, double now) {
    const json& held = field(doc, "not_sleeping");
    if (!held.is_object()) {
        return {};
    }
    const std::string reason = text(field(held, "reason"));
    const std::string what = text(field(held, "text"));
    if (field(held, "until").is_number()) {
        const double until = number(field(held, "until"));
        if (until <= now) {
            return {};
        }
        return "Not sleeping before " + time_of_day_text(until, false) + ": " + what + ".";
    }
    if (reason == "hold") {
        return "Not sleeping while " + what + " is there.";
    }
    if (reason == "sleep_inhibited") {
        return "Not sleeping while an inhibitor of " + text(field(held, "who")) + " is there (" +
               text(field(held, "why")) + ").";
    }
    const std::string since = time_of_day_text(number(field(held, "since")), false);
    if (field(held, "hint").is_string()) {
        return "Not sleeping: " + what + " (since " + since + "); " + text(field(held, "hint")) +
               ".";
    }
    return "Not sleeping: " + what + " (since " + since + "); next try at " +
           time_of_day_text(number(field(field(doc, "idle"), "sleeps_at")), false) + ".";
}

std::string check_line(const char* label, const json& check) {
    std::string out = std::string(label) + ": ";
    if (!field(check, "verdict").is_string()) {
        return out + "not run yet.";
    }
    if (check.contains("threshold")) {
        out += values_text(field(check, "values"), text(field(check, "unit")).c_str()) +
               " (threshold " + number_text(number(field(check, "threshold"))) + " " +
               text(field(check, "unit")) + "), ";
    }
    out += text(field(check, "verdict"));
    if (check.contains("culprit")) {
        out += ": " + text(field(check, "culprit"));
    } else if (check.contains("error")) {
        out += ": " + text(field(check, "error"));
    }
    return out + " at " + time_of_day_text(number(field(check, "last_run"))) + ".";
}

// Whether the kernel lists a lock on the file with `info`'s device and inode.
// /proc/locks is readable by everyone, while the lock file is root's alone;
// and looking takes no lock, which could make a starting daemon believe
// another instance runs.
//   1: FLOCK  ADVISORY  WRITE 1234 00:2d:4567 0 EOF
bool lock_listed(const struct stat& info) {
    std::string text;
    if (!read_file(system_paths.proc_locks, text).ok()) {
        return false;
    }
    char wanted[64];
    snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        WordReader words(line);
        std::string_view word;
        for (int i = 0; i < 6 && words.next(word); ++i) {
            if (i == 5 && word == wanted) {
                return true;
            }
        }
    }
    return false;
}

// Whether a daemon holds the single-instance lock beside the pid file and the
// pid that file names is alive; that pid in `pid`.
bool daemon_alive(long& pid) {
    struct stat info {};
    if (stat((settings().pid_filename + ".lock").c_str(), &info) != 0 || !lock_listed(info)) {
        return false;
    }
    std::string digits;
    read_file(settings().pid_filename, digits);
    pid = strtol(digits.c_str(), nullptr, 10);
    return pid > 0 && process_running(static_cast<pid_t>(pid));
}

}  // namespace

std::string status_report(const std::string& file, double now, const std::string& ssh_connection,
                          std::string& error) {
    const json doc = json::parse(file, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "not a status file";
        return {};
    }
    if (number(field(doc, "version"), -1) != status_file_version) {
        error = "status file version " + field(doc, "version").dump() + " is not " +
                std::to_string(status_file_version);
        return {};
    }
    const json& settings = field(field(doc, "daemon"), "settings");
    const json& idle = field(doc, "idle");
    const double idle_seconds =
        number(field(idle, "seconds")) + (now - number(field(doc, "written"), now));
    const bool dry = field(settings, "dry_run") == true;
    std::string out = "Awake: idle " + duration_text(idle_seconds) + " of " +
                      duration_text(number(field(idle, "timeout_seconds")));
    if (const std::string held = not_sleeping_text(doc, now); !held.empty()) {
        out += ".\n" + held + "\n";
    } else {
        out += std::string("; ") + (dry ? "dry run: the timer runs out at " : "sleeps at ") +
               time_of_day_text(number(field(idle, "sleeps_at")), false) +
               " unless something happens.\n";
    }
    const json& reset = field(doc, "last_reset");
    if (reset.is_object()) {
        out += "Last activity " + time_of_day_text(number(field(reset, "at"))) + ": " +
               activity_text(reset, ssh_client(ssh_connection)) + ".\n";
    }
    const json& checks = field(doc, "checks");
    for (const auto& [name, label] : check_labels) {
        if (checks.is_object() && checks.contains(name)) {
            out += check_line(label, checks[name]) + "\n";
        }
    }
    const json& traffic = field(doc, "recent_traffic");
    if (traffic.is_array() && !traffic.empty()) {
        out += "Important traffic in the last hour:";
        for (const json& peer : traffic) {
            out +=
                " " +
                endpoint(field(peer, "address"), field(peer, "port"), field(peer, "local_port")) +
                " (" + number_text(number(field(peer, "frames"))) + " frames, last " +
                time_of_day_text(number(field(peer, "last_seen"))) + ")";
        }
        out += ".\n";
    }
    const json& wake = field(doc, "next_wake");
    if (wake.is_object()) {
        out += "Next wake-up: " + time_of_day_text(number(field(wake, "at")), false) + " (" +
               text(field(wake, "source")) + ").\n";
    }
    const json& sleep = field(doc, "last_sleep");
    if (sleep.is_object()) {
        const double at = number(field(sleep, "at"));
        const double seconds = number(field(sleep, "seconds"));
        out += "Last sleep: " + time_of_day_text(at, false) + " to " +
               time_of_day_text(at + seconds, false) + " (" + duration_text(seconds) + ", " +
               text(field(sleep, "state")) + ")";
        if (field(sleep, "woken_by").is_string()) {
            out += ", woken by " + text(field(sleep, "woken_by"));
        }
        out += ".\n";
    } else {
        out += "No sleep since the start at " +
               time_of_day_text(number(field(field(doc, "daemon"), "started")), false) + ".\n";
    }
    return out;
}

namespace {

// The files the daemon reads its settings from that changed after it last
// read them (at `read_at`, wall clock), one line each.
std::string changed_settings_text(double read_at) {
    std::string out;
    if (read_at <= 0.0) {
        return out;  // a daemon that does not say when
    }
    for (const std::string* path : {&settings().config_filename, &settings().ports_filename,
                                    &settings().interfaces_filename, &settings().disks_filename}) {
        struct stat info {};
        if (stat(path->c_str(), &info) != 0) {
            continue;
        }
        const double changed = static_cast<double>(info.st_mtim.tv_sec) +
                               static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
        if (changed > read_at) {
            out += shown_value(*path) + " changed at " + time_of_day_text(changed) +
                   ", after the daemon read its settings at " + time_of_day_text(read_at) +
                   "; systemctl reload idlewarden applies it.\n";
        }
    }
    return out;
}

}  // namespace

int status_command(int argc, char** argv) {
    discover_supported_sleep_states();
    read_settings_quietly(edit_settings(), argc, argv);
    long pid = 0;
    if (!daemon_alive(pid)) {
        show_settings_warnings(argc, argv);
        fputs("Not running.\n", stdout);
        return status_not_running;
    }
    const std::string running = "Running (pid " + std::to_string(pid) + ")";
    if (settings().status_filename.empty()) {
        show_settings_warnings(argc, argv);
        printf("%s; status unknown: no status file (STATUS_FILE) is configured.\n",
               running.c_str());
        return status_unknown;
    }
    std::string file;
    if (const ReadResult read = read_file(settings().status_filename, file); !read.ok()) {
        show_settings_warnings(argc, argv);
        printf("%s; status unknown: cannot read %s: %s.\n", running.c_str(),
               settings().status_filename.c_str(), read.error.c_str());
        return status_unknown;
    }
    const json doc = json::parse(file, nullptr, false);
    if (!doc.is_object() ||
        number(field(field(doc, "daemon"), "pid")) != static_cast<double>(pid)) {
        show_settings_warnings(argc, argv);
        printf("%s; status unknown: %s is not this daemon's status file.\n", running.c_str(),
               settings().status_filename.c_str());
        return status_unknown;
    }
    if (flag_given(argc, argv, "--json")) {
        fputs(file.c_str(), stdout);
        return status_running;
    }
    std::string error;
    const char* ssh = getenv("SSH_CONNECTION");
    const std::string report = status_report(file, wall_clock_now(), ssh ? ssh : "", error);
    if (report.empty()) {
        printf("%s; status unknown: %s: %s.\n", running.c_str(), settings().status_filename.c_str(),
               error.c_str());
        return status_unknown;
    }
    fputs(report.c_str(), stdout);
    fputs(changed_settings_text(number(field(field(field(doc, "daemon"), "settings"), "read_at")))
              .c_str(),
          stdout);
    return status_running;
}
