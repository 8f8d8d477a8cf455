// The logger: a timestamp, a blank and the message on one line.
#pragma once

#include <sys/time.h>

#include <ostream>
#include <string>

class Log {
  public:
    Log(std::ostream& stream, bool autoFlush);
    ~Log();

    void write(const std::string& message);
    void writeWarning(const std::string& message);
    void writeError(const std::string& message);
    // A status line: into the log alone, never copied to the journal (the
    // service manager's status shows the latest).
    void writeStatusLine(const std::string& message);
    // "[Tue Dec 22 2026 03:36:25:000005 UTC]", or "[???]" when the time cannot be read.
    void generateTimestamp(std::string& timestamp);
    void flush();

    std::ostream* stream;  // where lines go; never closed or freed by the logger
    int useLocalTime;      // 1: local time; anything else: UTC
    bool autoFlush;        // flush after every line
    // Lines written to this stream (standard output when the journal reads
    // it) begin with their journal priority; none when null.
    const std::ostream* journalStream = nullptr;
    // The journal's stream while the lines go elsewhere (the log file): every
    // line but warnings, errors (the daemon prints those on standard error
    // itself) and status lines is copied to it with the information priority,
    // without the timestamp, which the journal keeps. None when null.
    std::ostream* journalCopy = nullptr;

  private:
    void writeLine(const std::string& message, bool copy);
};

// The wall clock the timestamps read; tests replace it.
using WallClockSource = int (*)(timeval*);
extern WallClockSource wall_clock_source;
int read_wall_clock(timeval* now);  // gettimeofday, the default
