#include "sleep/wake_timers.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "bus_peer.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fakes.h"
#include "fixtures.h"
#include "sleep/wake_alarm.h"
#include "sleep/wake_sources.h"

namespace {

// Wed Dec 23 2026 02:00:00 UTC
constexpr time_t now = 1797991200;
constexpr uint64_t usec(time_t when) {
    // Widened before the multiplication: a present-day time in microseconds is about 1.8e15, far
    // beyond 32 bits.
    return static_cast<uint64_t>(when) * 1000000u;
}

// A timer whose unit rests, as between its runs.
TimerUnit timer(const std::string& name, uint64_t elapse_usec) {
    std::string unit = name.substr(0, name.rfind('.')) + ".service";
    return {name, elapse_usec, unit, "inactive", "dead"};
}

class WakeTimers : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();
        timer_source = &fake;
        edit_settings().wake_for_timers = true;
    }
    int count(const std::string& text) const { return occurrences(log.str(), text); }
    bool prepare(time_t when, TimerWake& wake) {
        return prepare_timer_wake(when, wake, idle_since);
    }
    // The reason as the status line shows it.
    std::string shown_reason() const { return reason_text(idle_since); }
    IdleTimer idle_since;
    std::ostringstream log;
    FakeTimers fake;
    ScopedTimeZone zone{"UTC0"};
};

TEST_F(WakeTimers, EarliestElapseLessTheMargin) {
    fake.list = {timer("apt-daily.timer", usec(now + 7200)), timer("monotonic-only.timer", 0),
                 timer("never.timer", UINT64_MAX),
                 timer("backup.timer", usec(now + 3600) + 250000)};
    TimerWake wake;
    EXPECT_TRUE(prepare(now, wake));
    EXPECT_EQ(wake.name, "backup.timer");
    EXPECT_EQ(wake.when, now + 3600 - 120);
    edit_settings().wake_margin = 600;
    EXPECT_TRUE(prepare(now, wake));
    EXPECT_EQ(wake.when, now + 3000);
    EXPECT_EQ(log.str(), "");

    fake.list = {timer("monotonic-only.timer", 0)};
    EXPECT_TRUE(prepare(now, wake));
    EXPECT_EQ(wake.when, -1);
    edit_settings().wake_for_timers = false;
    fake.list = {timer("backup.timer", usec(now + 60))};
    EXPECT_TRUE(prepare(now, wake));
    EXPECT_EQ(wake.when, -1);
    EXPECT_EQ(fake.questions, 3);  // off: systemd is not asked
}

// Due within MIN_SLEEP minutes of the alarm's time: the sleep would be too
// short, so the machine stays awake for the timer.
TEST_F(WakeTimers, DueSoonKeepsTheMachineAwake) {
    struct Case {
        const char* name;
        time_t elapse;
        bool sleeps;
    };
    const Case cases[] = {
        {"an hour ahead", now + 3600, true},
        {"exactly margin and MIN_SLEEP ahead", now + 120 + 600, true},
        {"a second less", now + 120 + 599, false},
        {"in five minutes", now + 300, false},
        {"overdue", now - 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        fake.list = {timer("backup.timer", usec(c.elapse))};
        TimerWake wake;
        idle_since.reason = REASON_PROGRAM_START;
        EXPECT_EQ(prepare(now, wake), c.sleeps);
        // Kept awake for the timer, which the caller refuses the sleep for.
        EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);
        EXPECT_EQ(wake.name, "backup.timer");
        EXPECT_EQ(wake.when, c.elapse - 120);
        const std::string line =
            "] backup.timer is due at " + local_time_text(c.elapse) + ", not sleeping\n";
        EXPECT_EQ(count(line), c.sleeps ? 0 : 1) << log.str();
    }
}

TEST_F(WakeTimers, SystemdThatCannotBeAskedIsWarnedAboutOnce) {
    fake.error = ETIMEDOUT;
    TimerWake wake;
    EXPECT_TRUE(prepare(now, wake));  // sleeps on the other wake-ups
    EXPECT_TRUE(prepare(now, wake));
    EXPECT_EQ(wake.when, -1);
    EXPECT_EQ(count("] WARNING - Cannot ask systemd for its timers: Connection timed out\n"), 1)
        << log.str();
    fake.error = 0;
    fake.list = {timer("backup.timer", usec(now + 3600))};
    EXPECT_TRUE(prepare(now, wake));
    EXPECT_EQ(count("] Asking systemd for its timers again\n"), 1);
    EXPECT_EQ(wake.when, now + 3480);
}

