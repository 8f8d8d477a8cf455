// The logged-on user check: counts the lines that `who` prints.
#pragma once

#include <ctime>

// Runs "who | wc -l". Returns true when it obtained a count and sets `logged_on`
// to whether the count is not 0; returns false, leaving it alone, otherwise.
bool user_logged_on(bool& logged_on);

// Reads the count from one output line: leading white space, then decimal
// digits; a line that holds no number gives 0.
unsigned int parse_user_count(const char* line);

// Runs user_logged_on; a logged-on user restarts the idle timer with
// REASON_USER_LOGGED_ON.
void do_user_check(timespec& idle_since);
