#include "checks/check_reports.h"

#include "checks/reasons.h"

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