// The alarm goes to the earliest of the timer's wake-up and the wake times,
// and its line names the timer when that is the one.
TEST_F(WakeTimers, AlarmForTheEarliestWakeUp) {
    TempDir dir;
    system_paths.rtc_wakealarm = dir.write("wakealarm", "");
    edit_settings().wake_times = {{3, 0}};  // 03:00 UTC, an hour ahead
    // The timers' elapses, less the margin of 120 seconds, as the alarm takes them.
    fake.list = {timer("backup.timer", usec(now + 1800 + 120))};
    EXPECT_TRUE(prepare_wake_sources(now, idle_since, false).sleeps);
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(now + 1800));
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 02:30:00 UTC for backup.timer\n"), 1)
        << log.str();
    fake.list = {timer("backup.timer", usec(now + 7200 + 120))};
    EXPECT_TRUE(prepare_wake_sources(now, idle_since, false).sleeps);
    EXPECT_EQ(read_text(system_paths.rtc_wakealarm), std::to_string(now + 3600));
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 03:00:00 UTC\n"), 1) << log.str();
    // A timer at the very time of a wake time is not named.
    fake.list = {timer("backup.timer", usec(now + 3600 + 120))};
    EXPECT_TRUE(prepare_wake_sources(now, idle_since, false).sleeps);
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 03:00:00 UTC\n"), 2) << log.str();
    edit_settings().wake_times.clear();
    fake.list = {timer("apt-daily.timer", usec(now + 7200 + 120))};
    EXPECT_TRUE(prepare_wake_sources(now, idle_since, false).sleeps);
    EXPECT_EQ(count("] Wake alarm set for Wed Dec 23 2026 04:00:00 UTC for apt-daily.timer\n"), 1);
}

// A timer's next elapse moves on as soon as it starts its unit: the machine
// stays awake while that unit is at work, and while systemd has a start job
// queued, and the status line names the unit.
TEST_F(WakeTimers, WorkThatATimerStartedKeepsTheMachineAwake) {
    struct Case {
        const char* name;
        const char* state;
        const char* sub_state;
        std::vector<SystemdJob> jobs;
        const char* line;  // null: the machine sleeps
        const char* unit;
    };
    const Case cases[] = {
        {"resting", "inactive", "dead", {}, nullptr, nullptr},
        {"done, kept active", "active", "exited", {}, nullptr, nullptr},
        {"failed", "failed", "failed", {}, nullptr, nullptr},
        {"starting",
         "activating",
         "start",
         {{"backup.service", "start", "running"}},
         "Systemd job backup.service of backup.timer is activating",
         "backup.service"},
        {"running",
         "active",
         "running",
         {},
         "Systemd job backup.service of backup.timer is running",
         "backup.service"},
        {"stopping",
         "deactivating",
         "stop-post",
         {},
         "Systemd job backup.service of backup.timer is deactivating",
         "backup.service"},
        {"another unit waits to start",
         "inactive",
         "dead",
         {{"sshd.service", "stop", "waiting"}, {"apt-daily.service", "start", "waiting"}},
         "Systemd job apt-daily.service is queued (start, waiting)",
         "apt-daily.service"},
        {"a restart",
         "inactive",
         "dead",
         {{"cups.service", "restart", "running"}},
         "Systemd job cups.service is queued (restart, running)",
         "cups.service"},
        {"only a stop job",
         "inactive",
         "dead",
         {{"cups.service", "stop", "running"}},
         nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        idle_since.reason = REASON_PROGRAM_START;
        TimerUnit backup = timer("backup.timer", usec(now + 86400));  // moved on to tomorrow
        backup.unit_state = c.state;
        backup.unit_sub_state = c.sub_state;
        fake.list = {timer("apt-daily.timer", usec(now + 7200)), backup};
        fake.jobs = c.jobs;
        TimerWake wake;
        const bool sleeps = prepare(now, wake);
        EXPECT_EQ(sleeps, c.line == nullptr);
        if (c.line == nullptr) {
            EXPECT_EQ(wake.name, "apt-daily.timer");
            EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);
            EXPECT_EQ(log.str(), "");
            continue;
        }
        EXPECT_EQ(wake.when, -1);
        EXPECT_EQ(count("] " + std::string(c.line) + ", not sleeping\n"), 1) << log.str();
        EXPECT_EQ(idle_since.reason, REASON_SYSTEMD_JOB);
        EXPECT_EQ(shown_reason(), "systemd job " + std::string(c.unit));
    }
}

