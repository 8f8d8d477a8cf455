// The command line, and the order in which settings take their values.
#pragma once

#include <string>
#include <string_view>

// Applies the command-line options to the settings, left to right. An argument
// that is no option, and an option that needs a value but comes last, are
// skipped and, when `report` is set, reported as warnings. The options that
// choose what the program does (requested_run_mode) are passed over.
void process_arguments(int argc, char** argv, bool report = true);

// Gives every setting its value: the built-in defaults, then the configuration
// file that the command line names (the last "--config" with a value, or the
// default file), then the command line, which wins over the file. Problems with
// the command line are reported once.
void read_settings(int argc, char** argv);

// What the command line asks the program to do. The first "-h", "--help" or
// "--version" decides; without one, "--check-config" anywhere; otherwise run
// the daemon. "--hold NAME --" runs a command under a hold: what follows the
// "--" is the command's, and asks for nothing. An argument that is the value of an option is no request.
enum class RunMode { daemon, help, version, check_config, hold };
RunMode requested_run_mode(int argc, char** argv);

// Whether `flag` (such as "--quiet") stands on the command line, not as the
// value of an option.
bool flag_given(int argc, char** argv, std::string_view flag);

// The usage summary that "--help" prints: "Usage: idlewarden ..." and one line
// for each option.
std::string usage_text();

// "idlewarden " and the project's version.
std::string version_text();
