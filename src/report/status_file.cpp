#include "report/status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "checks/connection_check.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/logind_sessions.h"
#include "checks/reasons.h"
#include "checks/stay_awake.h"
#include "config/settings.h"
#include "report/metrics.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_alarm.h"
#include "sleep/wake_loop_guard.h"
#include "sleep/wake_on_lan.h"
#include "sleep/wake_sources.h"
#include "sleep/wake_timers.h"
#include "sleep/wakeup_sources.h"
#include "traffic/recent_peers.h"
#include "traffic/traffic_filter.h"

#ifndef IDLEWARDEN_VERSION
#error "the build defines IDLEWARDEN_VERSION from the project's version"
#endif

using nlohmann::json;

SleepRecord last_sleep_record;

namespace {

// The last reset as the file shows it.
struct ResetRecord {
    timespec idle_since{};  // the timer's start it was noted for
    bool noted = false;
    json entry;  // reason, code, text, at, details
    int32_t written_reason = -1;
    int32_t reason = REASON_PROGRAM_START;  // the timer's reason when last noted
};
// What the file keeps between writes.
struct StatusFileState {
    ResetRecord last_reset;
    double started_at = 0.0;  // wall clock when the loop started
    WarnOnce write_failure;   // the last write failed and was warned about
};
StatusFileState file_state;

json values_of(const CheckReport& report) {
    json values = json::object();
    for (const auto& [item, value] : report.values) {
        values[item.empty() ? "value" : item] = value;
    }
    return values;
}

json check_json(const Check& check) {
    json out = {{"last_run", nullptr}, {"verdict", nullptr}};
    if (check.threshold() != nullptr) {
        out["threshold"] = *check.threshold();
        out["unit"] = check.unit();
    }
    const CheckReport& report = check.report;
    if (report.verdict.empty()) {
        return out;
    }
    out["last_run"] = report.last_run;
    out["verdict"] = report.verdict;
    if (!report.error.empty()) {
        out["error"] = report.error;
    }
    if (check.threshold() != nullptr) {
        out["values"] = values_of(report);
    }
    if (!report.culprit.empty()) {
        out["culprit"] = report.culprit;
    }
    return out;
}

// The details of a reset by the reason of `timer`, as the timer and the
// checks hold them now.
json reset_details(const IdleTimer& timer) {
    if (timer.reason == REASON_IMPORTANT_TRAFFIC) {
        const FrameDetails& frame = timer.frame;
        return {{"source", ip_address_to_string(frame.src_ip)},
                {"source_port", frame.src_port},
                {"port", frame.dst_port}};
    }
    const ReasonEntry* entry = find_reason(timer.reason);
    if (entry != nullptr && entry->from != nullptr) {
        return entry->from->reset_details();
    }
    return json::object();
}

json watches() {
    json out = json::array({"traffic"});
    if (settings().ipv6_traffic_enabled) {
        out.push_back("ipv6");
    }
    for (const Check* check : check_registry().all()) {
        if (check->watches()) {
            out.push_back(check->name());
        }
    }
    const std::pair<const char*, bool> switches[] = {
        {"wake_at", !settings().wake_times.empty()},
        {"wake_on_lan", settings().wake_on_lan != WakeOnLanMode::off},
        {"wake_for_timers", settings().wake_for_timers},
        {"wakeup_handshake", settings().wakeup_handshake_enabled},
        {"wake_loop_guard", settings().wake_loop_guard_enabled},
    };
    for (const auto& [name, on] : switches) {
        if (on) {
            out.push_back(name);
        }
    }
    return out;
}

// How the machine is put to sleep and how it can come back.
json waking(double now) {
    json interfaces = json::array();
    const WakeOnLanState& wol = wake_on_lan_source().state;
    for (const WolInterface& found : wol.last_look) {
        interfaces.push_back(
            {{"name", found.name}, {"modes", found.modes()}, {"ready", found.magic()}});
    }
    json guard_until = nullptr;
    if (wake_loop_guard.holding) {
        guard_until = now + seconds_between(wake_loop_guard.until, get_time());
    }
    return {
        {"sleep_method", settings().sleep_method == SleepMethod::logind ? "logind" : "kernel"},
        {"wake_on_lan",
         {{"mode", wake_on_lan_mode_text(settings().wake_on_lan)},
          {"interfaces", interfaces},
          {"warning", wol.last_warning.empty() ? json(nullptr) : json(wol.last_warning)}}},
        {"wake_for_timers",
         {{"on", settings().wake_for_timers},
          {"margin_seconds", settings().wake_margin},
          {"min_sleep_minutes", settings().min_sleep},
          {"systemd_failing", wake_timers_source().state.failure.failing()}}},
        {"wakeup_handshake", settings().wakeup_handshake_enabled},
        {"wake_loop_guard",
         {{"on", settings().wake_loop_guard_enabled},
          {"short_sleeps", wake_loop_guard.short_sleeps},
          {"not_sleeping_until", guard_until}}},
    };
}

// The wall-clock end of the wake-loop guard's hold, or a negative number
// while it does not hold.
double guard_end(double now) {
    timespec until{};
    if (!wake_loop_guard_until(until)) {
        return -1.0;
    }
    const double end = now + seconds_between(until, get_time());
    return end > now ? end : -1.0;
}

// What keeps the machine from sleeping at the next expiry of the idle timer,
// whatever the idle time says: the wake-loop guard, a check that found
// activity and says it does (an inhibitor, a hold, stay-awake hours), or the
// refusal of the last expiry. Null when nothing does. (A check that a reload
// switched off keeps its last report: only the checks that watch count.)
json not_sleeping(double now) {
    if (const double end = guard_end(now); end > 0.0) {
        return {{"reason", "wake_loop_guard"},
                {"text", "wake-loop guard"},
                {"since", wake_loop_guard.since},
                {"until", end}};
    }
    for (const Check* check : check_registry().all()) {
        if (check->watches() && check->report.verdict == "busy") {
            json why = check->not_sleeping(check->report.busy_since);
            if (!why.is_null()) {
                return why;
            }
        }
    }
    // A machine that nothing could wake is refused at every expiry, whatever
    // reset the timer since; the other refusals hold only until the next try.
    const SleepRefusal why = sleep_refusal.why;
    if (why != SleepRefusal::none && (why == SleepRefusal::nothing_can_wake ||
                                      file_state.last_reset.reason == REASON_SLEEP_REFUSED)) {
        return {{"reason", "sleep_refused"},
                {"why", sleep_refusal_label(why)},
                {"text", sleep_refusal.text},
                {"since", sleep_refusal.since},
                {"hint", why == SleepRefusal::nothing_can_wake
                             ? json("WAKE_ON_LAN=off or a WAKE_AT time lets it sleep")
                             : json(nullptr)}};
    }
    return nullptr;
}

std::string sleep_state_word() {
    if (settings().sleep_state_inuse < 0 ||
        static_cast<std::size_t>(settings().sleep_state_inuse) >= supported_sleep_states.size()) {
        return "";
    }
    return supported_sleep_states[static_cast<std::size_t>(settings().sleep_state_inuse)];
}

// `value` with every byte that the kernel or a peer gave (a hold's or an
// interface's name) and that is not UTF-8 as \xNN, as the log shows it: the
// file parses, and the name can still be told from the text.
json as_utf8(const json& value) {
    if (value.is_string()) {
        return valid_utf8_text(value.get_ref<const std::string&>());
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) {
            out.push_back(as_utf8(item));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            out[valid_utf8_text(key)] = as_utf8(item);
        }
        return out;
    }
    return value;
}

}  // namespace

