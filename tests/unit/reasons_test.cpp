#include "checks/reasons.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "config/settings.h"
#include "fixtures.h"
#include "report/status_file.h"
#include "report/watching.h"

namespace {

bool is_snake_case(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Every reason once: the codes run from 0 without a gap (the metrics and the
// status file show them), each with a label of its own; a check's reason is
// the check's, the others have a text or make one.
TEST(ReasonTable, EveryCodeOnceWithALabelOfItsOwn) {
    std::set<int32_t> codes;
    std::set<std::string> labels;
    for (const ReasonEntry& reason : reason_table()) {
        SCOPED_TRACE(reason.label);
        EXPECT_TRUE(codes.insert(reason.code).second);
        EXPECT_TRUE(labels.insert(reason.label).second);
        EXPECT_TRUE(is_snake_case(reason.label));
        EXPECT_EQ(find_reason(reason.code), &reason);
        if (reason.from != nullptr) {
            EXPECT_EQ(reason.from->reason(), reason.code);
            EXPECT_STREQ(reason.from->label(), reason.label);
            EXPECT_EQ(reason.text, nullptr);
            EXPECT_EQ(reason.describe, nullptr);
        } else {
            EXPECT_NE(reason.text == nullptr, reason.describe == nullptr);
            EXPECT_EQ(reason.check.key, nullptr) << "a switch without a check";
        }
    }
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(*codes.begin(), 0);
    EXPECT_EQ(*codes.rbegin(), static_cast<int32_t>(codes.size()) - 1);
    EXPECT_EQ(find_reason(static_cast<int32_t>(codes.size())), nullptr);
    EXPECT_EQ(find_reason(-1), nullptr);
    IdleTimer timer;
    timer.reason = static_cast<int32_t>(codes.size());
    EXPECT_EQ(reason_text(timer), "an unknown reason");
}

// Each check of the registry has its reason in the table, once, and a name
// of its own in the status file by which it is found; its switch, when it
// has one, is a key of its own that the table gives the configuration.
TEST(CheckRegistry, EachCheckNamedOnceWithItsSwitch) {
    std::set<std::string> names, keys;
    std::set<int32_t> reasons;
    std::set<int> turns;
    for (Check* check : check_registry().all()) {
        SCOPED_TRACE(check->name());
        EXPECT_TRUE(names.insert(check->name()).second);
        EXPECT_TRUE(is_snake_case(check->name()));
        EXPECT_EQ(find_check(check->name()), check);
        EXPECT_TRUE(reasons.insert(check->reason()).second);
        const ReasonEntry* entry = find_reason(check->reason());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->from, check);
        const SampledCheck key = check->switch_key();
        EXPECT_EQ(entry->check.key, key.key);
        EXPECT_EQ(entry->check.enabled, key.enabled);
        EXPECT_EQ(key.enabled == nullptr, key.key == nullptr);
        if (key.key != nullptr) {
            EXPECT_TRUE(keys.insert(key.key).second);
            EXPECT_TRUE(std::string(key.key).ends_with("_CHECKING"));
        } else {
            EXPECT_EQ(key.usage, nullptr) << "--help lists switches only";
        }
        EXPECT_EQ(check->threshold() == nullptr, check->unit() == nullptr);
        if (check->last_look_turn() != Check::no_last_look) {
            EXPECT_TRUE(turns.insert(check->last_look_turn()).second) << "turns decide the order";
        }
    }
    EXPECT_EQ(find_check("no such check"), nullptr);
    std::size_t with_check = 0;
    for (const ReasonEntry& reason : reason_table()) {
        with_check += reason.from != nullptr ? 1 : 0;
    }
    EXPECT_EQ(with_check, check_registry().all().size());
}

// A check's switch is the setting its key in the configuration sets: the key
// table binds the same key to the same member.
TEST(CheckRegistry, EachSwitchIsTheSettingItsKeySets) {
    for (Check* check : check_registry().all()) {
        const SampledCheck key = check->switch_key();
        if (key.key == nullptr) {
            continue;
        }
        SCOPED_TRACE(key.key);
        const ConfigKey* bound = nullptr;
        for (const ConfigKey& entry : config_keys()) {
            bound = entry.name == key.key ? &entry : bound;
        }
        ASSERT_NE(bound, nullptr) << "no configuration key";
        for (const bool on : {true, false}) {
            Settings changed;
            bound->apply(changed, on ? "enabled" : "disabled", ConfigLine{});
            // A build without D-Bus keeps the inhibitor check off whatever it is told.
            if (key.unavailable == nullptr) {
                EXPECT_EQ(changed.*key.enabled, on);
            }
            edit_settings().*key.enabled = on && key.unavailable == nullptr;
            EXPECT_EQ(check->enabled(), on && key.unavailable == nullptr);
        }
    }
}

// The round runs the checks in this order: when several find activity, the
// last one's reason is the one that stays.
TEST(CheckRegistry, ChecksInTheOrderOfTheRound) {
    std::vector<int32_t> order;
    for (const Check* check : check_registry().all()) {
        order.push_back(check->reason());
    }
    EXPECT_EQ(order,
              (std::vector<int32_t>{REASON_USER_LOGGED_ON, REASON_CPU_USAGE, REASON_DISK_BANDWIDTH,
                                    REASON_NET_BANDWIDTH, REASON_OPEN_CONNECTION,
                                    REASON_SLEEP_INHIBITED, REASON_HOLD, REASON_STAY_AWAKE}));
}

class RegisteredChecks : public testing::Test {
  protected:
    void SetUp() override { fake_time::install(1000.0); }
    void TearDown() override { restore_globals(); }

    // Every check on, with its settings giving it work.
    static void switch_all_on() {
        for (const Check* check : check_registry().all()) {
            if (const SampledCheck key = check->switch_key(); key.enabled != nullptr) {
                edit_settings().*key.enabled = true;
            }
        }
        edit_settings().hold_dir = "/nonexistent/idlewarden-test/holds";
        std::vector<std::string> malformed;
        parse_stay_awake("Mon-Sun 00:00-23:59", edit_settings().stay_awake_windows, malformed);
    }
};

// What each check says of itself shows where it belongs: on, it has its part
// of the "Watching " line, its name among the status file's checks and
// watches; off (or without settings), none of them.
TEST_F(RegisteredChecks, EachShowsInTheWatchingLineAndTheStatusFile) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        restore_globals();
        fake_time::install(1000.0);
        if (on) {
            switch_all_on();
        }
        const std::string line = watching_line(true);
        const nlohmann::json doc = nlohmann::json::parse(status_text(0.0, 1700000000.0));
        const nlohmann::json& watches = doc["daemon"]["settings"]["watches"];
        for (const Check* check : check_registry().all()) {
            SCOPED_TRACE(check->name());
            EXPECT_EQ(check->watches(), on);
            EXPECT_EQ(doc["checks"].contains(check->name()), on);
            EXPECT_EQ(std::find(watches.begin(), watches.end(), check->name()) != watches.end(),
                      on);
            if (on) {
                ASSERT_FALSE(check->watching().empty());
                EXPECT_NE(line.find(check->watching()), std::string::npos) << line;
                EXPECT_EQ(doc["checks"][check->name()].contains("threshold"),
                          check->threshold() != nullptr);
            }
        }
    }
}

