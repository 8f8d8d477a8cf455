// The ports, interfaces and disks list files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

// Appends the port numbers of the file's lines to `to.ports`. The file is opened
// for reading only. A file that cannot be read adds nothing and is reported, as
// is a list that ends up empty. A file whose last line has no newline is
// read and reported (list_text_problem).
void process_ports_file(Settings& to, const std::string& path);

// What is wrong with list file text as a whole, read from `path`: "PATH ends
// without a newline (still being written?)" when its last line has no line
// end (a newline or a carriage return); empty when nothing is, and for an
// empty file, which is an empty list.
std::string list_text_problem(std::string_view path, std::string_view text);

// The first such problem of the list files that settings `in` read: the ports file,
// and the interfaces and disks files while the network and disk checks are
// on. Empty when none has one, also when a file cannot be read or goes on
// past max_settings_file_bytes, which reading it reports.
std::string list_files_problem(const Settings& in);

// One port number at the start of each line, after optional white space (empty
// and blank lines are passed over) and an optional sign; the rest of the line is
// ignored. Numbers above 65535 add nothing and are reported as at `file`'s line;
// a minus sign negates modulo 2^16. A carriage return ends a line as a newline
// does.
void parse_ports_text(std::string_view text, std::vector<uint16_t>& out,
                      std::string_view file = {});

// Adds every white-space separated name in the file to `to.interfaces` (or
// `to.disks`). While the network (or disk) check is
// enabled, a file that cannot be read, one whose last line has no newline, an
// empty list and names that the kernel does not list are reported.
void process_interfaces_file(Settings& to, const std::string& path);
void process_disks_file(Settings& to, const std::string& path);

void parse_names_text(std::string_view text, NameSet& out);

// The three list files that `to` names, into `to`: its ports file, then its
// interfaces and disks files, each as above.
void process_list_files(Settings& to);

// The interface names in the text of /proc/net/dev: on each line after the two
// headers, the word before the colon.
std::set<std::string, std::less<>> net_dev_names(std::string_view text);

// The device names in the text of /proc/diskstats: the third word of each line.
std::set<std::string, std::less<>> diskstats_names(std::string_view text);
