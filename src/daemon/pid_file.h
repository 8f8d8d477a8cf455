// The pid file: locked for the daemon's life, written once detached, removed
// on the way out.
#pragma once

// Opens pid_filename (relative to the root directory when the daemon is to
// detach) and takes an exclusive lock on it, held for the daemon's life and
// passed on to the detached child. When another instance holds the lock,
// reports "Another instance is running (pid N), exiting early" (in a dry run
// with "; a dry run beside the running service needs its own --pidfile (and
// --log)" after it) and returns
// false, leaving the file as it is. A file that cannot be opened, or is no
// regular file, is warned about; start-up then goes on without a pid file.
// A pid or lock file that is not the daemon's own (another user's, or one
// with a second name) is warned about as "FILE is not the daemon's own file,
// refused" and replaced with a fresh one.
bool lock_pid_file();

// Writes the calling process's id and a newline into the locked pid file,
// replacing what it held.
void write_pid_to_file();

// Removes the pid file if this process holds its lock and the name still
// leads to the locked file.
void remove_pid_file();

// Closes the pid file and so gives up its lock. For tests.
void release_pid_file();

// Detaches (daemon(0, 0)). When that fails, reports "Cannot detach: ERRNO",
// removes the pid file and returns false; start-up then ends with status 1.
bool detach();
