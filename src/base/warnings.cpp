#include "base/warnings.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "base/journal.h"
#include "base/log_file.h"

namespace {

std::vector<std::string> kept;  // start-up warnings not yet in the log
// Start-up warnings and errors in the order found, each with its log prefix.
std::vector<std::pair<bool, std::string>> kept_reports;  // (is an error, text)
bool logging_directly = false;                           // start-up has logged the kept warnings
std::size_t warnings_seen = 0;

void print(const char* prefix, const std::string& text) {
    const std::string line = (journal_on_stderr ? journal_priority(prefix) : std::string()) +
                             "idlewarden: " + prefix + text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

// After start-up the log file alone would hide a problem from the service
// manager, which reads standard error; a logger on standard output shows it
// there already.
void echo(const char* prefix, const std::string& text) {
    if (logfile.stream != &std::cout) {
        print(prefix, text);
    }
}

}  // namespace

void report_warning(const std::string& text) {
    ++warnings_seen;
    if (logging_directly) {
        logfile.writeWarning(text);
        echo("WARNING - ", text);
        return;
    }
    print("WARNING - ", text);
    kept.push_back(text);
    kept_reports.emplace_back(false, text);
}

void report_error(const std::string& text) {
    if (logging_directly) {
        logfile.writeError(text);
        echo("ERROR - ", text);
        return;
    }
    print("ERROR - ", text);
    kept_reports.emplace_back(true, text);
}

void log_startup_warnings() {
    for (const auto& [is_error, text] : kept_reports) {
        if (is_error) {
            logfile.writeError(text);
        } else {
            logfile.writeWarning(text);
        }
    }
    logging_directly = true;
}

std::size_t warning_count() {
    return warnings_seen;
}

const std::vector<std::string>& startup_warnings() {
    return kept;
}

void reset_warnings() {
    kept.clear();
    kept_reports.clear();
    logging_directly = false;
    warnings_seen = 0;
}
