/*
 * Sends reports to standard error during start-up and to the log file afterwards.
 * log_startup_warnings is the switch: it writes the kept warnings to the log, then makes later
 * reports go straight there.
 */
#include "warnings.h"

#include <cstdio>

#include "log_file.h"

namespace {

std::vector<std::string> kept;  // start-up warnings not yet in the log
bool logging_directly = false;  // start-up has logged the kept warnings
std::size_t warnings_seen = 0;

void print(const char* prefix, const std::string& text) {
    const std::string line = std::string("idlewarden: ") + prefix + text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

}  // namespace

void report_warning(const std::string& text) {
    ++warnings_seen;
    if (logging_directly) {
        logfile.writeWarning(text);
        return;
    }
    print("WARNING - ", text);
    kept.push_back(text);
}

void report_error(const std::string& text) {
    if (logging_directly) {
        logfile.writeError(text);
        return;
    }
    // Unlike warnings, errors are neither counted nor kept, so log_startup_warnings does not
    // repeat them in the log.
    print("ERROR - ", text);
}

void log_startup_warnings() {
    for (const std::string& text : kept) {
        logfile.writeWarning(text);
    }
    // The kept texts stay for startup_warnings, so a second call would log them again.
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
    logging_directly = false;
    warnings_seen = 0;
}
