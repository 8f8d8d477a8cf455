// What the logger and the warnings need to know of the systemd journal: which
// of the standard streams it reads, and the kernel-style priority ("<3>"
// error, "<4>" warning, "<6>" information) a line for it begins with. Finding
// the streams out is report/journal's work.
#pragma once

#include <string>
#include <string_view>

extern bool journal_on_stdout;  // standard output is connected to the journal
extern bool journal_on_stderr;  // standard error is connected to the journal

// "<3>" for a message that starts with "ERROR - ", "<4>" for one that starts
// with "WARNING - ", "<6>" for any other.
std::string journal_priority(std::string_view message);
