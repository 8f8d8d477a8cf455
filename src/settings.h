// The command line, and the order in which settings take their values.
#pragma once

// Applies the command-line options to the settings, left to right. An argument
// that is no option, and an option that needs a value but comes last, are
// skipped without a message. Always returns true.
bool process_arguments(int argc, char** argv);

// Gives every setting its value: the built-in defaults, then the configuration
// file that the command line names (the last "--config" with a value, or the
// default file), then the command line, which wins over the file.
void read_settings(int argc, char** argv);
