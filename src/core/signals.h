// Signals, the pid file and the way out.
#pragma once

#include <string>

class LinuxRawSocket;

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

// Removes the pid file if this process holds its lock and the name still
// leads to the locked file.
void remove_pid_file();

// Detaches (daemon(0, 0)). When that fails, reports "Cannot detach: ERRNO",
// removes the pid file and exits with status 1.
void detach();

// Opens pid_filename (relative to the root directory when the daemon is to
// detach) and takes an exclusive lock on it, held for the daemon's life and
// passed on to the detached child. When another instance holds the lock,
// reports "Another instance is running (pid N), exiting early" and returns
// false, leaving the file as it is. A file that cannot be opened, or is no
// regular file, is warned about; start-up then goes on without a pid file.
bool lock_pid_file();

// Readies the packet socket for the loop: non-blocking, the prefilter
// attached, bound to interface_name. A socket that could not be opened is
// reported as an error ("network traffic is not watched"); an interface it
// cannot capture on as a warning, and the socket then captures on all.
void set_up_packet_socket(LinuxRawSocket& socket);

// Writes the calling process's id and a newline into the locked pid file,
// replacing what it held.
void write_pid_to_file();

// Closes the pid file and so gives up its lock. For tests.
void release_pid_file();
