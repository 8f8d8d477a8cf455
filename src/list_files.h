// The ports, interfaces and disks list files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "globals.h"

// Appends the port numbers of the file's lines to `ports`. The file is opened
// for reading only; one that cannot be opened adds nothing.
void process_ports_file(const std::string& path);

// One port number at the start of each line, after optional white space (empty
// and blank lines are passed over) and an optional sign; the rest of the line is
// ignored. Numbers above 65535 add nothing; a minus sign negates modulo 2^16.
// A carriage return ends a line as a newline does.
void parse_ports_text(std::string_view text, std::vector<uint16_t>& out);

// Gives every white-space separated name in the file an entry in `interfaces`
// (or `disks`) holding a fresh record.
void process_interfaces_file(const std::string& path);
void process_disks_file(const std::string& path);

void parse_names_text(std::string_view text, InterfaceMap& out);
void parse_names_text(std::string_view text, DiskMap& out);
