#include "checks/hold_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "base/Log.h"
#include "fixtures.h"
#include "globals.h"
#include "idle_timer.h"

namespace {

using Warnings = std::vector<std::string>;

std::vector<std::string> names(const std::vector<Hold>& holds) {
    std::vector<std::string> out;
    for (const Hold& hold : holds) {
        out.push_back(hold.name);
    }
    return out;
}

void set_age(const std::string& path, time_t modified) {
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Only regular files hold; what else lies in the directory is passed over.
TEST(Holds, OnlyRegularFilesInTheDirectoryHold) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.write("backup", "");
    dir.write("update", "4242\n");
    ASSERT_EQ(mkdir(dir.file("subdirectory").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("backup").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::vector<Hold> holds;
    ASSERT_TRUE(list_holds(dir.path(), holds));
    EXPECT_EQ(names(holds), (std::vector<std::string>{"backup", "update"}));

    // A directory that is not there holds nothing, and that is no failure.
    ASSERT_TRUE(list_holds(dir.file("none"), holds));
    EXPECT_TRUE(holds.empty());
    // A file where the directory should be is one.
    EXPECT_FALSE(list_holds(dir.file("backup"), holds));
    EXPECT_EQ(errno, ENOTDIR);
}

// Anyone who can write the directory could keep the machine awake for ever.
TEST(Holds, ADirectoryOthersCanWriteHoldsNothing) {
    TempDir dir;
    dir.write("backup", "");
    for (const mode_t mode : {0775, 0757, 01777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(dir.path().c_str(), mode), 0);
        std::vector<Hold> holds;
        EXPECT_FALSE(list_holds(dir.path(), holds));
        EXPECT_EQ(errno, EPERM);
        EXPECT_TRUE(holds.empty());
    }
}

// The newest hold within the age limit counts; an older one is warned about
// once, again when it is renewed and grows old once more, and forgotten when
// it goes.
TEST(Holds, OldHoldsNoLongerCountAndAreWarnedAboutOnce) {
    const time_t now = 1'800'000'000;
    const std::vector<Hold> holds = {
        {"a", now - 3600}, {"b", now - 60}, {"stale\x1b", now - 25 * 3600}};
    const Hold* hold = current_hold(holds, 24, now);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(hold->name, "b");
    EXPECT_EQ(take_warnings(),
              Warnings{"Hold stale\\x1b is older than 24 hours and no longer counts"});
    current_hold(holds, 24, now + 60);
    EXPECT_EQ(take_warnings(), Warnings{});

    // A file exactly at the limit still counts.
    EXPECT_EQ(current_hold({{"edge", now - 24 * 3600}}, 24, now)->name, "edge");
    EXPECT_EQ(current_hold({{"old", now - 2 * 3600}}, 1, now), nullptr);
    EXPECT_EQ(take_warnings(), Warnings{"Hold old is older than 1 hours and no longer counts"});
    // Gone, then back as old as before: warned about afresh.
    current_hold({}, 1, now);
    current_hold({{"old", now - 2 * 3600}}, 1, now);
    EXPECT_EQ(take_warnings().size(), 1u);
    // Renewed and grown old again: warned about afresh.
    current_hold({{"old", now - 3 * 3600 + 5}}, 1, now);
    EXPECT_EQ(take_warnings().size(), 1u);
}

TEST(Holds, AHoldRestartsTheIdleTimer) {
    fake_time::install(500.0);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    timespec idle_since = make_timespec(100.0);

    do_hold_check(idle_since);  // no directory set: nothing
    EXPECT_EQ(idle_since.tv_sec, 100);

    hold_dir = dir.path();
    do_hold_check(idle_since);  // empty directory
    EXPECT_EQ(idle_since.tv_sec, 100);

    dir.write("nightly backup", "");
    do_hold_check(idle_since);
    EXPECT_EQ(idle_since.tv_sec, 500);
    EXPECT_EQ(last_idle_timer_reset_reason, REASON_HOLD);
    EXPECT_EQ(hold_text(hold_check.last_hold), "hold nightly backup");

    // Older than the limit: no longer.
    set_age(dir.file("nightly backup"), time(nullptr) - 25 * 3600);
    idle_since = make_timespec(100.0);
    do_hold_check(idle_since);
    EXPECT_EQ(idle_since.tv_sec, 100);
    EXPECT_EQ(take_warnings().size(), 1u);

    // A directory that cannot be read is warned about once until it can be.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    do_hold_check(idle_since);
    do_hold_check(idle_since);
    EXPECT_EQ(take_warnings(), Warnings{"Cannot read the hold directory " + dir.path() +
                                        ": users other than root can write it"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    do_hold_check(idle_since);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    do_hold_check(idle_since);
    EXPECT_EQ(take_warnings().size(), 1u);
}

// The file system's clock, a minute on: whatever the test changed a moment
// ago lies well before each read.
int a_minute_ahead(timeval* now) {
    gettimeofday(now, nullptr);
    now->tv_sec += 60;
    return 0;
}

// A directory in which a read found no hold is only looked at (one stat) as
// long as it stays as it was. A file made in it, one removed, any other entry,
// a change of its mode: each is seen at the next round. A directory whose
// times lie less than a second before the read is read again each round.
TEST(Holds, AQuietDirectoryIsOnlyLookedAt) {
    fake_time::install(500.0);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    hold_dir = dir.path();
    timespec idle_since = make_timespec(100.0);
    const auto round = [&idle_since](unsigned reads) {
        do_hold_check(idle_since);
        EXPECT_EQ(hold_check.directory_reads, reads);
    };
    round(1);
    round(2);  // changed just now: its times could miss a change
    wall_clock_source = a_minute_ahead;
    round(3);
    round(3);
    round(3);
    EXPECT_EQ(idle_since.tv_sec, 100);

    dir.write("job", "");
    round(4);
    EXPECT_EQ(idle_since.tv_sec, 500);
    EXPECT_EQ(last_idle_timer_reset_reason, REASON_HOLD);
    round(5);  // a hold: read every round
    ASSERT_EQ(unlink(dir.file("job").c_str()), 0);
    idle_since = make_timespec(100.0);
    round(6);
    round(6);
    EXPECT_EQ(idle_since.tv_sec, 100);

    ASSERT_EQ(symlink("elsewhere", dir.file("link").c_str()), 0);
    round(7);
    round(7);  // a symbolic link holds nothing
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    round(8);
    EXPECT_EQ(take_warnings(), Warnings{"Cannot read the hold directory " + dir.path() +
                                        ": users other than root can write it"});
    round(9);  // a failing directory is read each round
    EXPECT_EQ(idle_since.tv_sec, 100);
    wall_clock_source = read_wall_clock;
}

}  // namespace
