#include "checks/hold_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/idle_timer.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fixtures.h"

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
        {"a", now - 3600, {}}, {"b", now - 60, {}}, {"stale\x1b", now - 25 * 3600, {}}};
    const Hold* hold = current_hold(holds, 24, now);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(hold->name, "b");
    EXPECT_EQ(take_warnings(),
              Warnings{"Hold stale\\x1b is older than 24 hours and no longer counts"});
    current_hold(holds, 24, now + 60);
    EXPECT_EQ(take_warnings(), Warnings{});

    // A file exactly at the limit still counts.
    EXPECT_EQ(current_hold({{"edge", now - 24 * 3600, {}}}, 24, now)->name, "edge");
    EXPECT_EQ(current_hold({{"old", now - 2 * 3600, {}}}, 1, now), nullptr);
    EXPECT_EQ(take_warnings(), Warnings{"Hold old is older than 1 hours and no longer counts"});
    // Gone, then back as old as before: warned about afresh.
    current_hold({}, 1, now);
    current_hold({{"old", now - 2 * 3600, {}}}, 1, now);
    EXPECT_EQ(take_warnings().size(), 1u);
    // Renewed and grown old again: warned about afresh.
    current_hold({{"old", now - 3 * 3600 + 5, {}}}, 1, now);
    EXPECT_EQ(take_warnings().size(), 1u);
}