void note_sleep(double went) {
    last_sleep_record.at = went;
    last_sleep_record.seconds = wall_clock_now() - went;
    last_sleep_record.state = sleep_state_word();
    last_sleep_record.woken_by = last_wakeup_cause;
}

bool note_reset(const ResetView& state) {
    const IdleTimer& timer = state.timer;
    file_state.last_reset.reason = timer.reason;
    if (file_state.last_reset.noted &&
        file_state.last_reset.idle_since.tv_sec == timer.since.tv_sec &&
        file_state.last_reset.idle_since.tv_nsec == timer.since.tv_nsec) {
        return false;
    }
    if (!file_state.last_reset.noted) {
        file_state.started_at = wall_clock_now();
    }
    file_state.last_reset.noted = true;
    file_state.last_reset.idle_since = timer.since;
    const int32_t reason = timer.reason;
    file_state.last_reset.entry = {
        {"reason", reason_label(reason)},
        {"code", reason},
        {"text", state.text},
        {"at", wall_clock_now() - seconds_between(get_time(), timer.since)},
        {"details", reset_details(timer)},
    };
    return reason != file_state.last_reset.written_reason;
}

std::string status_text(double idle_seconds, double now) {
    const double timeout_seconds = static_cast<double>(settings().idle_timeout) * 60.0;
    json checks_json = json::object();
    for (const Check* check : check_registry().all()) {
        if (check->watches()) {
            checks_json[check->name()] = check_json(*check);
        }
    }
    json traffic = json::array();
    for (const RecentPeer& peer : recent_peers(now)) {
        traffic.push_back({{"address", ip_address_to_string(peer.address)},
                           {"port", peer.port},
                           {"local_port", peer.local_port},
                           {"frames", peer.frames},
                           {"last_seen", peer.last_seen}});
    }
    json next_wake = nullptr;
    const PlannedWake planned = next_planned_wake(static_cast<time_t>(now));
    if (planned.when >= 0) {
        next_wake = {{"at", planned.when}, {"source", planned.source}};
    }
    json last_sleep = nullptr;
    if (last_sleep_record.at > 0.0) {
        last_sleep = {
            {"at", last_sleep_record.at},
            {"state", last_sleep_record.state},
            {"seconds", last_sleep_record.seconds},
            {"woken_by", last_sleep_record.woken_by.empty() ? json(nullptr)
                                                            : json(last_sleep_record.woken_by)}};
    }
    const json document = {
        {"version", status_file_version},
        {"written", now},
        {"daemon",
         {{"pid", getpid()},
          {"version", IDLEWARDEN_VERSION},
          {"started", file_state.started_at},
          {"settings",
           {{"idle_timeout_seconds", timeout_seconds},
            {"check_period_seconds", settings().busy_check_period},
            {"sleep_state", sleep_state_word()},
            {"dry_run", settings().dry_run},
            {"read_at", settings().settings_read_at},
            {"watches", watches()}}}}},
        {"idle",
         {{"seconds", idle_seconds},
          {"timeout_seconds", timeout_seconds},
          {"sleeps_at", std::max(now + timeout_seconds - idle_seconds, guard_end(now))}}},
        {"not_sleeping", not_sleeping(now)},
        {"last_reset", file_state.last_reset.noted ? file_state.last_reset.entry : json(nullptr)},
        {"checks", checks_json},
        {"recent_traffic", traffic},
        {"next_wake", next_wake},
        {"last_sleep", last_sleep},
        {"waking", waking(now)},
    };
    return as_utf8(document).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void write_status(double idle_seconds) {
    if (settings().status_filename.empty()) {
        return;
    }
    if (file_state.last_reset.noted) {
        file_state.last_reset.written_reason = file_state.last_reset.entry["code"].get<int32_t>();
    }
    const std::string text = status_text(idle_seconds, wall_clock_now());
    bool written = replace_file(settings().status_filename, text);
    // Outside the unit, which makes /run/idlewarden, the directory may be
    // missing: one level is made, as the unit would.
    const std::size_t slash = settings().status_filename.rfind('/');
    if (!written && errno == ENOENT && slash != std::string::npos && slash > 0 &&
        mkdir(settings().status_filename.substr(0, slash).c_str(), 0755) == 0) {
        written = replace_file(settings().status_filename, text);
    }
    if (written) {
        file_state.write_failure.recovered();
        return;
    }
    if (file_state.write_failure.failed()) {
        const int error = errno;  // before anything else can change it
        report_warning("Cannot write status file " + shown_value(settings().status_filename) +
                       ": " + strerror(error));
    }
}

void reset_status_file() {
    last_sleep_record = {};
    file_state.last_reset = {};
    file_state.started_at = 0.0;
    file_state.write_failure = WarnOnce{};
}
