#include "base/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// The file is replaced whole, readable by all whatever the mode and umask
// before, and nothing else is left in the directory.
TEST(AtomicFile, ReplacesTheFileWhole) {
    TempDir dir;
    const std::string path = dir.write("state.prom", "old text that is longer than the new\n");
    chmod(path.c_str(), 0600);
    const mode_t old_mask = umask(077);
    const bool replaced = replace_file(path, "new\n");
    umask(old_mask);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(read_text(path), "new\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.prom"});

    EXPECT_TRUE(replace_file(dir.file("fresh"), ""));
    EXPECT_EQ(read_text(dir.file("fresh")), "");
}

// A failure says why in errno and leaves no temporary file behind; what was
// there stays as it was.
TEST(AtomicFile, FailureLeavesNothingBehind) {
    TempDir dir;
    EXPECT_FALSE(replace_file(dir.file("missing/state"), "text"));
    EXPECT_EQ(errno, ENOENT);

    // The name is a directory that is not empty: the rename fails.
    const std::string taken = dir.file("taken");
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    dir.write("taken/inside", "kept");
    errno = 0;
    EXPECT_FALSE(replace_file(taken, "text"));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(read_text(dir.file("taken/inside")), "kept");
}

}  // namespace