TEST(Holds, AHoldRestartsTheIdleTimer) {
    fake_time::install(500.0);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    IdleTimer idle_since = idle_timer_at(100.0);

    run_round(registered<HoldCheck>(), idle_since);  // no directory set: nothing
    EXPECT_EQ(idle_since.since.tv_sec, 100);

    edit_settings().hold_dir = dir.path();
    run_round(registered<HoldCheck>(), idle_since);  // empty directory
    EXPECT_EQ(idle_since.since.tv_sec, 100);

    dir.write("nightly backup", "");
    run_round(registered<HoldCheck>(), idle_since);
    EXPECT_EQ(idle_since.since.tv_sec, 500);
    EXPECT_EQ(idle_since.reason, REASON_HOLD);
    EXPECT_EQ(hold_text(registered<HoldCheck>().state.last_hold), "hold nightly backup");

    // Older than the limit: no longer.
    set_age(dir.file("nightly backup"), time(nullptr) - 25 * 3600);
    idle_since.since = make_timespec(100.0);
    run_round(registered<HoldCheck>(), idle_since);
    EXPECT_EQ(idle_since.since.tv_sec, 100);
    EXPECT_EQ(take_warnings().size(), 1u);

    // A directory that cannot be read is warned about once until it can be.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    run_round(registered<HoldCheck>(), idle_since);
    run_round(registered<HoldCheck>(), idle_since);
    EXPECT_EQ(take_warnings(), Warnings{"Cannot read the hold directory " + dir.path() +
                                        ": users other than root can write it"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    run_round(registered<HoldCheck>(), idle_since);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    run_round(registered<HoldCheck>(), idle_since);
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
    edit_settings().hold_dir = dir.path();
    IdleTimer idle_since = idle_timer_at(100.0);
    const auto round = [&idle_since](unsigned reads) {
        run_round(registered<HoldCheck>(), idle_since);
        EXPECT_EQ(registered<HoldCheck>().state.directory_reads, reads);
    };
    round(1);
    round(2);  // changed just now: its times could miss a change
    wall_clock_source = a_minute_ahead;
    round(3);
    round(3);
    round(3);
    EXPECT_EQ(idle_since.since.tv_sec, 100);

    dir.write("job", "");
    round(4);
    EXPECT_EQ(idle_since.since.tv_sec, 500);
    EXPECT_EQ(idle_since.reason, REASON_HOLD);
    round(5);  // a hold: read every round
    ASSERT_EQ(unlink(dir.file("job").c_str()), 0);
    idle_since.since = make_timespec(100.0);
    round(6);
    round(6);
    EXPECT_EQ(idle_since.since.tv_sec, 100);

    ASSERT_EQ(symlink("elsewhere", dir.file("link").c_str()), 0);
    round(7);
    round(7);  // a symbolic link holds nothing
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    round(8);
    EXPECT_EQ(take_warnings(), Warnings{"Cannot read the hold directory " + dir.path() +
                                        ": users other than root can write it"});
    round(9);  // a failing directory is read each round
    EXPECT_EQ(idle_since.since.tv_sec, 100);
    wall_clock_source = read_wall_clock;
}

// A pid that no process has: a child's, once it has ended and been reaped.
pid_t ended_pid() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(Holds, HoldFilePids) {
    struct Case {
        const char* text;
        std::vector<pid_t> pids;  // empty: not a list of pids
    };
    const Case cases[] = {
        {"4242\n", {4242}},
        {"4242\n4250\n", {4242, 4250}},
        {"1\n2147483647\n", {1, 2147483647}},
        {"", {}},
        {"4242", {}},  // cut short, or not written by the hold
        {"4242\n4250", {}},
        {"0\n", {}},
        {"0042\n", {}},
        {"-1\n", {}},
        {"+7\n", {}},
        {" 42\n", {}},
        {"42 \n", {}},
        {"2147483648\n", {}},
        {"99999999999999999999\n", {}},
        {"4242\n\n", {}},
        {"backup of /srv running\n", {}},
        {"1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1"
         "\n1\n1\n1\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<pid_t> pids = {99};
        EXPECT_EQ(parse_hold_pids(c.text, pids), !c.pids.empty());
        EXPECT_EQ(pids, c.pids);
    }
}

// A hold whose processes have all ended no longer counts and is warned about
// once; one of them still running is enough. A file without pids, which some
// other program made, counts under the age rule alone.
TEST(Holds, AHoldWhoseProcessesAreGoneNoLongerCounts) {
    fake_time::install(500.0);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    edit_settings().hold_dir = dir.path();
    const std::string alive = std::to_string(getpid()) + "\n";
    const std::string gone = std::to_string(ended_pid()) + "\n";
    IdleTimer idle_since = idle_timer_at(100.0);
    const auto counts = [&idle_since] {
        idle_since.since = make_timespec(100.0);
        run_round(registered<HoldCheck>(), idle_since);
        return idle_since.since.tv_sec == 500;
    };

    dir.write("killed wrapper", alive + gone);  // the command runs on
    EXPECT_TRUE(counts());
    std::vector<Hold> holds;
    ASSERT_TRUE(list_holds(dir.path(), holds));
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].pids.size(), 2u);

    dir.write("killed wrapper", gone + gone);
    EXPECT_FALSE(counts());
    EXPECT_FALSE(counts());
    EXPECT_EQ(take_warnings(),
              Warnings{"Hold killed wrapper: its processes are gone, no longer counts"});

    dir.write("script's own", "backup of /srv running\n");
    EXPECT_TRUE(counts());
    EXPECT_EQ(registered<HoldCheck>().state.last_hold, "script's own");
    set_age(dir.file("script's own"), time(nullptr) - 25 * 3600);
    EXPECT_FALSE(counts());
    EXPECT_EQ(take_warnings(),
              Warnings{"Hold script's own is older than 24 hours and no longer counts"});

    // Written again by a new job: counts, and is warned about afresh once
    // its processes are gone too.
    ASSERT_EQ(unlink(dir.file("script's own").c_str()), 0);
    set_age(dir.write("killed wrapper", alive), time(nullptr) + 5);
    EXPECT_TRUE(counts());
    set_age(dir.write("killed wrapper", gone), time(nullptr) + 10);
    EXPECT_FALSE(counts());
    EXPECT_EQ(take_warnings().size(), 1u);
}

// HOLD_MAX_AGE=0 sets no limit, as 0 does for the other limits.
TEST(Holds, NoAgeLimitAtZero) {
    const time_t now = 1'800'000'000;
    const std::vector<Hold> holds = {{"years", now - 3 * 365 * 24 * 3600, {}}};
    const Hold* hold = current_hold(holds, 0, now);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(hold->name, "years");
    EXPECT_EQ(take_warnings(), Warnings{});
}

TEST(Holds, TrustedDirectories) {
    struct Case {
        uid_t owner;
        mode_t mode;
        bool trusted;  // for the trusted user 1000
    };
    const Case cases[] = {
        {0, 0755, true},     {1000, 0700, true},  {0, 01755, true},
        {0, 0775, false},    {0, 0757, false},    {0, 01777, false},
        {1000, 0775, false}, {1001, 0755, false}, {1001, 0500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        struct stat status {};
        status.st_uid = c.owner;
        status.st_mode = S_IFDIR | c.mode;
        EXPECT_EQ(hold_directory_trusted(status, 1000), c.trusted);
    }
}

}  // namespace
