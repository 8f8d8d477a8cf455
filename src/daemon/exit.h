// The one way out of the daemon.
#pragma once

// The way out, run once by main: logs "Service stopping" and closes the log
// (only while the logger's stream is in a good state), removes the pid file if
// this process holds its lock, and returns `status` for main to return.
int clean_exit(int status);
