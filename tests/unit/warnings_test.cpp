#include "base/warnings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/journal_stream.h"
#include "base/log_file.h"
#include "fixtures.h"

class WarningsTest : public ::testing::Test {
  protected:
    void SetUp() override { restore_globals(); }
    void TearDown() override { restore_globals(); }
};

// Start-up warnings go to standard error at once and into the log, in order,
// only when start-up says so; later ones go straight into the log and onto
// standard error, where the service manager sees them.
TEST_F(WarningsTest, KeptUntilStartUpLogsThem) {
    std::ostringstream log;
    logfile.stream = &log;
    testing::internal::CaptureStderr();
    report_warning("first");
    report_error("broken");
    report_warning("second");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - first\nidlewarden: ERROR - broken\n"
              "idlewarden: WARNING - second\n");
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(warning_count(), 2u);

    log_startup_warnings();
    const std::string logged = log.str();
    const auto first = logged.find("] WARNING - first\n");
    const auto error = logged.find("] ERROR - broken\n");
    const auto second = logged.find("] WARNING - second\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, error);
    EXPECT_LT(error, second);

    testing::internal::CaptureStderr();
    report_warning("later");
    report_error("failed later");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - later\nidlewarden: ERROR - failed later\n");
    EXPECT_NE(log.str().find("] WARNING - later\n"), std::string::npos);
    EXPECT_NE(log.str().find("] ERROR - failed later\n"), std::string::npos);
    EXPECT_EQ(warning_count(), 3u);
}

// A log on standard output (its file could not be opened) shows the line
// there; standard error would show it twice to the same reader.
TEST_F(WarningsTest, NotTwiceWhenTheLogIsOnStandardOutput) {
    log_startup_warnings();
    logfile.stream = &std::cout;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_warning("later");
    report_error("failed later");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] WARNING - later\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] ERROR - failed later\n"), std::string::npos) << out;
}

// Each run of failures is reported once, at its start; a success in between
// begins a new run, and only a success after a failure counts as its end.
TEST_F(WarningsTest, WarnOnceReportsTheFirstFailureOfEachRun) {
    const struct {
        char step;  // 'f' a failure, 's' a success
        bool reported;
        bool ended;
    } steps[] = {{'s', false, false}, {'f', true, false}, {'f', false, false},
                 {'f', false, false}, {'s', false, true}, {'s', false, false},
                 {'f', true, false},  {'s', false, true}, {'f', true, false}};
    WarnOnce once;
    testing::internal::CaptureStderr();
    std::size_t warnings = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].step == 'f') {
            once.warn("failed at " + std::to_string(i));
            EXPECT_EQ(warning_count(), warnings + steps[i].reported);
            warnings = warning_count();
        } else {
            EXPECT_EQ(once.recovered(), steps[i].ended);
        }
        EXPECT_EQ(once.failing(), steps[i].step == 'f');
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - failed at 1\nidlewarden: WARNING - failed at 6\n"
              "idlewarden: WARNING - failed at 8\n");
    EXPECT_EQ(startup_warnings(),
              (std::vector<std::string>{"failed at 1", "failed at 6", "failed at 8"}));
}

// A quoted value keeps its text and shows, byte by byte, whatever could break
// the log's lines or be taken for a command by a terminal or a viewer.
TEST(ShownValue, EscapesControlsSeparatorsAndOverrides) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/var/log/idlewarden.log", "/var/log/idlewarden.log"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\x1f \x20~", "\\x1f  ~"},
        // UTF-8 text stays; its C1 controls (U+0080 to U+009F) do not.
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        // U+2028, U+2029, U+202A to U+202E, U+2066 to U+2069; not their neighbours.
        {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa7\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        {"\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", "\\xe2\\x80\\xaa\\xe2\\x80\\xae\xe2\x80\xaf"},
        {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa",
         "\xe2\x81\xa5\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa"},
    };
    for (const auto& [value, shown] : cases) {
        EXPECT_EQ(shown_value(value), shown);
    }
}

// A byte that is not part of valid UTF-8 is shown as \xNN wherever it stands,
// and a valid character next to it stays whole; for JSON only those bytes are
// escaped, and the controls are left to the JSON writer.
TEST(ShownValue, EscapesBytesThatAreNotUtf8) {
    const struct {
        std::string value, shown, utf8;
    } cases[] = {
        {"hold\xff\xfe", "hold\\xff\\xfe", "hold\\xff\\xfe"},
        {"caf\xe9", "caf\\xe9", "caf\\xe9"},  // Latin-1
        // Cut short, at the end or before another character.
        {"\xe2\x80", "\\xe2\\x80", "\\xe2\\x80"},
        {"\xc2", "\\xc2", "\\xc2"},
        {"\xe2\x82"
         "a",
         "\\xe2\\x82a", "\\xe2\\x82a"},
        {"\x80\xbf", "\\x80\\xbf", "\\x80\\xbf"},  // continuation bytes alone
        // Overlong forms, a surrogate, past U+10FFFF, bytes that never occur.
        {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf", "\\xe0\\x9f\\xbf"},
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf5\xfe", "\\xf5\\xfe", "\\xf5\\xfe"},
        // Valid at the edges: U+0080, U+07FF, U+D7FF, U+E000, U+10000, U+10FFFF.
        {"\xc2\xa0\xdf\xbf\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xdf\xbf\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xdf\xbf\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"\xff\xc3\xa9\xff", "\\xff\xc3\xa9\\xff", "\\xff\xc3\xa9\\xff"},
        {"\xff\x1b[1m\xc2\x85", "\\xff\\x1b[1m\\xc2\\x85", "\\xff\x1b[1m\xc2\x85"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown_value(c.value), c.shown);
        EXPECT_EQ(valid_utf8_text(c.value), c.utf8);
    }
}

// Something merely absent now is told like any warning, but not counted.
TEST_F(WarningsTest, AbsenceIsShownButNotCounted) {
    std::ostringstream log;
    logfile.stream = &log;
    testing::internal::CaptureStderr();
    report_warning("a mistake");
    report_absence("Disk 'sdz' is not in /proc/diskstats");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - a mistake\n"
              "idlewarden: WARNING - Disk 'sdz' is not in /proc/diskstats\n");
    EXPECT_EQ(warning_count(), 1u);
    log_startup_warnings();
    EXPECT_NE(log.str().find("] WARNING - Disk 'sdz' is not in /proc/diskstats\n"),
              std::string::npos);
}

// A failed system call in the socket work shows on standard error exactly as
// perror shows it, with the journal on standard error too, and leaves errno,
// the log and the count alone.
TEST_F(WarningsTest, SystemErrorIsShownAsPerrorShowsIt) {
    std::ostringstream log;
    logfile.stream = &log;
    log_startup_warnings();
    for (const bool journal : {false, true}) {
        journal_on_stderr = journal;
        for (const int error : {EAGAIN, EBADF, ENODEV}) {
            testing::internal::CaptureStderr();
            errno = error;
            perror("LinuxSocketCommon::read");
            const std::string expected = testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
            errno = error;
            report_system_error("LinuxSocketCommon::read");
            EXPECT_EQ(errno, error);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        }
    }
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(warning_count(), 0u);
}
