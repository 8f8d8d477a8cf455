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
int quiet = 0;  // QuietReports alive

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

namespace {

// How many bytes at the front of `text` make a character that is shown
// escaped: a C0 control or DEL (1), a C1 control (2), a line separator or
// bidirectional override (3); 0 for anything else.
std::size_t escaped_length(std::string_view text) {
    const auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    const unsigned char c = byte(0);
    if (c < 0x20 || c == 0x7f) {
        return 1;
    }
    if (c == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) {
        return 2;
    }
    if (c == 0xe2 && ((byte(1) == 0x80 && byte(2) >= 0xa8 && byte(2) <= 0xae) ||
                      (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9))) {
        return 3;  // U+2028 to U+202E, U+2066 to U+2069
    }
    return 0;
}

}  // namespace

std::string shown_value(std::string_view value) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        std::size_t n = escaped_length(value);
        if (n == 0) {
            out += value.front();
            n = 1;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned char c = static_cast<unsigned char>(value[i]);
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        value.remove_prefix(n);
    }
    return out;
}

void report_warning(const std::string& text) {
    if (quiet > 0) {
        return;
    }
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

void report_absence(const std::string& text) {
    report_warning(text);
    --warnings_seen;
}

void report_error(const std::string& text) {
    if (quiet > 0) {
        return;
    }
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

QuietReports::QuietReports() {
    ++quiet;
}

QuietReports::~QuietReports() {
    --quiet;
}
