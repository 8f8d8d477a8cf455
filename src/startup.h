// Signals, the pid file and the way out.
#pragma once

#include <string>

// Installs the handlers for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2, without
// automatic restart of interrupted calls. The handlers only record the signal;
// handle_pending_signals does the work. On a failure it writes "Could not
// attach SIGxxx handler" to standard error and returns false.
bool install_signal_handlers();

// Does the work of every signal recorded since the last call, in the order they
// arrived: SIGINT and SIGTERM run clean_exit, SIGUSR1 close_log and SIGUSR2
// open_log. Called at the safe points of start-up and of the main loop. Returns
// true when it handled a signal.
bool handle_pending_signals();

// Logs "Service stopping" and closes the log (only while the logger's stream is
// in a good state), removes the pid file and exits with status 0.
[[noreturn]] void clean_exit(int signal_number);

// Writes the calling process's id and a newline to `path`, truncating it;
// a failure is not reported.
void write_pid_to_file(const std::string& path);
