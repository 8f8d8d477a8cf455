// "idlewarden --hold NAME -- COMMAND [ARGS...]": runs a command under a hold,
// a file in the hold directory that keeps the machine awake while it runs.
#pragma once

#include <string_view>

// Exit statuses of the hold itself, as env and timeout use them: the hold
// could not be taken (or the command line is wrong), the command was found
// but could not be run, the command was not found.
inline constexpr int hold_failed_status = 125;
inline constexpr int hold_cannot_run_status = 126;
inline constexpr int hold_not_found_status = 127;

// Whether NAME can be a file of the hold directory: not empty, no '/', not
// "." or "..".
bool valid_hold_name(std::string_view name);

// The arguments after "--hold": reads the settings from what stands before
// the "--" (the "--hold NAME" pair left out), makes HOLD_DIR/NAME (the
// directory too, mode 0755, when it is missing) holding this process's id,
// runs COMMAND with its arguments, passes SIGINT, SIGTERM, SIGHUP and SIGQUIT
// on to it, removes the file however the command ends, and returns the
// command's exit status (128 plus the signal's number when a signal ended it).
// Problems are reported on standard error, with the statuses above.
int run_hold(int argc, char** argv);
