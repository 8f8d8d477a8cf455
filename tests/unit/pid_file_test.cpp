#include "daemon/pid_file.h"
#include "daemon/exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/warnings.h"
#include "config/settings.h"
#include "base/signals.h"
#include "fixtures.h"
#include "unusable_files.h"
#include "config/settings.h"
#include "base/warnings.h"

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Another instance: a descriptor of its own on the lock file beside the pid
// file, holding the lock.
class OtherInstance {
  public:
    explicit OtherInstance(const std::string& path)
        : fd(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~OtherInstance() { close(fd); }
    bool lock() const { return flock(fd, LOCK_EX | LOCK_NB) == 0; }
    int fd;
};

class PidFile : public testing::Test {
  protected:
    void SetUp() override { edit_settings().pid_filename = dir.file("idlewarden.pid"); }
    TempDir dir;
};

TEST_F(PidFile, HeldForLifeAndHoldsThePid) {
    dir.write("idlewarden.pid", "999999999 left by an old run\n");
    ASSERT_TRUE(lock_pid_file());
    write_pid_to_file();
    EXPECT_EQ(read_text(edit_settings().pid_filename), std::to_string(getpid()) + "\n");
    OtherInstance other(edit_settings().pid_filename);
    EXPECT_FALSE(other.lock()) << "the lock is not held";
}

// A second instance stops before it changes anything, and names the first.
TEST_F(PidFile, SecondInstanceIsRefused) {
    dir.write("idlewarden.pid", "4242\n");
    OtherInstance first(edit_settings().pid_filename);
    ASSERT_TRUE(first.lock());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lock_pid_file());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: ERROR - Another instance is running (pid 4242), exiting early\n");
    write_pid_to_file();
    EXPECT_EQ(read_text(edit_settings().pid_filename), "4242\n");
}

// What cannot be a pid file is refused at once, and start-up goes on.
TEST_F(PidFile, OnlyARegularFileIsUsed) {
    for (const auto& [path, error] : unusable_files(dir, "idlewarden.pid")) {
        SCOPED_TRACE(path);
        reset_warnings();
        edit_settings().pid_filename = path;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(lock_pid_file());
        write_pid_to_file();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "idlewarden: WARNING - Cannot write pid file " + path + ": " + error + "\n");
    }

    // A name with control characters in it is shown as its bytes.
    reset_warnings();
    edit_settings().pid_filename = dir.file("missing\r/\x1b]0;x\x07.pid");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(lock_pid_file());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - Cannot write pid file " + dir.file("missing") +
                  "\\x0d/\\x1b]0;x\\x07.pid: No such file or directory\n");
}

