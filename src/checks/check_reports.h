// What each check found in its last round, for the status file: when it ran,
// its verdict, what it measured and what made it busy. Each check keeps its
// own report (Check::report); the functions below reach it by the check's
// name in the status file.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct CheckReport {
    double last_run = 0.0;  // wall clock at the end of its last round, 0 before one
    std::string verdict;    // "busy", "idle" or "failed"; empty before the first round
    std::string error;      // why it failed
    // What it measured: under "" its one value (CPU per cent, users), under
    // a disk's or an interface's name that one's value.
    std::map<std::string, double> values;
    std::string culprit;      // what made it busy, when it was
    double busy_since = 0.0;  // wall clock at the end of the first of the busy rounds in a row
    bool reported = false;    // anything was reported since the start
};

// The functions below report for the check named `check` ("user", "cpu",
// "disk", "net", "connection", "inhibitor", "hold", "stay_awake"); for a name
// that no check has they do nothing.

// The round of `check` begins: what it found last time is forgotten.
void begin_check(std::string_view check);
// Its round ends: busy or idle, or failed when it reported an error.
void end_check(std::string_view check, bool busy, double wall_time);

// What the checks say while they run.
void check_value(std::string_view check, const std::string& item, double value);
void check_failed(std::string_view check, const std::string& error);
void check_culprit(std::string_view check, const std::string& culprit);
