#include "report/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/Log.h"
#include "base/log_file.h"
#include "base/warnings.h"
#include "fixtures.h"

namespace {

// Sets JOURNAL_STREAM for one test, and takes it away afterwards.
class JournalStream : public testing::Test {
  protected:
    void TearDown() override {
        unsetenv("JOURNAL_STREAM");
        journal_on_stdout = journal_on_stderr = false;
    }
    // Builds the value that names fd from fstat's numbers, in decimal: device 8 and inode 42 give
    // "8:42".
    static std::string name_of(int fd) {
        struct stat info {};
        EXPECT_EQ(fstat(fd, &info), 0);
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
    TempDir dir;
};

TEST_F(JournalStream, OnlyTheNamedDescriptor) {
    const int named = open(dir.write("journal", "").c_str(), O_RDONLY | O_CLOEXEC);
    const int other = open(dir.write("other", "").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(named, 0);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(descriptor_is_journal(named)) << "without JOURNAL_STREAM";
    const std::string name = name_of(named);
    const std::string device = name.substr(0, name.find(':'));
    const std::string inode = name.substr(name.find(':') + 1);
    // Apart from the first, these are near misses. Appending "0" turns inode 42 into 420, which a
    // comparison by prefix would wrongly accept.
    const std::pair<std::string, bool> cases[] = {
        {name, true},
        {device + ":" + inode + "0", false},
        {"0:" + inode, false},
        {device + ":", false},
        {":" + inode, false},
        {device + ":" + inode + "x", false},
        {device + " " + inode, false},
        {"", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        setenv("JOURNAL_STREAM", value.c_str(), 1);
        EXPECT_EQ(descriptor_is_journal(named), expected);
        EXPECT_FALSE(descriptor_is_journal(other));
    }
    setenv("JOURNAL_STREAM", name.c_str(), 1);
    // The variable still names a real file here, so the refusal must come from the descriptor,
    // which fstat cannot read.
    EXPECT_FALSE(descriptor_is_journal(-1));
    close(named);
    close(other);
}

TEST_F(JournalStream, Priorities) {
    EXPECT_EQ(journal_priority("ERROR - Could not write mem"), "<3>");
    EXPECT_EQ(journal_priority("WARNING - Cannot set the wake alarm"), "<4>");
    EXPECT_EQ(journal_priority("Service starting"), "<6>");
    // A level counts only at the start of the message, so one quoted further on leaves the
    // priority at "<6>".
    EXPECT_EQ(journal_priority("Sleep inhibited by WARNING - x"), "<6>");
}

// Only lines on the journal's stream carry the priority; the log file's lines
// stay as they were.
TEST_F(JournalStream, LoggerPrefixesOnlyTheJournalStream) {
    std::ostringstream journal;
    std::ostringstream file;
    Log log(journal, true);
    log.journalStream = &journal;
    log.writeError("broken");
    log.writeWarning("odd");
    log.write("fine");
    // journalStream still points at the first stream, so from here the two differ and the prefix
    // must go.
    log.stream = &file;
    log.writeWarning("odd");
    log.write("fine");
    std::istringstream lines(journal.str());
    std::string line;
    for (const char* start : {"<3>[", "<4>[", "<6>["}) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    }
    EXPECT_NE(journal.str().find("] ERROR - broken\n"), std::string::npos);
    EXPECT_EQ(file.str().find('<'), std::string::npos) << file.str();
    EXPECT_EQ(file.str()[0], '[');
}

// With the log in its file, every line goes to the journal's stream as well:
// its priority and the message, without the timestamp; not the status line,
// nor a line whose caller shows it on standard error when that is the journal.
// A log on the journal's stream is not copied.
TEST_F(JournalStream, LoggerCopiesItsLinesToTheJournal) {
    std::ostringstream file;
    std::ostringstream journal;
    Log log(file, true);
    log.journalCopy = &journal;
    log.write("Timer expired, sleeping (mem)");
    log.writeWarning("No sleep state chosen, using mem");
    log.writeError("broken");
    log.write("Idle timer 0.5 / 15 min, last reset for program start", JournalCopy::no);
    log.writeWarning("shown by its caller", JournalCopy::unless_stderr);
    EXPECT_EQ(journal.str(),
              "<6>Timer expired, sleeping (mem)\n<4>WARNING - No sleep state chosen, using mem\n"
              "<3>ERROR - broken\n<4>WARNING - shown by its caller\n");
    EXPECT_EQ(occurrences(file.str(), "] "), 5) << file.str();
    EXPECT_EQ(file.str().find('<'), std::string::npos) << file.str();

    journal.str("");
    log.stream = &journal;  // the log is on the journal's stream
    log.write("Returning from sleep (mem)");
    EXPECT_EQ(journal.str().find("<6>"), std::string::npos) << journal.str();
    EXPECT_EQ(occurrences(journal.str(), "Returning from sleep"), 1);
    std::ostringstream out;
    log.stream = &out;
    log.journalStream = &out;  // ... with priorities of its own
    log.write("Returning from sleep (mem)");
    EXPECT_EQ(occurrences(journal.str(), "Returning from sleep"), 1);
    EXPECT_EQ(out.str().rfind("<6>[", 0), 0u) << out.str();
}

// The daemon's reports reach the journal on standard error once each: start-up
// warnings when they are found, not again when they are logged; later ones
// with the logger's copy of every other line.
TEST_F(JournalStream, EachReportReachesTheJournalOnce) {
    restore_globals();
    std::ostringstream file;
    logfile.stream = &file;
    logfile.journalCopy = &std::cerr;
    journal_on_stdout = journal_on_stderr = true;
    testing::internal::CaptureStderr();
    report_warning("early");
    log_startup_warnings();
    logfile.write("Watching ports 22");
    report_warning("later");
    report_error("broken");
    logfile.write("Idle timer 0.5 / 15 min, last reset for program start", JournalCopy::no);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<4>WARNING - early\n<6>Watching ports 22\n<4>WARNING - later\n<3>ERROR - broken\n");
    for (const char* line : {"] WARNING - early\n", "] Watching ports 22\n", "] WARNING - later\n",
                             "] ERROR - broken\n", "] Idle timer 0.5"}) {
        EXPECT_EQ(occurrences(file.str(), line), 1) << line << file.str();
    }
    restore_globals();
}

TEST_F(JournalStream, StandardErrorWarningsCarryTheirPriority) {
    restore_globals();
    journal_on_stderr = true;
    testing::internal::CaptureStderr();
    report_warning("odd");
    report_error("broken");
    // The journal names the program itself: no second name in front.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<4>WARNING - odd\n<3>ERROR - broken\n");
    journal_on_stderr = false;
    testing::internal::CaptureStderr();
    report_warning("odd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "idlewarden: WARNING - odd\n");
    restore_globals();
}

}  // namespace
