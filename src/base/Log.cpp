#include "base/Log.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/journal_stream.h"

int read_wall_clock(timeval* now) {
    return gettimeofday(now, nullptr);
}

WallClockSource wall_clock_source = read_wall_clock;

Log logfile(std::cout, false);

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
    // strftime returns 0 and leaves the buffer undefined when the text does not fit; ending the
    // string at the returned length makes that case an empty string.
    date[strftime(date, sizeof date, "%a %b %d %Y %X:", &broken_down)] = '\0';
    zone[strftime(zone, sizeof zone, " %Z", &broken_down)] = '\0';
    snprintf(micros, sizeof micros, "%06ld", static_cast<long>(now.tv_usec));
    timestamp = "[";
    timestamp += date;
    timestamp += micros;
    timestamp += zone;
    timestamp += "]";
}

void Log::write(const std::string& message, JournalCopy copy) {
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
    // A log on the journal's stream is in the journal already.
    if (journalCopy == nullptr || stream == journalCopy || stream == journalStream ||
        copy == JournalCopy::no ||
        (copy == JournalCopy::unless_stderr && journalCopy == &std::cerr)) {
        return;
    }
    // A write that failed once (the journal restarting) must not end the copies.
    journalCopy->clear();
    *journalCopy << journal_priority(message) + message + '\n';
    journalCopy->flush();
}

void Log::writeWarning(const std::string& message, JournalCopy copy) {
    write("WARNING - " + message, copy);
}

void Log::writeError(const std::string& message, JournalCopy copy) {
    write("ERROR - " + message, copy);
}

void Log::flush() {
    stream->flush();
}