// After a wake by the alarm set for a timer, a systemd that cannot be asked
// keeps the machine awake for it until its elapse is long past; before the
// alarm's time, or once systemd answers, it does not.
TEST_F(WakeTimers, AfterAWakeForATimerTheMachineWaitsForIt) {
    const time_t elapse = now + 3600;
    const time_t alarm = elapse - 120;
    fake.list = {timer("backup.timer", usec(elapse))};
    TimerWake wake;
    ASSERT_TRUE(prepare(now, wake));
    wake_alarm_set_for = wake.when;  // as setting the alarm for it does
    ASSERT_EQ(wake.when, alarm);

    fake.error = ETIMEDOUT;
    struct Case {
        const char* name;
        time_t at;
        bool sleeps;
    };
    const Case cases[] = {
        {"woken early by something else", alarm - 60, true},
        {"at the alarm", alarm, false},
        {"just after the elapse", elapse + 5, false},
        {"the limit past the elapse", elapse + timer_wait_limit_seconds, true},
    };
    const std::string line =
        "] Cannot tell whether backup.timer has started backup.service, not sleeping\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        idle_since.reason = REASON_PROGRAM_START;
        EXPECT_EQ(prepare(c.at, wake), c.sleeps);
        EXPECT_EQ(count(line), c.sleeps ? 0 : 1) << log.str();
        EXPECT_EQ(idle_since.reason, c.sleeps ? REASON_PROGRAM_START : REASON_SYSTEMD_JOB);
        if (!c.sleeps) {
            EXPECT_EQ(shown_reason(), "systemd job backup.service");
        }
    }

    // An alarm that was set for another wake-up: no wait.
    wake_alarm_set_for = alarm - 600;
    EXPECT_TRUE(prepare(elapse + 5, wake));
    // While systemd answers that the timer is still to elapse, the machine
    // waits for it, even with no MIN_SLEEP and at the very second of the
    // alarm, which the rule for timers due soon lets pass.
    wake_alarm_set_for = alarm;
    fake.error = 0;
    edit_settings().min_sleep = 0;
    for (const time_t at : {alarm, elapse + 30}) {
        log.str("");
        EXPECT_FALSE(prepare(at, wake));
        EXPECT_EQ(count("] backup.timer is due at " + local_time_text(elapse) + ", not sleeping\n"),
                  1)
            << log.str();
    }
    // Once it shows the timer moved on (its unit rests), the timer is no
    // longer waited for.
    fake.list = {timer("backup.timer", usec(elapse + 86400))};
    EXPECT_TRUE(prepare(elapse + 40, wake));
    wake_alarm_set_for = alarm;
    fake.error = ETIMEDOUT;
    EXPECT_TRUE(prepare(elapse + 50, wake));
}

// A signal that cuts the question short is no failure and no answer: the
// machine stays awake, the timer is left and the loop asks again.
TEST_F(WakeTimers, QuestionCutShortIsAskedAgain) {
    fake.error = EINTR;
    idle_since.since = {12, 0};
    TimerWake wake;
    EXPECT_FALSE(prepare(now, wake));
    EXPECT_EQ(idle_since.since.tv_sec, 12);
    EXPECT_EQ(log.str(), "");
    EXPECT_FALSE(wake_timers_source().state.failure.failing());
}

#ifdef IDLEWARDEN_HAVE_SD_BUS

// A systemd with many timers on the bus peer: it holds its answers about
// single timers until the daemon has 64 of them waiting (and no more sent),
// as a bus that lets a connection wait for only so many replies, and a
// service that answers them no sooner, would: asked one after the other, the
// question would time out. One timer went away and gets an error.
constexpr unsigned many_timers = 10000;
constexpr unsigned gone_timer = 7;
struct ManyTimers {
    std::vector<sd_bus_message*> held;
    unsigned timer_questions = 0;
    std::size_t most_held = 0;
    unsigned timer_questions_before_jobs = 0;
    std::vector<std::string> names_asked;
};
ManyTimers many;

std::string timer_name(unsigned i) {
    char name[32];
    snprintf(name, sizeof name, "t%05u.timer", i);
    return name;
}

