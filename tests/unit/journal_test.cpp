/*
 * Checks how output gets a "<n>" prefix when it goes to the stream that JOURNAL_STREAM names as
 * "device:inode". The tests match descriptors against the variable, map message text to a prefix,
 * and look for that prefix on Log lines and on warnings written to standard error. The variable
 * and the two global flags outlive a test within one process, so the fixture resets them after
 * each one.
 */
#include "base/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/Log.h"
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

TEST_F(JournalStream, StandardErrorWarningsCarryTheirPriority) {
    restore_globals();
    journal_on_stderr = true;
    testing::internal::CaptureStderr();
    report_warning("odd");
    report_error("broken");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<4>idlewarden: WARNING - odd\n<3>idlewarden: ERROR - broken\n");
    // The same text is reported again with the flag off: it must appear a second time, now without
    // "<4>".
    journal_on_stderr = false;
    testing::internal::CaptureStderr();
    report_warning("odd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "idlewarden: WARNING - odd\n");
    restore_globals();
}

}  // namespace
