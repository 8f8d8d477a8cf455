// The logged-on user check: counts the lines that `who` prints.
#pragma once

#include <ctime>

// The longest the pipeline may take; it normally takes a few milliseconds.
inline constexpr double user_check_seconds = 2.0;

// Runs "who | wc -l" through /bin/sh in a process group of its own. Returns
// true when it obtained a count and sets `logged_on` to whether the count is
// not 0; returns false, leaving it alone, otherwise. A pipeline that has not
// given its line within user_check_seconds is killed and gives false, and
// "The user check did not finish in 2 s" is reported, once until a check
// succeeds again. Signals that arrive meanwhile are handled at once.
bool user_logged_on(bool& logged_on);

// Back to the start: no pipeline running, no late round reported.
void reset_user_check();

// Reads the count from one output line: leading white space, then decimal
// digits; a line that holds no number gives 0.
unsigned int parse_user_count(const char* line);

// Runs user_logged_on; a logged-on user restarts the idle timer with
// REASON_USER_LOGGED_ON.
void do_user_check(timespec& idle_since);
