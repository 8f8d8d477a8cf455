// The logged-on user check: counts the lines that `who` prints, or, with
// USER_SOURCE=logind, the sessions that logind lists (logind_sessions.h).
#pragma once

#include <ctime>
#include <string>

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

// Back to the start: no pipeline running (one left open is ended), no late
// round reported.
void reset_user_check();

// Reads the count from one output line: leading white space, then decimal
// digits; a line that holds no number gives 0.
unsigned int parse_user_count(const char* line);

// Runs user_logged_on, or with USER_IDLE_LIMIT above 0 counts the users in
// utmp itself (count_utmp_users, leaving out a login whose terminal has been
// idle for longer), or with USER_SOURCE=logind runs do_session_check; a
// logged-on user restarts the idle timer with REASON_USER_LOGGED_ON. False
// when a signal cut the check short; called again, it goes on.
bool do_user_check(timespec& idle_since);

// The status-line text of REASON_USER_LOGGED_ON: "user logged on", and when a
// session of logind's restarted the timer, that session: "user logged on
// (alice on seat0, tty2)".
std::string user_logged_on_text();
