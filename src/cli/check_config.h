// What the program does when the command line asks for something other than
// running the daemon: "--help", "--version" and "--check-config".
#pragma once

#include <string>

#include "cli/command_line.h"

// The effective settings as "KEY=value" lines, each value as the configuration
// file would write it, then the file names and the lists they gave.
std::string effective_settings_text();

// Reads the command line, the configuration and list files and runs the
// sleep-state checks as start-up does, without detaching, writing a pid file,
// opening the log or the packet socket, and without truncating the power state
// file. Prints the effective settings on standard output and the warnings and
// any start-up error on standard error. Returns 0 when there was neither, 1
// otherwise; the warning that no sleep state was chosen does not count.
// `quiet` prints, in place of the settings, "Configuration OK" or
// problems_text ("1 problem", "2 problems").
int check_config(int argc, char** argv, bool quiet = false);

// Carries out `mode` (anything but RunMode::daemon) and returns the exit status.
int run_command_line_mode(RunMode mode, int argc, char** argv);
