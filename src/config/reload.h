// Reloading the configuration while the daemon runs (SIGHUP, and so
// `systemctl reload`): the configuration and list files are read again from
// the built-in settings and the command line up, as at start-up.
#pragma once

#include <functional>
#include <string>

// Keeps the command line and the settings as they are before anything is
// read, so that a reload starts from the same place, and notes the time as
// settings_read_at. Called once by start-up, just before it reads them.
void remember_start_settings(int argc, char** argv);

// Re-reads the configuration file and the ports, interfaces and disks files.
// A configuration file that is empty or whose last line has no newline is not
// read: "ERROR - Configuration not reloaded: FILE is empty" (or "FILE ends
// without a newline (still being written?)") is logged and everything stays.
// So it is for a ports file, and an interfaces or disks file that the new
// settings read, whose last line has no newline: "ERROR - Configuration not
// reloaded: FILE ends without a newline (still being written?)".
// When the new settings hold a mistake that --check-config would count, the
// settings and lists in force are kept and "ERROR - Configuration not
// reloaded: N problems, see above" ("1 problem") is logged. Otherwise "Configuration
// reloaded" is logged, a new log file name is opened, settings only a restart
// can change (PID_FILE, DAEMONIZE) are kept and warned about ("PID_FILE
// changes at the next restart"), checks switched on start from a fresh
// sample, `apply_traffic` readies the packet socket for the new ports and
// interface, and the new "Watching " line, which `watching` gives, is logged.
// True when the new settings are in force.
bool reload_configuration(const std::function<void()>& apply_traffic,
                          const std::function<std::string()>& watching);
