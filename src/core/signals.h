// Signals and the way out.
#pragma once

// Installs the handlers for SIGINT, SIGTERM, SIGUSR1, SIGUSR2 and SIGHUP,
// without automatic restart of interrupted calls, and ignores SIGPIPE. The
// handlers only record the signal; handle_pending_signals does the work. On a
// failure it writes "Could not attach SIGxxx handler" to standard error and
// returns false.
bool install_signal_handlers();

// Puts the default dispositions back and forgets recorded signals. For tests.
void reset_signal_handlers();

// Does the work of every signal recorded since the last call, in the order they
// arrived: SIGINT and SIGTERM run clean_exit(0), SIGUSR1 close_log, SIGUSR2
// open_log, and SIGHUP both, one after the other. Called after every wait and
// at the ends of the start-up steps. Returns true when it handled a signal.
bool handle_pending_signals();

// Whether a signal has been recorded since handle_pending_signals last ran:
// cheap enough to ask on every step of a loop that does not wait.
bool signal_pending();

// The read end of the pipe through which the handlers pass their signals on,
// for the daemon's one wait to watch; -1 before the handlers are installed.
int signal_descriptor();

// Logs "Service stopping" and closes the log (only while the logger's stream is
// in a good state), removes the pid file if this process holds its lock, and
// exits with `status`.
[[noreturn]] void clean_exit(int status);
