// Reloading the configuration while the daemon runs (SIGHUP, and so
// `systemctl reload`): the configuration and list files are read again from
// the built-in settings and the command line up, as at start-up, into a new
// Settings value that replaces the one in force when nothing is wrong with it.
#pragma once

#include <functional>
#include <string>

#include "config/settings.h"

// Keeps the command line, so that a reload applies it the same way, and notes
// the time as the settings' settings_read_at. Called once by start-up, just
// before it reads the settings.
void remember_start_settings(int argc, char** argv);

// What the layers above the settings do in a reload.
struct ReloadSteps {
    // Warns about what the new settings cannot do (a ports list too long for
    // the in-kernel filter); each warning is a problem that stops the reload.
    std::function<void(const Settings& next)> more_warnings;
    // Readies what rests on the settings for the new ones, which are in force
    // by then: checks switched on measure afresh, the packet socket takes the
    // new ports and interface. Given the settings that were in force.
    std::function<void(const Settings& before)> restart;
    // The new "Watching " line.
    std::function<std::string()> watching;
};

// Re-reads the configuration file and the ports, interfaces and disks files.
// A configuration file that is empty or whose last line has no newline is not
// read: "ERROR - Configuration not reloaded: FILE is empty" (or "FILE ends
// without a newline (still being written?)") is logged and everything stays.
// So it is for a ports file, and an interfaces or disks file that the new
// settings read, whose last line has no newline: "ERROR - Configuration not
// reloaded: FILE ends without a newline (still being written?)".
// When the new settings hold a mistake that --check-config would count, the
// settings in force are kept and "ERROR - Configuration not reloaded: N
// problems, see above" ("1 problem") is logged. Otherwise "Configuration
// reloaded" is logged, settings only a restart can change (PID_FILE,
// DAEMONIZE) are kept and warned about ("PID_FILE changes at the next
// restart"), the new settings are put in force, a new log file name is
// opened, `steps.restart` runs and the new "Watching " line is logged.
// True when the new settings are in force.
bool reload_configuration(const ReloadSteps& steps);