// Whoever can read the pid file can lock it through a read-only descriptor,
// as a user can after an unclean exit left it behind: that is no instance. The
// lock that counts is on a file only root can open.
TEST_F(PidFile, ALockOnTheReadablePidFileDoesNotCount) {
    dir.write("idlewarden.pid", "4242\n");
    const int reader = open(edit_settings().pid_filename.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(lock_pid_file());
    write_pid_to_file();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_text(edit_settings().pid_filename), std::to_string(getpid()) + "\n");
    struct stat pid {
    }, lock{};
    ASSERT_EQ(stat(edit_settings().pid_filename.c_str(), &pid), 0);
    ASSERT_EQ(stat((edit_settings().pid_filename + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(pid.st_mode & 0777, 0644u) << "the pid file stays readable";
    EXPECT_EQ(lock.st_mode & 0777, 0600u) << "only root may open the lock file";
    close(reader);
}

// A symbolic link planted under the pid file's name is not followed, to a
// file or to nowhere: start-up stops with an error, and nothing is written
// or created through it.
TEST_F(PidFile, SymbolicLinkIsRefused) {
    const std::string target = dir.write("target", "root's own\n");
    const std::string dangling = dir.file("created-through-the-link");
    for (const std::string& to : {target, dangling}) {
        SCOPED_TRACE(to);
        unlink(edit_settings().pid_filename.c_str());
        ASSERT_EQ(symlink(to.c_str(), edit_settings().pid_filename.c_str()), 0);
        reset_warnings();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(lock_pid_file());
        write_pid_to_file();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "idlewarden: ERROR - Pid file " +
                                                              edit_settings().pid_filename +
                                                              " is a symbolic link, refused\n");
    }
    EXPECT_EQ(read_text(target), "root's own\n");
    EXPECT_FALSE(exists(dangling)) << "created through the link";
}

// In a directory that others can write, a file under the pid file's or the
// lock's name that the daemon cannot have made is refused and replaced by a
// fresh one of its own: another user's lock, held, does not stop the start,
// another user's pid file does not get the pid, and a hard link does not lead
// the pid into the file it links to.
TEST_F(PidFile, FilesThatAreNotTheDaemonsOwnAreReplaced) {
    const std::string lock = edit_settings().pid_filename + ".lock";
    const std::string precious = dir.write("precious", "not for the daemon\n");
    const struct {
        const char* what;
        std::string name;
        bool other_user;  // else: a second name of `precious`
    } cases[] = {
        {"another user's lock", lock, true},
        {"another user's pid file", edit_settings().pid_filename, true},
        {"a lock with a second name", lock, false},
        {"a pid file with a second name", edit_settings().pid_filename, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && geteuid() != 0) {
            continue;  // only root can give a file to another user
        }
        release_pid_file();
        reset_warnings();
        unlink(lock.c_str());
        unlink(edit_settings().pid_filename.c_str());
        if (c.other_user) {
            dir.write(c.name.substr(dir.path().size() + 1), "4242\n");
            ASSERT_EQ(chown(c.name.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(link(precious.c_str(), c.name.c_str()), 0);
        }
        const int planted = open(c.name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(planted, 0);
        ASSERT_EQ(flock(planted, LOCK_EX | LOCK_NB), 0);
        struct stat before {};
        ASSERT_EQ(fstat(planted, &before), 0);

        testing::internal::CaptureStderr();
        EXPECT_TRUE(lock_pid_file());
        write_pid_to_file();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "idlewarden: WARNING - " + c.name + " is not the daemon's own file, refused\n");
        EXPECT_EQ(read_text(edit_settings().pid_filename), std::to_string(getpid()) + "\n");
        struct stat now {};
        ASSERT_EQ(stat(c.name.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, before.st_ino) << "not replaced";
        EXPECT_EQ(now.st_uid, geteuid());
        EXPECT_EQ(now.st_nlink, 1u);
        OtherInstance other(edit_settings().pid_filename);
        EXPECT_FALSE(other.lock()) << "the lock is not held";
        close(planted);
    }
    EXPECT_EQ(read_text(precious), "not for the daemon\n");
}

using PidFileDeathTest = PidFile;

// clean_exit gives back the status main is to exit with and removes the pid
// file only while it holds the lock on the file that the name leads to.
TEST_F(PidFileDeathTest, CleanExitRemovesOnlyItsOwnPidFile) {
    ASSERT_TRUE(lock_pid_file());
    EXPECT_EXIT(exit(clean_exit(3)), testing::ExitedWithCode(3), "");
    EXPECT_FALSE(exists(edit_settings().pid_filename));
    EXPECT_FALSE(exists(edit_settings().pid_filename + ".lock"));

    // Replaced under the same name by another instance's file: left alone.
    ASSERT_TRUE(lock_pid_file());
    ASSERT_EQ(unlink(edit_settings().pid_filename.c_str()), 0);
    dir.write("idlewarden.pid", "4242\n");
    EXPECT_EXIT(exit(clean_exit(0)), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_text(edit_settings().pid_filename), "4242\n");

    // Refused as the second instance: the first one's file stays.
    OtherInstance first(edit_settings().pid_filename);
    ASSERT_TRUE(first.lock());
    testing::internal::CaptureStderr();
    ASSERT_FALSE(lock_pid_file());
    testing::internal::GetCapturedStderr();
    EXPECT_EXIT(exit(clean_exit(1)), testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_text(edit_settings().pid_filename), "4242\n");
}

}  // namespace