int answer_timer(sd_bus_message* call) {
    const std::string path = sd_bus_message_get_path(call);
    const unsigned i = static_cast<unsigned>(std::stoul(path.substr(path.rfind('/') + 1)));
    if (i == gone_timer) {
        return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    }
    const std::string unit = timer_name(i).substr(0, 6) + ".service";
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_append(reply, "a{sv}", 4, "Unit", "s", unit.c_str(), "TimersCalendar",
                                  "a(sst)", 1, "OnCalendar", "*-*-* 03:00:00", uint64_t{0},
                                  "NextElapseUSecRealtime", "t", usec(now + 100000 - i),
                                  "LastTriggerUSec", "t", uint64_t{0});
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int answer_systemd(sd_bus_message* m, unsigned, bool&) {
    const std::string member = sd_bus_message_get_member(m);
    if (member == "ListUnitsByPatterns") {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
        for (unsigned i = 0; r >= 0 && i <= many_timers; ++i) {
            // The last one is inactive: not asked about.
            const std::string path = "/org/freedesktop/systemd1/unit/" + std::to_string(i);
            r = sd_bus_message_append(reply, "(ssssssouso)", timer_name(i).c_str(), "", "loaded",
                                      i < many_timers ? "active" : "inactive", "waiting", "",
                                      path.c_str(), 0u, "", "/");
        }
        r = r < 0 ? r : sd_bus_message_close_container(reply);
        r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }
    if (member == "GetAll") {
        ++many.timer_questions;
        many.held.push_back(sd_bus_message_ref(m));
        many.most_held = std::max(many.most_held, many.held.size());
        int unread = 0;
        ioctl(sd_bus_get_fd(sd_bus_message_get_bus(m)), FIONREAD, &unread);
        if ((many.held.size() >= timer_questions_in_flight && unread == 0) ||
            many.timer_questions == many_timers) {
            for (sd_bus_message* call : many.held) {
                answer_timer(call);
                sd_bus_message_unref(call);
            }
            many.held.clear();
        }
        return 1;
    }
    if (member == "ListUnitsByNames") {
        char** names = nullptr;
        sd_bus_message_read_strv(m, &names);
        for (char** name = names; name != nullptr && *name != nullptr; ++name) {
            many.names_asked.emplace_back(*name);
            free(*name);
        }
        free(names);
        return sd_bus_reply_method_return(m, "a(ssssssouso)", 2, "t00003.service", "", "loaded",
                                          "active", "running", "", "/u/3", 0u, "", "/",
                                          "t00004.service", "", "loaded", "activating", "start", "",
                                          "/u/4", 17u, "start", "/j/17");
    }
    if (member == "ListJobs") {
        many.timer_questions_before_jobs = many.timer_questions;
        return sd_bus_reply_method_return(m, "a(usssoo)", 1, 17u, "t00004.service", "start",
                                          "running", "/j/17", "/u/4");
    }
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "no");
}

TEST_F(WakeTimers, TenThousandTimersAreAskedAFewDozenAtATime) {
    many = ManyTimers{};
    serve_bus_peers(answer_systemd);
    std::vector<TimerUnit> list;
    std::vector<SystemdJob> jobs;
    int error = 0;
    const bool answered = system_bus_timers().list_timers(list, jobs, error);
    stop_bus_peers();
    ASSERT_TRUE(answered) << strerror(error);
    EXPECT_EQ(many.most_held, timer_questions_in_flight);
    EXPECT_EQ(many.timer_questions, many_timers);
    EXPECT_EQ(many.timer_questions_before_jobs, many_timers);  // the jobs come last
    ASSERT_EQ(list.size(), many_timers - 1);                   // not the one that went away
    EXPECT_EQ(many.names_asked.size(), many_timers - 1);
    const TimerUnit* earliest = earliest_timer(list);
    ASSERT_NE(earliest, nullptr);
    EXPECT_EQ(earliest->name, timer_name(many_timers - 1));
    EXPECT_EQ(earliest->unit, "t09999.service");
    EXPECT_EQ(list[3].unit, "t00003.service");
    EXPECT_EQ(list[3].unit_state + "/" + list[3].unit_sub_state, "active/running");
    EXPECT_EQ(list[4].unit_state + "/" + list[4].unit_sub_state, "activating/start");
    EXPECT_EQ(list[0].unit_state, "");  // not listed: not known
    EXPECT_EQ(list[gone_timer].name, timer_name(gone_timer + 1));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].unit + " " + jobs[0].type + " " + jobs[0].state,
              "t00004.service start running");
}

// A systemd that describes none of its timers is a question that failed, not
// a machine without timers.
TEST_F(WakeTimers, NoTimerDescribedIsAFailure) {
    serve_bus_peers([](sd_bus_message* m, unsigned, bool&) {
        if (strcmp(sd_bus_message_get_member(m), "ListUnitsByPatterns") == 0) {
            return sd_bus_reply_method_return(m, "a(ssssssouso)", 1, "backup.timer", "", "loaded",
                                              "active", "waiting", "", "/u/1", 0u, "", "/");
        }
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "not you");
    });
    std::vector<TimerUnit> list;
    std::vector<SystemdJob> jobs;
    int error = 0;
    const bool answered = system_bus_timers().list_timers(list, jobs, error);
    stop_bus_peers();
    EXPECT_FALSE(answered);
    EXPECT_EQ(error, EACCES);
}

#endif

}  // namespace
