#include "base/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/Log.h"
#include "base/log_file.h"
#include "base/warnings.h"
#include "core/main_loop.h"
#include "fixtures.h"
#include "globals.h"

namespace {

// Sets JOURNAL_STREAM for one test, and takes it away afterwards.
class JournalStream : public testing::Test {
  protected:
    void TearDown() override {
        unsetenv("JOURNAL_STREAM");
        journal_on_stdout = journal_on_stderr = false;
    }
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
    EXPECT_FALSE(descriptor_is_journal(-1));
    close(named);
    close(other);
}

TEST_F(JournalStream, Priorities) {
    EXPECT_EQ(journal_priority("ERROR - Could not write mem"), "<3>");
    EXPECT_EQ(journal_priority("WARNING - Cannot set the wake alarm"), "<4>");
    EXPECT_EQ(journal_priority("Service starting"), "<6>");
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

// While the log goes to its file, the journal gets a copy of every line but
// the warnings and errors (printed on standard error already) and the status
// lines, with the information priority and without the timestamp; a logger
// that writes to the journal itself copies nothing.
TEST_F(JournalStream, InformationLinesAreCopiedToTheJournal) {
    std::ostringstream file;
    std::ostringstream journal;
    Log log(file, true);
    log.journalCopy = &journal;
    log.write("Timer expired, sleeping (mem)");
    log.writeWarning("odd");
    log.writeError("broken");
    log.writeStatusLine("Idle timer 0.5 / 15 min, last reset for program start");
    log.write("Returning from sleep (mem)");
    EXPECT_EQ(journal.str(), "<6>Timer expired, sleeping (mem)\n<6>Returning from sleep (mem)\n");
    EXPECT_EQ(occurrences(file.str(), "\n"), 5) << file.str();

    journal.str("");
    log.stream = &journal;  // the log on the journal's stream itself
    log.write("fine");
    std::ostringstream other_view;  // standard output, the journal as well
    log.stream = &other_view;
    log.journalStream = &other_view;
    log.write("fine");
    EXPECT_EQ(occurrences(journal.str(), "fine"), 1) << journal.str();
    EXPECT_EQ(other_view.str().rfind("<6>[", 0), 0u) << other_view.str();
}

// The main loop's status lines stay in the log file.
TEST_F(JournalStream, StatusLinesStayInTheFile) {
    restore_globals();
    std::ostringstream file;
    std::ostringstream journal;
    logfile.stream = &file;
    logfile.journalCopy = &journal;
    verbose_logging_enabled = true;
    fake_time::install(1000.0);
    FakeSocket socket;
    LoopState state;
    start_loop(state);
    while (occurrences(file.str(), "] Idle timer ") == 0 && fake_time::now() < 1100.0) {
        run_loop_pass(state, socket);
    }
    EXPECT_EQ(occurrences(file.str(), "] Idle timer 0.5 / 15 min"), 1) << file.str();
    EXPECT_EQ(journal.str(), "");
    restore_globals();
}

TEST_F(JournalStream, StandardErrorWarningsCarryTheirPriority) {
    restore_globals();
    journal_on_stderr = true;
    testing::internal::CaptureStderr();
    report_warning("odd");
    report_error("broken");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<4>idlewarden: WARNING - odd\n<3>idlewarden: ERROR - broken\n");
    journal_on_stderr = false;
    testing::internal::CaptureStderr();
    report_warning("odd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "idlewarden: WARNING - odd\n");
    restore_globals();
}

}  // namespace