// A check's reset forgets its report with the rest of what it kept.
TEST_F(RegisteredChecks, ResetForgetsEveryReport) {
    for (const Check* check : check_registry().all()) {
        begin_check(check->name());
        check_value(check->name(), "", 1.0);
        check_culprit(check->name(), "culprit");
        end_check(check->name(), true, 5.0);
    }
    for (const Check* check : check_registry().all()) {
        EXPECT_EQ(check->report.verdict, "busy") << check->name();
    }
    reset_checks();
    for (const Check* check : check_registry().all()) {
        SCOPED_TRACE(check->name());
        EXPECT_TRUE(check->report.verdict.empty());
        EXPECT_TRUE(check->report.values.empty());
        EXPECT_TRUE(check->report.culprit.empty());
        EXPECT_FALSE(check->report.reported);
    }
}

// The runner restarts the idle timer with the check's reason when the round
// found activity, and leaves it alone otherwise.
TEST_F(RegisteredChecks, RunnerRestartsTheTimerWithTheChecksReason) {
    std::vector<std::string> malformed;
    parse_stay_awake("Mon-Sun 00:00-23:59", edit_settings().stay_awake_windows, malformed);
    StayAwakeCheck& check = registered<StayAwakeCheck>();
    IdleTimer timer = idle_timer_at(5.0);
    fake_time::set(1200.0);
    EXPECT_TRUE(run_round(check, timer));
    EXPECT_EQ(timespec_to_double(timer), 1200.0);
    EXPECT_EQ(timer.reason, REASON_STAY_AWAKE);
    EXPECT_EQ(timer.count(REASON_STAY_AWAKE), 1u);
    EXPECT_EQ(reason_text(timer), check.reason_text());

    edit_settings().stay_awake_windows.clear();
    fake_time::set(1300.0);
    EXPECT_TRUE(run_round(check, timer));
    EXPECT_EQ(timespec_to_double(timer), 1200.0);
    EXPECT_EQ(timer.count(REASON_STAY_AWAKE), 1u);
}

