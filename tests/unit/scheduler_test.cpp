#include "daemon/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/clock.h"
#include "fixtures.h"

namespace {

// What the timeouts' work did, in order.
struct Ran {
    std::vector<int> order;
    bool go_on = true;
};
using TestScheduler = Scheduler<Ran, 4>;

bool ran_0(Ran& ran) {
    ran.order.push_back(0);
    return ran.go_on;
}
bool ran_1(Ran& ran) {
    ran.order.push_back(1);
    return ran.go_on;
}

// Where the wait that starts at 1000 s ends, for what is armed.
TEST(Scheduler, WaitEndsAtTheEarliestWithWhatFallsDueWithinASecond) {
    const timespec start = make_timespec(1000.0);
    struct Case {
        const char* name;
        std::function<void(TestScheduler&)> arm;
        double end;
    };
    const Case cases[] = {
        {"nothing armed: the least wait", [](TestScheduler&) {}, 1001.0},
        {"one timeout, just past its time", [&](TestScheduler& s) { s.arm(0, start, 10.0, ran_0); },
         1010.001},
        {"the earliest first, in any slot",
         [&](TestScheduler& s) {
             s.arm(0, start, 30.0, ran_0);
             s.arm(1, start, 20.0, ran_0);
             s.arm(3, start, 10.0, ran_0);
         },
         1010.001},
        {"counted from their own times",
         [&](TestScheduler& s) {
             s.arm(0, make_timespec(990.0), 25.0, ran_0);
             s.arm(1, make_timespec(1004.5), 8.0, ran_0);
         },
         1012.501},
        {"one due within a second of the first: one wake-up for both",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0);
             s.arm(1, start, 10.9, ran_1);
         },
         1010.901},
        {"one due exactly a second after the first is joined",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0);
             s.arm(1, start, 11.0, ran_1);
         },
         1011.001},
        {"one due just over a second after the first waits for its own",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0);
             s.arm(1, start, 11.1, ran_1);
         },
         1010.001},
        {"the second counts from the first, not from the last joined",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0);
             s.arm(1, start, 10.8, ran_1);
             s.arm(2, start, 11.6, ran_1);
         },
         1010.801},
        {"one already past: the least wait",
         [&](TestScheduler& s) {
             s.arm(0, make_timespec(980.0), 5.0, ran_0);
             s.arm(1, start, 30.0, ran_1);
         },
         1001.0},
        {"arming again replaces, later",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0);
             s.arm(1, start, 30.0, ran_1);
             s.arm(0, start, 20.0, ran_0);
         },
         1020.001},
        {"arming again replaces, sooner",
         [&](TestScheduler& s) {
             s.arm(0, start, 30.0, ran_0);
             s.arm(0, start, 5.0, ran_0);
         },
         1005.001},
        {"a disarmed timeout is gone",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0);
             s.arm(1, start, 30.0, ran_1);
             s.disarm(0);
         },
         1030.001},
        {"everything disarmed: the least wait",
         [&](TestScheduler& s) {
             s.arm(2, start, 10.0, ran_0);
             s.disarm(2);
         },
         1001.0},
        {"one that does not wake is no end of the wait",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.0, ran_0, Wakes::no);
             s.arm(1, start, 30.0, ran_1);
         },
         1030.001},
        {"nor does it join or move the others",
         [&](TestScheduler& s) {
             s.arm(0, start, 10.5, ran_0, Wakes::no);
             s.arm(1, start, 10.0, ran_1);
         },
         1010.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_time::install(1000.0);
        TestScheduler scheduler;
        c.arm(scheduler);
        EXPECT_NEAR(timespec_to_double(scheduler.wait_end(get_time(), 1.0)), c.end, 1e-6);
    }
}

