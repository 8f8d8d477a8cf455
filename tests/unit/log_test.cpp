#include "base/Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/log_file.h"
#include "base/warnings.h"
#include "fixtures.h"
#include "unusable_files.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

timeval fixed_time{};
int fixed_clock(timeval* now) {
    *now = fixed_time;
    return 0;
}
int failing_clock(timeval*) {
    return -1;
}

class LogLine : public testing::Test {
  protected:
    void SetUp() override { wall_clock_source = fixed_clock; }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

struct TimestampCase {
    long seconds, micros;
    int local;
    const char* tz;
    const char* expected;
};

TEST_F(LogLine, Timestamps) {
    const TimestampCase cases[] = {
        {0, 5, 0, nullptr, "[Thu Jan 01 1970 00:00:00:000005 GMT]"},
        {1798000000, 999999, 0, nullptr, "[Wed Dec 23 2026 04:26:40:999999 GMT]"},
        {1798000000, 0, 1, "EST5", "[Tue Dec 22 2026 23:26:40:000000 EST]"},
        {1798000000, 42, 7, "EST5", "[Wed Dec 23 2026 04:26:40:000042 GMT]"},
    };
    for (const TimestampCase& c : cases) {
        if (c.tz) {
            setenv("TZ", c.tz, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        fixed_time = {c.seconds, c.micros};
        std::ostringstream out;
        Log log(out, false);
        log.useLocalTime = c.local;
        std::string stamp = "old contents";
        log.generateTimestamp(stamp);
        EXPECT_EQ(stamp, c.expected) << c.seconds << " " << c.micros << " local=" << c.local;
    }
}

TEST_F(LogLine, UnreadableClockGivesQuestionMarks) {
    wall_clock_source = failing_clock;
    std::ostringstream out;
    Log log(out, false);
    log.write("hello");
    EXPECT_EQ(out.str(), "[???] hello\n");
}

TEST_F(LogLine, MessagesArePrefixedAndWrittenUnchanged) {
    fixed_time = {0, 0};
    std::ostringstream out;
    Log log(out, false);
    log.write("");
    log.write("two\nlines");
    log.writeWarning("No sleep state chosen, using mem");
    log.writeError("No supported sleep states available, exiting early");
    const std::string stamp = "[Thu Jan 01 1970 00:00:00:000000 GMT]";
    EXPECT_EQ(out.str(), stamp + " \n" + stamp + " two\nlines\n" + stamp +
                             " WARNING - No sleep state chosen, using mem\n" + stamp +
                             " ERROR - No supported sleep states available, exiting early\n");
}

TEST_F(LogLine, AutoFlushPutsEveryLineInTheFileAtOnce) {
    TempDir dir;
    edit_settings().log_filename = dir.file("flush.log");
    log_stream.open(edit_settings().log_filename);
    Log log(log_stream, true);
    log.write("first");
    EXPECT_NE(read_text(edit_settings().log_filename).find("first\n"), std::string::npos);
    log.autoFlush = false;
    log.write("second");
    EXPECT_EQ(read_text(edit_settings().log_filename).find("second"), std::string::npos);
    log.flush();
    EXPECT_NE(read_text(edit_settings().log_filename).find("second\n"), std::string::npos);
}

// The three states of the log: on standard output, in the file, and closed.
class LogStates : public testing::Test {
  protected:
    void SetUp() override {
        edit_settings().log_filename = dir.file("daemon.log");
        logfile.stream = &std::cout;
        logfile.autoFlush = true;
        old_cout = std::cout.rdbuf(console.rdbuf());
    }
    void TearDown() override { std::cout.rdbuf(old_cout); }
    TempDir dir;
    std::ostringstream console;
    std::streambuf* old_cout = nullptr;
};

TEST_F(LogStates, CloseThenLinesThenOpenLosesTheLinesAndAppends) {
    dir.write("daemon.log", "earlier run\n");
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("one");
    close_log();
    logfile.write("lost while closed");
    logfile.write("lost too");
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("two");
    const std::string text = read_text(edit_settings().log_filename);
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    const auto first_open = text.find("] Log file open\n");
    const auto one = text.find("] one\n");
    const auto closing = text.find("] Closing log file\n");
    const auto second_open = text.find("] Log file open\n", first_open + 1);
    const auto two = text.find("] two\n");
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(first_open, one);
    EXPECT_LT(one, closing);
    EXPECT_LT(closing, second_open);
    EXPECT_LT(second_open, two);
    EXPECT_EQ(console.str(), "");
}

// An open while the file is open (a second SIGUSR2) reopens it as a rotation
// does: the old file ends with its closing, the file now under the name takes
// the lines, and nothing goes to standard output.
TEST_F(LogStates, OpenWhileOpenReopens) {
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("one");
    ASSERT_EQ(
        rename(edit_settings().log_filename.c_str(), (edit_settings().log_filename + ".1").c_str()),
        0);
    testing::internal::CaptureStderr();
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("two");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logfile.stream, &log_stream);
    EXPECT_EQ(console.str(), "");
    const std::string old = read_text(edit_settings().log_filename + ".1");
    EXPECT_NE(old.find("] one\n"), std::string::npos);
    EXPECT_TRUE(old.ends_with("] Closing log file\n")) << old;
    const std::string now = read_text(edit_settings().log_filename);
    EXPECT_TRUE(now.substr(0, now.find('\n') + 1).ends_with("] Log file open\n")) << now;
    EXPECT_NE(now.find("] two\n"), std::string::npos) << now;
}

// A reopen that fails is said, as a first open's failure is.
TEST_F(LogStates, ReopenThatFailsIsWarned) {
    edit_settings().log_filename = dir.file("logs/daemon.log");
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    ASSERT_EQ(unlink(edit_settings().log_filename.c_str()), 0);
    ASSERT_EQ(rmdir(dir.file("logs").c_str()), 0);
    log_startup_warnings();
    testing::internal::CaptureStderr();
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the log on standard output shows it
    EXPECT_EQ(logfile.stream, &std::cout);
    EXPECT_NE(console.str().find("] WARNING - Cannot open log file " +
                                 edit_settings().log_filename + ": No such file or directory\n"),
              std::string::npos)
        << console.str();
}

TEST_F(LogStates, OpenInAMissingDirectoryStaysOnStandardOutput) {
    edit_settings().log_filename = dir.file("missing/daemon.log");
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("still here");
    EXPECT_EQ(logfile.stream, &std::cout);
    EXPECT_NE(console.str().find("] Log file open\n"), std::string::npos);
    EXPECT_NE(console.str().find("] still here\n"), std::string::npos);
}

// What cannot be a log file is refused at once, never waited for (a FIFO
// without a reader would hold a blocking open for ever), and said so.
TEST_F(LogStates, OnlyARegularFileIsOpened) {
    for (const auto& [path, error] : unusable_files(dir, "daemon.log")) {
        SCOPED_TRACE(path);
        reset_warnings();
        edit_settings().log_filename = path;
        testing::internal::CaptureStderr();
        open_log(edit_settings().log_filename, edit_settings().daemonize);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "idlewarden: WARNING - Cannot open log file " + path + ": " + error + "\n");
        EXPECT_EQ(logfile.stream, &std::cout);
        EXPECT_FALSE(log_stream.is_open());
    }

    // A character device cannot hold an open: /dev/null throws the log away.
    reset_warnings();
    edit_settings().log_filename = "/dev/null";
    testing::internal::CaptureStderr();
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logfile.stream, &log_stream);
    EXPECT_TRUE(log_stream.is_open());
    logfile.write("thrown away");
    close_log();

