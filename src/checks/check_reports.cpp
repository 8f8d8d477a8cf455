#include "checks/check_reports.h"

std::map<std::string, CheckReport, std::less<>> check_reports;

namespace {

CheckReport& report(std::string_view check) {
    const auto found = check_reports.find(check);
    if (found != check_reports.end()) {
        return found->second;
    }
    return check_reports[std::string(check)];
}

}  // namespace

void begin_check(std::string_view check) {
    CheckReport& entry = report(check);
    entry.error.clear();
    entry.values.clear();
    entry.culprit.clear();
}

void end_check(std::string_view check, bool busy, double wall_time) {
    CheckReport& entry = report(check);
    entry.last_run = wall_time;
    if (busy && entry.verdict != "busy") {
        entry.busy_since = wall_time;
    }
    // A check that failed may still have found activity (the IPv4 half of the
    // connection check): busy wins.
    entry.verdict = busy ? "busy" : !entry.error.empty() ? "failed" : "idle";
}

void check_value(std::string_view check, const std::string& item, double value) {
    report(check).values[item] = value;
}

void check_failed(std::string_view check, const std::string& error) {
    report(check).error = error;
}

void check_culprit(std::string_view check, const std::string& culprit) {
    report(check).culprit = culprit;
}

void reset_check_reports() {
    check_reports.clear();
}