// A timeout is due once more than its delay has passed, runs once, and is
// disarmed for its work to arm it again.
TEST(Scheduler, RunsWhatIsDueOnceAndOnlyThen) {
    fake_time::install(1000.0);
    TestScheduler scheduler;
    Ran ran;
    scheduler.arm(0, get_time(), 10.0, ran_0);
    scheduler.arm(1, get_time(), 10.0, ran_1, Wakes::no);
    EXPECT_FALSE(scheduler.due(2, get_time())) << "never armed";
    EXPECT_TRUE(scheduler.run_if_due(2, get_time(), ran));

    fake_time::set(1010.0);  // exactly the delay: not yet
    EXPECT_FALSE(scheduler.due(0, get_time()));
    EXPECT_TRUE(scheduler.run_if_due(0, get_time(), ran));
    EXPECT_TRUE(ran.order.empty());

    fake_time::set(1010.001);
    EXPECT_TRUE(scheduler.due(0, get_time()));
    EXPECT_TRUE(scheduler.due(1, get_time())) << "one that does not wake is due all the same";
    EXPECT_TRUE(scheduler.run_if_due(1, get_time(), ran));
    EXPECT_TRUE(scheduler.run_if_due(0, get_time(), ran));
    EXPECT_EQ(ran.order, (std::vector<int>{1, 0}));
    EXPECT_FALSE(scheduler.armed(0));
    EXPECT_TRUE(scheduler.run_if_due(0, get_time(), ran));
    EXPECT_EQ(ran.order.size(), 2U) << "run once";

    // A disarmed timeout does not run; work that says stop is passed on.
    scheduler.arm(0, get_time(), 0.0, ran_0);
    scheduler.disarm(0);
    fake_time::advance(5.0);
    EXPECT_TRUE(scheduler.run_if_due(0, get_time(), ran));
    EXPECT_EQ(ran.order.size(), 2U);
    ran.go_on = false;
    scheduler.arm(3, time_after(get_time(), -1.0), 0.5, ran_1);
    EXPECT_FALSE(scheduler.run_if_due(3, get_time(), ran));
    EXPECT_EQ(ran.order.back(), 1);

    // A timeout without work only wakes the loop: it is disarmed when due.
    scheduler.arm(2, get_time(), 1.0, nullptr);
    fake_time::advance(2.0);
    EXPECT_TRUE(scheduler.run_if_due(2, get_time(), ran));
    EXPECT_FALSE(scheduler.armed(2));
}

// Driven by the fake clock through the one wait: two timeouts whose work
// arms them again, every 10 s and every 30 s from when it ran, share their
// wake-ups, so the loop wakes only for the 10 s one and never for nothing.
struct Periodic;
using PeriodicScheduler = Scheduler<Periodic, 2>;
struct Periodic {
    PeriodicScheduler scheduler;
    int tens = 0;
    int thirties = 0;
};

bool every_ten(Periodic& periodic) {
    ++periodic.tens;
    periodic.scheduler.arm(0, get_time(), 10.0, every_ten);
    return true;
}

bool every_thirty(Periodic& periodic) {
    ++periodic.thirties;
    periodic.scheduler.arm(1, get_time(), 30.0, every_thirty);
    return true;
}

TEST(Scheduler, ALoopOnTheFakeClockWakesOncePerRound) {
    fake_time::install(1000.0);
    Periodic periodic;
    periodic.scheduler.arm(0, get_time(), 10.0, every_ten);
    periodic.scheduler.arm(1, get_time(), 30.0, every_thirty);
    const int waits = fake_time::waits();
    int idle_wake_ups = 0;
    while (fake_time::now() < 1600.0) {
        ASSERT_EQ(wait_until(-1, periodic.scheduler.wait_end(get_time(), 1.0)),
                  WaitResult::timeout);
        const int before = periodic.tens + periodic.thirties;
        // The longer period runs first here, so the shorter one, due a moment
        // later in the same wake-up, is not yet due when it is looked at.
        ASSERT_TRUE(periodic.scheduler.run_if_due(1, get_time(), periodic));
        ASSERT_TRUE(periodic.scheduler.run_if_due(0, get_time(), periodic));
        idle_wake_ups += periodic.tens + periodic.thirties == before ? 1 : 0;
    }
    EXPECT_EQ(idle_wake_ups, 0);
    EXPECT_EQ(fake_time::waits() - waits, periodic.tens) << "one wake-up per 10 s round";
    EXPECT_GE(periodic.tens, 59);
    EXPECT_GE(periodic.thirties, 19);
    EXPECT_LE(periodic.thirties, 20);
}

}  // namespace
