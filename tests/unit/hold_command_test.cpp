#include "cli/hold_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// The hold file's time is renewed while the command runs, so that a job
// longer than HOLD_MAX_AGE keeps its hold; the file names the command's pid
// after the wrapper's.
TEST(HoldCommand, RenewsTheFileWhileTheCommandRuns) {
    TempDir dir;
    const std::string path = dir.write("job", std::to_string(getpid()) + "\n");
    const timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(file, 0);

    const sigset_t handled = hold_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    std::string sh = "sh", c = "-c", script = "sleep 1.7; exit 3";
    char* command[] = {sh.data(), c.data(), script.data(), nullptr};
    const int status = run_held_command(command, file, previous, 1);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(file);

    EXPECT_EQ(status, 3);
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_GE(now.st_mtime, time(nullptr) - 3) << "not renewed";
    const std::string text = read_text(path);
    const std::string first = std::to_string(getpid()) + "\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    const std::string second = text.substr(first.size());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), '\n');
    EXPECT_GT(std::stoi(second), 0);
    EXPECT_NE(std::stoi(second), getpid());
}

// A hold directory that the daemon would pass over is refused with status 125
// and the reason, and the command is not run; a trusted one runs it and is
// left empty.
TEST(HoldCommand, RefusesADirectoryTheDaemonWouldNotTrust) {
    TempDir scratch;
    const std::string holds = scratch.file("holds");
    const std::string marker = scratch.file("ran");
    const std::string config = scratch.write("config", "HOLD_DIR=" + holds + "\n");
    const auto run = [&] {
        std::vector<std::string> words = {"idlewarden", "--config", config,  "--hold",
                                          "job",        "--",       "touch", marker};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        const int status = run_hold(static_cast<int>(words.size()), argv.data());
        return std::make_pair(status, testing::internal::GetCapturedStderr());
    };
    const std::string refusal = "idlewarden: ERROR - Cannot take hold job in " + holds +
                                ": users other than root can write it\n";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
    };
    const Case refused[] = {
        {"others can write it", 0777, 0},
        {"its group can write it", 0775, 0},
        {"sticky, for everyone", 01777, 0},
        {"not root's", 0755, 4321},
    };
    ASSERT_EQ(mkdir(holds.c_str(), 0755), 0);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(holds.c_str(), c.mode), 0);
        if (chown(holds.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "cannot give the directory away (not root)";
        }
        const auto [status, said] = run();
        EXPECT_EQ(status, hold_failed_status);
        EXPECT_EQ(said, refusal);
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran";
        EXPECT_TRUE(std::filesystem::is_empty(holds));
    }

    ASSERT_EQ(chown(holds.c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(holds.c_str(), 0755), 0);
    const auto [status, said] = run();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "");
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(std::filesystem::is_empty(holds));
}

}  // namespace