    // A name with control characters in it is shown as its bytes.
    reset_warnings();
    edit_settings().log_filename = dir.file("missing\r/\x1b[31m.log");
    testing::internal::CaptureStderr();
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - Cannot open log file " + dir.file("missing") +
                  "\\x0d/\\x1b[31m.log: No such file or directory\n");
}

// A symbolic link planted under the log's name is not followed, whether it
// leads to a file or nowhere yet: the target is neither written nor created,
// and the log goes to standard output as for a log that cannot be opened.
TEST_F(LogStates, SymbolicLinkIsRefused) {
    const std::string target = dir.write("target", "root's own\n");
    const std::string dangling = dir.file("created-through-the-link");
    for (const std::string& to : {target, dangling}) {
        SCOPED_TRACE(to);
        const std::string link = dir.file("daemon.log");
        unlink(link.c_str());
        ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
        reset_warnings();
        edit_settings().log_filename = link;
        testing::internal::CaptureStderr();
        open_log(edit_settings().log_filename, edit_settings().daemonize);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "idlewarden: WARNING - Log file " + link + " is a symbolic link, refused\n");
        EXPECT_EQ(logfile.stream, &std::cout);
        EXPECT_FALSE(log_stream.is_open());
    }
    EXPECT_EQ(read_text(target), "root's own\n");
    EXPECT_NE(access(dangling.c_str(), F_OK), 0) << "created through the link";
}

