#include "base/warnings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "base/Log.h"
#include "base/journal_stream.h"

namespace {

// What the warnings keep.
struct Reports {
    std::vector<std::string> kept;  // start-up warnings not yet in the log
    // Start-up warnings and errors in the order found, each with its log prefix.
    std::vector<std::pair<bool, std::string>> kept_reports;  // (is an error, text)
    bool logging_directly = false;  // start-up has logged the kept warnings
    std::size_t warnings_seen = 0;
    int quiet = 0;  // QuietReports alive
};
Reports reports;

// The journal names the program in every entry itself.
void print(const char* prefix, const std::string& text) {
    const std::string line =
        (journal_on_stderr ? journal_priority(prefix) : "idlewarden: ") + prefix + text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

// After start-up the log file alone would hide a problem from the service
// manager, which reads standard error; a logger on standard output shows it
// there already, unless the journal reads standard error alone.
void echo(const char* prefix, const std::string& text) {
    if (logfile.stream != &std::cout || (journal_on_stderr && !journal_on_stdout)) {
        print(prefix, text);
    }
}

}  // namespace

namespace {

// The length of the UTF-8 character at the front of `text`, or 0 when the
// first byte begins none: a continuation byte on its own, a sequence cut
// short, an overlong form, a surrogate or a code point past U+10FFFF.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    const auto continued = [&byte](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if ((byte(i) & 0xc0) != 0x80) {
                return false;
            }
        }
        return true;
    };
    const unsigned char c = byte(0);
    // The second byte's range rules out the overlong forms, the surrogates
    // (after 0xed) and what lies past U+10FFFF (after 0xf4).
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    std::size_t length = 0;
    if (c < 0x80) {
        return text.empty() ? 0 : 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        low = c == 0xe0 ? 0xa0 : 0x80;
        high = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        low = c == 0xf0 ? 0x90 : 0x80;
        high = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high || !continued(2, length)) {
        return 0;
    }
    return length;
}

// Whether the character of `length` bytes at the front of `text` is one that
// a message shows escaped: a C0 control or DEL, a C1 control, a line
// separator or a bidirectional override.
bool escaped_character(std::string_view text, std::size_t length) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    switch (length) {
        case 1:
            return byte(0) < 0x20 || byte(0) == 0x7f;
        case 2:
            return byte(0) == 0xc2 && byte(1) <= 0x9f;
        case 3:  // U+2028 to U+202E, U+2066 to U+2069
            return byte(0) == 0xe2 && ((byte(1) == 0x80 && byte(2) >= 0xa8 && byte(2) <= 0xae) ||
                                       (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9));
        default:
            return false;
    }
}

// `value` with every byte that is not UTF-8, and with `controls` every
// character that escaped_character names, as \xNN.
std::string escaped_text(std::string_view value, bool controls) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        std::size_t n = utf8_length(value);
        if (n > 0 && !(controls && escaped_character(value, n))) {
            out.append(value.substr(0, n));
        } else {
            n = std::max<std::size_t>(n, 1);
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

}  // namespace

std::string shown_value(std::string_view value) {
    return escaped_text(value, true);
}

std::string valid_utf8_text(std::string_view value) {
    return escaped_text(value, false);
}

void report_warning(const std::string& text) {
    if (reports.quiet > 0) {
        return;
    }
    ++reports.warnings_seen;
    if (reports.logging_directly) {
        logfile.writeWarning(text, JournalCopy::unless_stderr);
        echo("WARNING - ", text);
        return;
    }
    print("WARNING - ", text);
    reports.kept.push_back(text);
    reports.kept_reports.emplace_back(false, text);
}

void report_absence(const std::string& text) {
    report_warning(text);
    --reports.warnings_seen;
}

void report_error(const std::string& text) {
    if (reports.quiet > 0) {
        return;
    }
    if (reports.logging_directly) {
        logfile.writeError(text, JournalCopy::unless_stderr);
        echo("ERROR - ", text);
        return;
    }
    print("ERROR - ", text);
    reports.kept_reports.emplace_back(true, text);
}

void report_system_error(const char* what) {
    const int error = errno;
    const std::string line = std::string(what) + ": " + strerror(error) + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    errno = error;
}

void log_startup_warnings() {
    for (const auto& [is_error, text] : reports.kept_reports) {
        // Standard error showed them when they were found.
        if (is_error) {
            logfile.writeError(text, JournalCopy::unless_stderr);
        } else {
            logfile.writeWarning(text, JournalCopy::unless_stderr);
        }
    }
    reports.logging_directly = true;
}

std::size_t warning_count() {
    return reports.warnings_seen;
}

const std::vector<std::string>& startup_warnings() {
    return reports.kept;
}

void reset_warnings() {
    reports.kept.clear();
    reports.kept_reports.clear();
    reports.logging_directly = false;
    reports.warnings_seen = 0;
}

QuietReports::QuietReports() {
    ++reports.quiet;
}

QuietReports::~QuietReports() {
    --reports.quiet;
}

std::string problems_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " problem" : " problems");
}
