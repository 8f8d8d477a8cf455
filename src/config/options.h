// The command-line options, and the order in which settings take their values.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"

// Applies the command-line options to the settings `to`, left to right. An argument
// that is no option, and an option that needs a value but comes last, are
// skipped and, when `report` is set, reported as warnings. The options that
// choose what the program does (requested_run_mode) are passed over.
// A long option that takes a value may also be written "--option=value".
// `starting` tells that the daemon is about to start on this command line,
// which the warning about an unknown argument then says, at a terminal.
void process_arguments(Settings& to, int argc, char** argv, bool report = true,
                       bool starting = false);

// The warning about an unknown argument. Someone at a terminal who mistyped
// an option (--check-conifg) learns that the daemon, which ignores it as init
// scripts expect, is starting anyway: with `starting_on_terminal`, "; the
// daemon is starting anyway, Ctrl-C stops it" follows.
std::string unknown_argument_warning(std::string_view argument, bool starting_on_terminal);

// Gives every setting of `to` its value: as it is (the built-in defaults), then the configuration
// file that the command line names (the last "--config" with a value, or the
// default file), then the command line, which wins over the file. Problems with
// the command line are reported once; `starting` as for process_arguments; not
// at all without `report_command_line` (a reload: start-up reported them).
void read_settings(Settings& to, int argc, char** argv, bool starting = false,
                   bool report_command_line = true);

// read_settings without a word: for --status and --hold, which only look up
// the daemon's files and which a mistake in the configuration need not stop;
// its warnings belong to --check-config and the daemon's log.
// show_settings_warnings reads the settings again and says their warnings on
// standard error, for when the configuration may be what stops the command.
void read_settings_quietly(Settings& to, int argc, char** argv);
void show_settings_warnings(int argc, char** argv);

// Whether `argument` is an option that takes a value ("--config", "-i", ...).
bool option_takes_value(std::string_view argument);
