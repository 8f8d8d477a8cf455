#include "checks/check_reports.h"

#include "checks/reasons.h"

CheckReport& check_report(std::string_view check) {
    if (Check* found = find_check(check); found != nullptr) {
        found->report.reported = true;
        return found->report;
    }
    static CheckReport nobody;
    nobody = CheckReport{};
    return nobody;
}

void begin_check(std::string_view check) {
    CheckReport& entry = check_report(check);
    entry.error.clear();
    entry.values.clear();
    entry.culprit.clear();
}

void end_check(std::string_view check, bool busy, double wall_time) {
    CheckReport& entry = check_report(check);
    entry.last_run = wall_time;
    if (busy && entry.verdict != "busy") {
        entry.busy_since = wall_time;
    }
    // A check that failed may still have found activity (the IPv4 half of the
    // connection check): busy wins.
    entry.verdict = busy ? "busy" : !entry.error.empty() ? "failed" : "idle";
}

void check_value(std::string_view check, const std::string& item, double value) {
    check_report(check).values[item] = value;
}

void check_failed(std::string_view check, const std::string& error) {
    check_report(check).error = error;
}

void check_culprit(std::string_view check, const std::string& culprit) {
    check_report(check).culprit = culprit;
}
