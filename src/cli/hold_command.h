// "idlewarden --hold NAME -- COMMAND [ARGS...]": runs a command under a hold,
// a file in the hold directory that keeps the machine awake while it runs.
#pragma once

#include <signal.h>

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

// How often the hold file's time is renewed while its command runs, so that
// HOLD_MAX_AGE never ends a hold whose job is still running.
inline constexpr int hold_renew_seconds = 3600;

// The arguments after "--hold": reads the settings from what stands before
// the "--" (the "--hold NAME" pair left out), makes HOLD_DIR/NAME (the
// directory too, mode 0755, when it is missing) holding this process's id and
// then the command's, runs COMMAND with its arguments, passes SIGINT,
// SIGTERM, SIGHUP and SIGQUIT on to it, removes the file however the command
// ends, and returns the command's exit status (128 plus the signal's number
// when a signal ended it). The signals are blocked before the file is made.
// A hold directory that the daemon would not trust (one that users other than
// root can write) is refused. Problems are reported on standard error, with
// the statuses above.
int run_hold(int argc, char** argv);

// The signals the hold takes itself: the stop signals it passes on, and
// SIGCHLD.
sigset_t hold_signals();

// Runs `command` (argv[0] and its arguments) with the signal mask
// `command_mask` and waits for it, with hold_signals() blocked in this
// process: appends the command's pid as a line to `hold_file`, passes the stop
// signals on, and renews the file's modification time every `renew_seconds`.
// Returns the command's exit status as run_hold does.
int run_held_command(char** command, int hold_file, const sigset_t& command_mask,
                     int renew_seconds);