class StandInInhibitors : public InhibitorSource {
  public:
    bool list_inhibitors(std::vector<Inhibitor>& out, int& error_out) override {
        ++questions;
        out = list;
        error_out = error;
        return error == 0;
    }
    std::vector<Inhibitor> list;
    int error = 0;
    int questions = 0;
};

class StandInSessions : public SessionSource {
  public:
    bool list_sessions(std::vector<Session>& out, int& error_out) override {
        ++questions;
        out = list;
        error_out = 0;
        return true;
    }
    std::vector<Session> list;
    int questions = 0;
};

// The last look asks the checks that join it in their turns, a lock first,
// then a login, a hold and the stay-awake hours; the first that finds
// activity (or is cut short) ends it and names the reason.
TEST_F(RegisteredChecks, LastLookGoesInTurns) {
    StandInInhibitors locks;
    StandInSessions logins;
    const Inhibitor backup{"sleep", "backup", "nightly", "block", 0, 42};
    Session alice;
    alice.id = "1";
    alice.user = "alice";
    alice.session_class = "user";
    alice.state = "active";
    struct Case {
        const char* name;
        bool lock;
        int lock_error;
        bool login;
        bool hours;
        bool awake;
        int32_t reason;
        int sessions_asked;
    };
    const Case cases[] = {
        {"all at once: the lock", true, 0, true, true, true, REASON_SLEEP_INHIBITED, 0},
        {"a login and the hours: the login", false, 0, true, true, true, REASON_USER_LOGGED_ON, 1},
        {"the hours alone", false, 0, false, true, true, REASON_STAY_AWAKE, 1},
        {"nothing", false, 0, false, false, false, REASON_PROGRAM_START, 1},
        {"a lock question cut short", false, EINTR, true, true, true, REASON_PROGRAM_START, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore_globals();
        fake_time::install(1000.0);
        inhibitor_source = &locks;
        session_source = &logins;
        edit_settings().inhibitor_check_enabled = edit_settings().user_check_enabled = true;
        edit_settings().user_source = UserSource::logind;
        locks.list = c.lock ? std::vector<Inhibitor>{backup} : std::vector<Inhibitor>{};
        locks.error = c.lock_error;
        logins.list = c.login ? std::vector<Session>{alice} : std::vector<Session>{};
        logins.questions = 0;
        if (c.hours) {
            std::vector<std::string> malformed;
            parse_stay_awake("Mon-Sun 00:00-23:59", edit_settings().stay_awake_windows, malformed);
        }
        IdleTimer timer = idle_timer_at(5.0);
        fake_time::set(1100.0);
        EXPECT_EQ(activity_at_last_look(timer), c.awake);
        EXPECT_EQ(timer.reason, c.reason);
        EXPECT_EQ(timespec_to_double(timer), c.reason == REASON_PROGRAM_START ? 5.0 : 1100.0);
        EXPECT_EQ(logins.questions, c.sessions_asked);
    }
}

}  // namespace
