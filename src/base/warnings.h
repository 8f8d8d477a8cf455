// What the operator is told about problems the daemon found in its settings,
// its files and its surroundings.
//
// During start-up a warning is printed on standard error at once, as
// "idlewarden: WARNING - TEXT" (as "<4>WARNING - TEXT" when standard error is
// the journal, which names the program itself), and kept; log_startup_warnings
// writes the kept ones into the log, in the order found, right after the
// sleep-state lines. From then on a warning goes straight into the log, and
// onto standard error as well unless the log itself is on standard output.
// Errors work the same way with "ERROR - ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A value or a name from outside (a file, the command line, the bus) as a
// message quotes it: every C0 control, DEL and C1 control (U+0080 to U+009F in
// UTF-8), and the line separators and bidirectional overrides U+2028, U+2029,
// U+202A to U+202E and U+2066 to U+2069, become \xNN for each of their bytes,
// and so does every byte that is not part of valid UTF-8 (a name in another
// encoding). The rest, other UTF-8 text too, stays as it is. So one line of
// the log stays one line, shows what it holds, and no terminal or viewer takes
// part of it for a command.
std::string shown_value(std::string_view value);

// `value` with only the bytes that are not part of valid UTF-8 as \xNN: for
// text that must be UTF-8 (a JSON string), where the bytes stay recoverable.
std::string valid_utf8_text(std::string_view value);

void report_warning(const std::string& text);
void report_error(const std::string& text);

// A warning about something merely absent at this moment (a listed device the
// kernel does not show yet, support this build lacks): shown and logged like
// any warning, but not counted by warning_count, so that --check-config, and
// with it a service manager's start, does not fail over it.
void report_absence(const std::string& text);

// A failed system call in the socket work, on standard error only: `what`, a
// colon, a blank and the text of errno, as perror prints it, with errno left
// as it was. Neither logged nor counted: the caller reports what it means for
// the daemon.
void report_system_error(const char* what);

// Writes the kept start-up warnings and errors into the log, in the order
// found; later reports are logged directly.
void log_startup_warnings();

// How many warnings have been reported since start (or the last reset).
std::size_t warning_count();

// The kept start-up warnings, each without the "WARNING - " prefix.
const std::vector<std::string>& startup_warnings();

// Back to the start-up state: nothing kept, nothing counted. For tests.
void reset_warnings();

// While one lives, warnings and errors are neither shown nor counted: for
// putting back settings that were in force, whose warnings were given when
// they were first read.
class QuietReports {
  public:
    QuietReports();
    ~QuietReports();
    QuietReports(const QuietReports&) = delete;
    QuietReports& operator=(const QuietReports&) = delete;
};

// "Report once until it works again": of a run of failures only the first is
// reported, and the next run begins once the thing has worked in between.
class WarnOnce {
  public:
    // A failure: true when it begins a run, so it is the one to report.
    bool failed() {
        const bool first = !running;
        running = true;
        return first;
    }
    // The failure, reported with report_warning when it begins a run.
    void warn(const std::string& text) {
        if (failed()) {
            report_warning(text);
        }
    }
    // A success: true when it ends a run of failures.
    bool recovered() {
        const bool ended = running;
        running = false;
        return ended;
    }
    // Whether a run of failures is going on.
    bool failing() const { return running; }

  private:
    bool running = false;
};

// "1 problem", "2 problems".
std::string problems_text(std::size_t count);
