#include "checks/reasons.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "traffic/traffic_filter.h"

namespace {

// The reasons that no check gives; important traffic comes before the
// checks, the others after them.
const ReasonEntry traffic_entry = {.code = REASON_IMPORTANT_TRAFFIC,
                                   .label = "important_traffic",
                                   .describe = [](const IdleTimer& timer) {
                                       const FrameDetails& frame = timer.frame;
                                       return "important network traffic (src ip " +
                                              ip_address_to_string(frame.src_ip) + ", src port " +
                                              std::to_string(frame.src_port) + ", dst port " +
                                              std::to_string(frame.dst_port) + ")";
                                   }};

const ReasonEntry later_entries[] = {
    {.code = REASON_IDLE_TIMER_EXPIRATION,
     .label = "idle_timer_expiration",
     .text = "idle timer expiration"},
    {.code = REASON_PROGRAM_START, .label = "program_start", .text = "program start"},
    {.code = REASON_SLEEP_REFUSED,
     .label = "sleep_refused",
     .describe = [](const IdleTimer& timer) { return "sleep refused (" + timer.details + ")"; }},
    {.code = REASON_SYSTEMD_JOB,
     .label = "systemd_job",
     .describe = [](const IdleTimer& timer) { return "systemd job " + timer.details; }},
};

std::vector<ReasonEntry> build_table() {
    std::vector<ReasonEntry> table = {traffic_entry};
    for (const Check* check : check_registry().all()) {
        table.push_back({.code = check->reason(),
                         .label = check->label(),
                         .check = check->switch_key(),
                         .from = check});
    }
    table.insert(table.end(), std::begin(later_entries), std::end(later_entries));
    return table;
}

}  // namespace

CheckRegistry& check_registry() {
    static CheckRegistry registry;
    return registry;
}

Check* find_check(std::string_view name) {
    for (Check* check : check_registry().all()) {
        if (name == check->name()) {
            return check;
        }
    }
    return nullptr;
}

bool any_check_watches() {
    const auto checks = check_registry().all();
    return std::any_of(checks.begin(), checks.end(),
                       [](const Check* check) { return check->watches(); });
}

void reset_checks() {
    for (Check* check : check_registry().all()) {
        check->reset();
        check->report = CheckReport{};
    }
}

void restart_check_samples() {
    for (Check* check : check_registry().all()) {
        check->restart_samples();
    }
}

bool activity_at_last_look(IdleTimer& timer) {
    std::vector<Check*> lookers;
    for (Check* check : check_registry().all()) {
        if (check->last_look_turn() != Check::no_last_look) {
            lookers.push_back(check);
        }
    }
    std::stable_sort(lookers.begin(), lookers.end(), [](const Check* a, const Check* b) {
        return a->last_look_turn() < b->last_look_turn();
    });
    return std::any_of(lookers.begin(), lookers.end(),
                       [&](Check* check) { return run_last_look(*check, timer); });
}

bool run_last_look(Check& check, IdleTimer& timer) {
    switch (check.last_look()) {
        case Verdict::busy:
            reset_idle_timer(timer, check.reason());
            return true;
        case Verdict::cut_short:
            return true;
        case Verdict::idle:
            break;
    }
    return false;
}

bool run_round(Check& check, IdleTimer& timer) {
    switch (check.round()) {
        case Verdict::busy:
            reset_idle_timer(timer, check.reason());
            return true;
        case Verdict::cut_short:
            return false;
        case Verdict::idle:
            break;
    }
    return true;
}

nlohmann::json Check::reset_details() const {
    nlohmann::json details = nlohmann::json::object();
    if (threshold() == nullptr || !report.reported) {
        return details;
    }
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [item, value] : report.values) {
        values[item.empty() ? "value" : item] = value;
    }
    details["values"] = values;
    details["threshold"] = *threshold();
    details["unit"] = unit();
    if (!report.culprit.empty()) {
        details["culprit"] = report.culprit;
    }
    return details;
}

nlohmann::json Check::not_sleeping(double) const {
    return nullptr;
}

std::span<const ReasonEntry> reason_table() {
    static const std::vector<ReasonEntry> table = build_table();
    return table;
}

const ReasonEntry* find_reason(int32_t code) {
    for (const ReasonEntry& entry : reason_table()) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

std::string reason_text(const IdleTimer& timer) {
    const ReasonEntry* entry = find_reason(timer.reason);
    if (entry == nullptr) {
        return "an unknown reason";
    }
    if (entry->from != nullptr) {
        return entry->from->reason_text();
    }
    return entry->describe != nullptr ? entry->describe(timer) : entry->text;
}

// The reports that the checks make by name, kept in each check's own report.
namespace {

// The report of the check named `check`, taken as reported from now on; null
// for a name no check has.
CheckReport* report(std::string_view check) {
    Check* found = find_check(check);
    if (found == nullptr) {
        return nullptr;
    }
    found->report.reported = true;
    return &found->report;
}

}  // namespace

void begin_check(std::string_view check) {
    if (CheckReport* entry = report(check)) {
        entry->error.clear();
        entry->values.clear();
        entry->culprit.clear();
    }
}

void end_check(std::string_view check, bool busy, double wall_time) {
    CheckReport* entry = report(check);
    if (entry == nullptr) {
        return;
    }
    entry->last_run = wall_time;
    if (busy && entry->verdict != "busy") {
        entry->busy_since = wall_time;
    }
    // A check that failed may still have found activity (the IPv4 half of the
    // connection check): busy wins.
    entry->verdict = busy ? "busy" : !entry->error.empty() ? "failed" : "idle";
}

void check_value(std::string_view check, const std::string& item, double value) {
    if (CheckReport* entry = report(check)) {
        entry->values[item] = value;
    }
}

void check_failed(std::string_view check, const std::string& error) {
    if (CheckReport* entry = report(check)) {
        entry->error = error;
    }
}

void check_culprit(std::string_view check, const std::string& culprit) {
    if (CheckReport* entry = report(check)) {
        entry->culprit = culprit;
    }
}

InhibitorCheck& the_inhibitor_check() {
    return registered<InhibitorCheck>();
}

ConnectionCheck& the_connection_check() {
    return registered<ConnectionCheck>();
}

HoldCheck& the_hold_check() {
    return registered<HoldCheck>();
}

UserCheck& the_user_check() {
    return registered<UserCheck>();
}

CpuCheck& the_cpu_check() {
    return registered<CpuCheck>();
}

SessionCheckState& user_check_sessions() {
    return registered<UserCheck>().sessions;
}

std::map<std::string, Disk, std::less<>>& disk_samples() {
    return registered<DiskCheck>().samples;
}

std::map<std::string, Interface, std::less<>>& interface_samples() {
    return registered<NetCheck>().samples;
}
