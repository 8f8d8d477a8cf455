// The command line: what it asks the program to do, and its help.
#pragma once

#include <string>
#include <string_view>

#include "config/options.h"

// What the command line asks the program to do. The first "-h", "--help" or
// "--version" decides; without one, "--check-config" (or "-t") anywhere;
// otherwise run the daemon. "--hold NAME --" runs a command under a hold: what
// follows the "--" is the command's, and asks for nothing. An argument that is
// the value of an option is no request.
enum class RunMode { daemon, help, version, check_config, hold, status };
RunMode requested_run_mode(int argc, char** argv);

// Whether `flag` (such as "--quiet") stands on the command line, not as the
// value of an option.
bool flag_given(int argc, char** argv, std::string_view flag);

// The usage summary that "--help" prints: "Usage: idlewarden ..." and one line
// for each option.
std::string usage_text();

// "idlewarden " and the project's version.
std::string version_text();
