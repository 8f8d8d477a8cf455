// "idlewarden --status [--json]": whether the daemon runs, what it is doing
// and why, from its status file.
#pragma once

#include <string>

// Exit statuses as service managers use them (LSB init scripts' "status").
inline constexpr int status_running = 0;
inline constexpr int status_not_running = 3;
inline constexpr int status_unknown = 4;

// The plain answer for the status file's text `file`, read at wall-clock time
// `now`; `ssh_connection` is the caller's SSH_CONNECTION ("CLIENT PORT SERVER
// PORT"), empty when there is none. Empty, with `error` set, when the text is
// no status file this version can read.
std::string status_report(const std::string& file, double now, const std::string& ssh_connection,
                          std::string& error);

// Reads the settings as a start does (the status file from STATUS_FILE or
// "--status-file"), asks whether the daemon holding the pid file's lock is
// alive, and prints the answer (with "--json", the status file itself).
// Returns status_running, status_not_running or status_unknown.
int status_command(int argc, char** argv);
