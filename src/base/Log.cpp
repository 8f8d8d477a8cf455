#include "base/Log.h"

#include "base/journal.h"

#include <cstdio>
#include <ctime>

int read_wall_clock(timeval* now) {
    return gettimeofday(now, nullptr);
}

WallClockSource wall_clock_source = read_wall_clock;

Log::Log(std::ostream& stream, bool autoFlush)
    : stream(&stream), useLocalTime(0), autoFlush(autoFlush) {}

Log::~Log() {}

void Log::generateTimestamp(std::string& timestamp) {
    timeval now{};
    if (wall_clock_source(&now) != 0) {
        timestamp = "[???]";
        return;
    }
    const time_t seconds = now.tv_sec;
    tm broken_down{};
    if (useLocalTime == 1) {
        localtime_r(&seconds, &broken_down);
    } else {
        gmtime_r(&seconds, &broken_down);
    }
    char date[30];
    char zone[30];
    char micros[16];
    date[strftime(date, sizeof date, "%a %b %d %Y %X:", &broken_down)] = '\0';
    zone[strftime(zone, sizeof zone, " %Z", &broken_down)] = '\0';
    snprintf(micros, sizeof micros, "%06ld", static_cast<long>(now.tv_usec));
    timestamp = "[";
    timestamp += date;
    timestamp += micros;
    timestamp += zone;
    timestamp += "]";
}

void Log::write(const std::string& message) {
    writeLine(message, true);
}

void Log::writeStatusLine(const std::string& message) {
    writeLine(message, false);
}

void Log::writeLine(const std::string& message, bool copy) {
    std::string line;
    generateTimestamp(line);
    if (journalStream != nullptr && stream == journalStream) {
        line.insert(0, journal_priority(message));
    }
    line += ' ';
    line += message;
    line += '\n';
    *stream << line;
    if (autoFlush) {
        stream->flush();
    }
    const bool on_journal = journalStream != nullptr && stream == journalStream;
    if (copy && journalCopy != nullptr && journalCopy != stream && !on_journal) {
        const std::string priority = journal_priority(message);
        if (priority == "<6>") {
            *journalCopy << priority + message + '\n';
            journalCopy->flush();
        }
    }
}

void Log::writeWarning(const std::string& message) {
    write("WARNING - " + message);
}

void Log::writeError(const std::string& message) {
    write("ERROR - " + message);
}

void Log::flush() {
    stream->flush();
}