// A SIGUSR2 handled during start-up, before start-up opens the log, has
// opened it already: start-up then writes into it, not onto standard output.
TEST_F(LogStates, StartUpFindingTheLogOpenWritesIntoIt) {
    open_log(edit_settings().log_filename, edit_settings().daemonize);  // the signal's work
    logfile.stream = &std::cout;
    open_log_at_startup(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("Service starting");
    EXPECT_EQ(logfile.stream, &log_stream);
    const std::string text = read_text(edit_settings().log_filename);
    EXPECT_NE(text.find("] Log file open\n["), std::string::npos);
    EXPECT_NE(text.find("] Service starting\n"), std::string::npos);
    EXPECT_EQ(console.str(), "");
}

// A daemon that is to detach opens a relative name from the root directory,
// where it works once detached, even when a SIGUSR2 opens the log before that.
TEST_F(LogStates, RelativeNameOfADetachingDaemonIsFromTheRoot) {
    const std::string start = dir.file("start");
    ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
    char* before = getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(chdir(start.c_str()), 0);
    edit_settings().daemonize = true;
    edit_settings().log_filename = dir.file("daemon.log").substr(1);  // "tmp/.../daemon.log"
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    logfile.write("detaching");
    close_log();
    EXPECT_EQ(chdir(before), 0);
    free(before);
    EXPECT_NE(read_text(dir.file("daemon.log")).find("] detaching\n"), std::string::npos);
    struct stat info {};
    EXPECT_NE(stat((start + "/" + edit_settings().log_filename).c_str(), &info), 0);
}

// A line that cannot be written (here: past the file size limit, which fails
// like a full disk) is lost alone: what part of it reached the file is taken
// back, the stream stays usable, and the next line that fits is written whole.
TEST_F(LogStates, ALineThatCannotBeWrittenIsLostAlone) {
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    const std::size_t opened = read_text(edit_settings().log_filename).size();
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = opened + 150;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    logfile.write(std::string(40, 'a'));  // fits
    logfile.write(std::string(90, 'b'));  // would cross the limit: cut, then taken back
    const bool good_after_loss = log_stream.good();
    logfile.write(std::string(20, 'c'));   // fits again
    logfile.write(std::string(200, 'd'));  // nothing of it fits
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    logfile.write("space again");

    EXPECT_TRUE(good_after_loss);
    std::istringstream lines(read_text(edit_settings().log_filename));
    std::vector<std::string> messages;
    for (std::string line; std::getline(lines, line);) {
        const auto end = line.find("] ");
        ASSERT_EQ(line.rfind('[', 0), 0u) << line;
        ASSERT_NE(end, std::string::npos) << line;
        messages.push_back(line.substr(end + 2));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Log file open", std::string(40, 'a'),
                                                  std::string(20, 'c'), "space again"}));
    EXPECT_EQ(read_text(edit_settings().log_filename).back(), '\n');
}

TEST_F(LogStates, CloseOnStandardOutputStaysThere) {
    close_log();
    logfile.write("next");
    EXPECT_EQ(logfile.stream, &std::cout);
    EXPECT_NE(console.str().find("] Closing log file\n"), std::string::npos);
    EXPECT_NE(console.str().find("] next\n"), std::string::npos);
    EXPECT_TRUE(log_stream.fail());
}

TEST_F(LogStates, WritingToTheClosedFileSetsTheBadState) {
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    close_log();
    EXPECT_TRUE(log_stream.good());
    logfile.write("lost");
    EXPECT_TRUE(log_stream.bad());
    open_log(edit_settings().log_filename, edit_settings().daemonize);
    EXPECT_TRUE(log_stream.good());
}

}  // namespace
