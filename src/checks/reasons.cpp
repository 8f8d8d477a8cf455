#include "checks/reasons.h"

#include "base/warnings.h"
#include "checks/connection_check.h"
#include "checks/cpu_monitor.h"
#include "checks/disk_monitor.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/net_monitor.h"
#include "checks/stay_awake.h"
#include "checks/user_check.h"
#include "config/settings.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_timers.h"

namespace {

std::string names_of(const NameSet& map, const char* none) {
    return map.empty() ? std::string(none) : shown_value(listed_names(map));
}

// A check that does not wait cannot be cut short; what it returns (the hold
// and stay-awake checks tell whether they found activity) is for other callers.
template <auto check>
bool never_cut_short(timespec& idle_since) {
    check(idle_since);
    return true;
}

const ReasonEntry entries[] = {
    {.code = REASON_IMPORTANT_TRAFFIC,
     .label = "important_traffic",
     .describe =
         [](const FrameDetails& frame) {
             return "important network traffic (src ip " + ip_address_to_string(frame.src_ip) +
                    ", src port " + std::to_string(frame.src_port) + ", dst port " +
                    std::to_string(frame.dst_port) + ")";
         }},
    {.code = REASON_USER_LOGGED_ON,
     .label = "user_logged_on",
     .describe = [](const FrameDetails&) { return user_logged_on_text(); },
     .check = {.step = do_user_check,
               .enabled = &Settings::user_check_enabled,
               .key = "USER_CHECKING",
               .watching =
                   [] {
                       if (settings().user_source == UserSource::who) {
                           return settings().user_idle_limit == 0
                                      ? std::string("user check")
                                      : "user check (idle limit " +
                                            std::to_string(settings().user_idle_limit) + " min)";
                       }
                       return settings().user_idle_limit == 0
                                  ? std::string("user check (logind)")
                                  : "user check (logind, idle limit " +
                                        std::to_string(settings().user_idle_limit) + " min)";
                   }}},
    {.code = REASON_CPU_USAGE,
     .label = "cpu_usage",
     .text = "CPU usage threshold exceeded",
     .check = {.step = never_cut_short<do_cpu_check>,
               .enabled = &Settings::cpu_check_enabled,
               .key = "CPU_CHECKING",
               .watching =
                   [] {
                       return "CPU check above " + std::to_string(settings().cpu_usage_threshold) +
                              " %";
                   }}},
    {.code = REASON_DISK_BANDWIDTH,
     .label = "disk_bandwidth",
     .text = "disk bandwidth threshold exceeded",
     .check = {.step = never_cut_short<do_disk_check>,
               .enabled = &Settings::disk_check_enabled,
               .key = "DISK_CHECKING",
               .watching =
                   [] {
                       return "disk check above " +
                              std::to_string(settings().disk_usage_threshold) + " % on " +
                              names_of(settings().disks, "no disks");
                   }}},
    {.code = REASON_NET_BANDWIDTH,
     .label = "net_bandwidth",
     .text = "network interface bandwidth threshold exceeded",
     .check = {.step = never_cut_short<do_net_check>,
               .enabled = &Settings::net_check_enabled,
               .key = "NET_CHECKING",
               .watching =
                   [] {
                       return "network check above " +
                              std::to_string(settings().net_usage_threshold) + " bytes/s on " +
                              names_of(settings().interfaces, "no interfaces");
                   }}},
    {.code = REASON_OPEN_CONNECTION,
     .label = "open_connection",
     .describe =
         [](const FrameDetails&) {
             return open_connection_text(connection_check.last_open_connection);
         },
     .check = {.step = do_connection_check,
               .enabled = &Settings::connection_check_enabled,
               .key = "CONNECTION_CHECKING",
               .key_place = KeyPlace::after_ipv6_traffic,
               .usage = "an open TCP connection on a listed port keeps the\n"
                        "machine awake, even when it carries no traffic",
               .watching = [] { return std::string("open-connection check"); }}},
    {.code = REASON_SLEEP_INHIBITED,
     .label = "sleep_inhibited",
     .describe =
         [](const FrameDetails&) { return sleep_inhibited_text(inhibitor_check.last_inhibitor); },
     .check = {.step = do_inhibitor_check,
               .enabled = &Settings::inhibitor_check_enabled,
               .key = "INHIBITOR_CHECKING",
               .key_place = KeyPlace::after_ipv6_traffic,
               .unavailable = have_dbus_support ? nullptr : "built without D-Bus support",
               .usage = "a logind lock (systemd-inhibit --what=sleep or\n"
                        "idle, mode block) keeps the machine awake",
               .watching = [] { return std::string("sleep-inhibitor check"); }}},
    {.code = REASON_HOLD,
     .label = "hold",
     .describe = [](const FrameDetails&) { return hold_text(hold_check.last_hold); },
     .check = {.step = never_cut_short<do_hold_check>,
               .watching =
                   [] {
                       return settings().hold_dir.empty()
                                  ? std::string()
                                  : "holds in " + shown_value(settings().hold_dir);
                   },
               .watch_place = WatchPlace::after_wake_times}},
    {.code = REASON_STAY_AWAKE,
     .label = "stay_awake",
     .describe = [](const FrameDetails&) { return stay_awake_reason_text(); },
     .check = {.step = never_cut_short<do_stay_awake_check>,
               .watching =
                   [] {
                       return settings().stay_awake_windows.empty()
                                  ? std::string()
                                  : "stay awake " + stay_awake_text(settings().stay_awake_windows);
                   },
               .watch_place = WatchPlace::after_wake_times}},
    {.code = REASON_IDLE_TIMER_EXPIRATION,
     .label = "idle_timer_expiration",
     .text = "idle timer expiration"},
    {.code = REASON_PROGRAM_START, .label = "program_start", .text = "program start"},
    {.code = REASON_SLEEP_REFUSED,
     .label = "sleep_refused",
     .describe = [](const FrameDetails&) { return sleep_refused_text(); }},
    {.code = REASON_SYSTEMD_JOB,
     .label = "systemd_job",
     .describe = [](const FrameDetails&) { return systemd_job_text(); }},
};

}  // namespace

std::span<const ReasonEntry> reason_table() {
    return entries;
}

const ReasonEntry* find_reason(int32_t code) {
    for (const ReasonEntry& entry : entries) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

std::string reason_text(int32_t code, const FrameDetails& frame) {
    const ReasonEntry* entry = find_reason(code);
    if (entry == nullptr) {
        return "an unknown reason";
    }
    return entry->describe != nullptr ? entry->describe(frame) : entry->text;
}
