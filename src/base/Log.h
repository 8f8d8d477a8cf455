// The logger: a timestamp, a blank and the message on one line.
#pragma once

#include <sys/time.h>

#include <ostream>
#include <string>

// Whether a line also goes to the journal (see Log::journalCopy).
enum class JournalCopy {
    yes,
    unless_stderr,  // the caller shows it on standard error, which may be the journal
    no,             // the status line: the service manager has it through STATUS=
};

class Log {
  public:
    Log(std::ostream& stream, bool autoFlush);
    ~Log();

    void write(const std::string& message, JournalCopy copy = JournalCopy::yes);
    void writeWarning(const std::string& message, JournalCopy copy = JournalCopy::yes);
    void writeError(const std::string& message, JournalCopy copy = JournalCopy::yes);
    // "[Tue Dec 22 2026 03:36:25:000005 UTC]", or "[???]" when the time cannot be read.
    void generateTimestamp(std::string& timestamp);
    void flush();

    std::ostream* stream;  // where lines go; never closed or freed by the logger
    int useLocalTime;      // 1: local time; anything else: UTC
    bool autoFlush;        // flush after every line
    // Lines written to this stream (standard output when the journal reads
    // it) begin with their journal priority; none when null.
    const std::ostream* journalStream = nullptr;
    // The stream the journal reads, when the log goes elsewhere (its file):
    // every line is copied there too, as its priority and the message without
    // the timestamp, which the journal gives its entries itself. None when null.
    std::ostream* journalCopy = nullptr;
};

extern Log logfile;  // every message of the daemon goes through it

// The wall clock the timestamps read; tests replace it.
using WallClockSource = int (*)(timeval*);
extern WallClockSource wall_clock_source;
int read_wall_clock(timeval* now);  // gettimeofday, the default
