#include "report/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/atomic_file.h"
#include "base/warnings.h"
#include "checks/reasons.h"

namespace {

WarnOnce write_failure;  // the last write failed and was warned about

std::string number(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const char* name, const std::string& value,
            const std::string& reason = std::string()) {
    out += name;
    if (!reason.empty()) {
        // Reason labels are fixed words of letters and underscores, so they
        // need no escaping.
        out += "{reason=\"" + reason + "\"}";
    }
    out += ' ';
    out += value;
    out += '\n';
}

// A label value as the text format writes it: backslash, double quote and
// newline escaped. Wake-up sources are named by the kernel and its drivers.
std::string label_value(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void reset_metrics() {
    metrics_counters = MetricsCounters{};
    write_failure = WarnOnce{};
}

std::string reason_label(int32_t reason) {
    const ReasonEntry* entry = find_reason(reason);
    return entry != nullptr ? entry->label : "unknown";
}

std::string metrics_text(const MetricsState& state) {
    std::string out;
    family(out, "idlewarden_idle_seconds", "gauge", "Seconds since the idle timer was last reset.");
    sample(out, "idlewarden_idle_seconds", number(state.idle_seconds));
    family(out, "idlewarden_idle_timeout_seconds", "gauge",
           "Idle seconds after which the machine is put to sleep.");
    sample(out, "idlewarden_idle_timeout_seconds",
           std::to_string(static_cast<uint64_t>(state.idle_timeout_minutes) * 60));
    family(out, "idlewarden_last_reset_reason", "gauge",
           "What last reset the idle timer (1 for that reason).");
    sample(out, "idlewarden_last_reset_reason", "1", reason_label(state.last_reason));
    family(out, "idlewarden_resets_total", "counter", "Idle timer resets, by reason.");
    for (const auto& [reason, count] : state.resets) {
        sample(out, "idlewarden_resets_total", std::to_string(count), reason_label(reason));
    }
    family(out, "idlewarden_sleeps_total", "counter", "Times the daemon put the machine to sleep.");
    sample(out, "idlewarden_sleeps_total", std::to_string(state.sleeps));
    family(out, "idlewarden_sleep_failures_total", "counter",
           "Times writing the sleep state failed.");
    sample(out, "idlewarden_sleep_failures_total", std::to_string(state.sleep_failures));
    family(out, "idlewarden_wake_loop_guard_total", "counter",
           "Times sleeping stopped for 30 minutes after 3 sleeps in a row that each lasted "
           "less than 10 s.");
    sample(out, "idlewarden_wake_loop_guard_total", std::to_string(state.wake_loop_guards));
    family(out, "idlewarden_asleep_seconds_total", "counter",
           "Seconds spent asleep in the daemon's own sleeps.");
    sample(out, "idlewarden_asleep_seconds_total", number(state.asleep_seconds));
    family(out, "idlewarden_last_sleep_timestamp_seconds", "gauge",
           "Wall-clock time of the last sleep in seconds since the epoch, 0 before one.");
    sample(out, "idlewarden_last_sleep_timestamp_seconds", number(state.last_sleep_time));
    family(out, "idlewarden_wakeups_total", "counter",
           "Wake-ups from the daemon's sleeps, by what woke the machine.");
    for (const auto& [source, count] : state.wakeups) {
        out += "idlewarden_wakeups_total{source=\"" + label_value(source) + "\"} " +
               std::to_string(count) + "\n";
    }
    family(out, "idlewarden_sleep_refusals_total", "counter",
           "Expiries of the idle timer that did not sleep although nothing kept the machine "
           "awake, by why.");
    for (const auto& [why, count] : state.sleep_refusals) {
        out += "idlewarden_sleep_refusals_total{why=\"" + label_value(why) + "\"} " +
               std::to_string(count) + "\n";
    }
    return out;
}

MetricsState current_metrics(const IdleTimer& timer, double idle_seconds) {
    MetricsState state;
    state.idle_seconds = idle_seconds;
    state.idle_timeout_minutes = settings().idle_timeout;
    state.last_reason = timer.reason;
    state.resets = timer.counts;
    state.sleeps = metrics_counters.sleep_count;
    state.sleep_failures = metrics_counters.sleep_failure_count;
    state.wake_loop_guards = metrics_counters.wake_loop_guard_count;
    state.asleep_seconds = metrics_counters.asleep_seconds;
    state.last_sleep_time = metrics_counters.last_sleep_time;
    state.wakeups = metrics_counters.wakeups;
    state.sleep_refusals = metrics_counters.sleep_refusals;
    return state;
}

void write_metrics(const IdleTimer& timer, double idle_seconds) {
    if (settings().metrics_filename.empty()) {
        return;
    }
    if (replace_file(settings().metrics_filename,
                     metrics_text(current_metrics(timer, idle_seconds)))) {
        write_failure.recovered();
        return;
    }
    const int error = errno;  // before anything else can change it
    write_failure.warn("Cannot write metrics file " + shown_value(settings().metrics_filename) +
                       ": " + strerror(error));
}
