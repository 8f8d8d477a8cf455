#include "base/text_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fixtures.h"
#include "unusable_files.h"

namespace {

// The kernel's own files read as regular files; nothing else but a regular
// file is read, and refusing one never waits.
TEST(ReadFile, RegularFilesOnly) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<Case> cases = {
        {"/proc/self/status", ""},
        {"/proc/self/mountinfo", ""},
        {dir.write("plain", "x\n"), ""},
        {"/dev/null", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        // A regular file that opens and then fails the read: the kernel has no
        // memory of this process at address 0.
        {"/proc/self/mem", "Input/output error"},
    };
    for (const auto& [path, error] : unusable_files(dir, "file")) {
        cases.push_back({path, error});
    }
    for (const Case& c : cases) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(c.path + (kept ? ", kept" : ""));
            std::string contents = "stale";
            KeptFile file;
            const auto start = std::chrono::steady_clock::now();
            const ReadResult result =
                kept ? file.read(c.path, contents) : read_file(c.path, contents);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_EQ(result.error, c.error);
            EXPECT_EQ(result.ok(), c.error.empty());
            EXPECT_FALSE(result.truncated);
            if (result.ok()) {
                EXPECT_FALSE(contents.empty());
            } else {
                EXPECT_EQ(contents, "");
            }
            // Only a kernel file that could be read keeps its descriptor.
            EXPECT_EQ(file.kept(), kept && result.ok() && c.path.rfind("/proc/", 0) == 0);
        }
    }
}

// A kept kernel file is read afresh each time: the kernel writes it anew
// for each read from its start. A file of another file system is opened for
// each read, so one replaced in between is seen; another path is opened anew.
TEST(KeptFile, ReadAfreshEachTime) {
    KeptFile file;
    std::string first;
    ASSERT_TRUE(file.read("/proc/uptime", first).ok());
    EXPECT_TRUE(file.kept());
    pause_until(time_after(get_time(), 0.05));  // the clock of /proc/uptime moves in 10 ms
    std::string second;
    ASSERT_TRUE(file.read("/proc/uptime", second).ok());
    EXPECT_TRUE(file.kept());
    EXPECT_NE(first, second);
    EXPECT_EQ(second.back(), '\n');
    EXPECT_EQ(second.find('\n'), second.size() - 1);  // one whole line, nothing left over

    TempDir dir;
    const std::string path = dir.write("stat", "cpu  1 2 3\n");
    std::string text;
    ASSERT_TRUE(file.read(path, text).ok());
    EXPECT_EQ(text, "cpu  1 2 3\n");
    EXPECT_FALSE(file.kept());
    const std::string replacement = dir.write("stat.new", "cpu  4 5 6\n");
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    ASSERT_TRUE(file.read(path, text).ok());
    EXPECT_EQ(text, "cpu  4 5 6\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(file.read(path, text).error, "No such file or directory");
    EXPECT_EQ(text, "");
}

TEST(ReadFile, StopsAtTheLimit) {
    TempDir dir;
    const std::string path = dir.write("f", "0123456789");
    std::string contents;
    for (const std::size_t limit : {std::size_t{10}, std::size_t{11}, std::size_t{100}}) {
        const ReadResult whole = read_file(path, contents, limit);
        EXPECT_FALSE(whole.truncated) << limit;
        EXPECT_EQ(contents, "0123456789");
    }
    const ReadResult cut = read_file(path, contents, 4);
    EXPECT_TRUE(cut.ok());
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(contents, "0123");
}

}  // namespace
