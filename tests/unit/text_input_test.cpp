#include "base/text_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "fixtures.h"

namespace {

// The kernel's own files read as regular files; nothing else but a regular
// file is read, and refusing one never waits.
TEST(ReadFile, RegularFilesOnly) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/proc/self/status", ""},           {"/proc/self/mountinfo", ""},
        {dir.write("plain", "x\n"), ""},     {dir.file("absent"), "No such file or directory"},
        {dir.path(), "not a regular file"},  {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"}, {"/dev/zero", "not a regular file"},
        // A regular file that opens and then fails the read: the kernel has no
        // memory of this process at address 0.
        {"/proc/self/mem", "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string contents = "stale";
        const auto start = std::chrono::steady_clock::now();
        const ReadResult result = read_file(c.path, contents);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.ok(), c.error.empty());
        EXPECT_FALSE(result.truncated);
        if (result.ok()) {
            EXPECT_FALSE(contents.empty());
        } else {
            EXPECT_EQ(contents, "");
        }
    }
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
