// The logged-on user check: counts the lines that `who` prints, or, with
// USER_SOURCE=logind, the sessions that logind lists (logind_sessions.h).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "base/warnings.h"
#include "checks/check.h"
#include "checks/logind_sessions.h"

// The longest the pipeline may take; it normally takes a few milliseconds.
inline constexpr double user_check_seconds = 2.0;

// Runs "who | wc -l" through /bin/sh in a process group of its own; without
// `who` on the search path it runs nothing and warns "Cannot count users: who
// not found", once until `who` is found again. Returns
// true when it obtained a count and sets `logged_on` to whether the count is
// not 0; returns false, leaving it alone, otherwise. A pipeline that has not
// given its line within user_check_seconds is killed and gives false, and
// "The user check did not finish in 2 s" is reported, once until a check
// succeeds again. A pending signal cuts the check short: it returns false at
// once and leaves the pipeline running (user_check_open), and the next call
// goes on with it under the same time limit.
bool user_logged_on(bool& logged_on);

// Whether a check that a signal cut short waits for its pipeline.
bool user_check_open();

// Reads the count from one output line: leading white space, then decimal
// digits; a line that holds no number gives 0.
unsigned int parse_user_count(const char* line);

// One question to the pipeline. A signal that cuts it short leaves it open:
// the next call goes on reading, under the same deadline.
struct UserQuestion {
    pid_t pid = 0;    // the shell, leader of the pipeline's process group; 0: none
    int output = -1;  // the read end of its standard output
    timespec deadline{};
    char line[1000];
    std::size_t used = 0;
};

// What the `who` side of the check keeps between rounds.
struct UserCheckState {
    UserQuestion question;     // the pipeline's while it runs
    WarnOnce late;             // the time limit's warning stands until a round succeeds
    WarnOnce who_absent;       // no `who` on the search path, and said so
    bool who_missing = false;  // the last question found no `who`
};

// The logged-on user check. Its round runs user_logged_on, or with
// USER_IDLE_LIMIT above 0 counts the users in utmp itself (count_utmp_users,
// leaving out a login whose terminal has been idle for longer), or with
// USER_SOURCE=logind runs session_round; a logged-on user makes it busy. Cut
// short by a signal, the round goes on when run again. With logind as the
// source it joins the last look (sessions_at_last_look).
class UserCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_USER_LOGGED_ON; }
    const char* label() const override { return "user_logged_on"; }
    const char* name() const override { return "user"; }
    SampledCheck switch_key() const override;
    bool enabled() const override;
    std::string watching() const override;
    // "user logged on", and when a session of logind's restarted the timer,
    // that session: "user logged on (alice on seat0, tty2)".
    std::string reason_text() const override;
    const uint32_t* threshold() const override;
    const char* unit() const override { return "users"; }
    nlohmann::json reset_details() const override;
    Verdict round() override;
    int last_look_turn() const override { return 1; }
    Verdict last_look() override { return sessions_at_last_look(); }
    // No pipeline running (one left open is ended), no late round reported,
    // no session found or failed, and logind as the source of sessions.
    void reset() override;

    UserCheckState state;
    SessionCheckState sessions;
};

// The registry's UserCheck, which keeps its state.
UserCheck& the_user_check();
