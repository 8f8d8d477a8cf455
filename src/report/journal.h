// Lines for the systemd journal. When the service manager connects standard
// output or standard error to the journal, it says so in JOURNAL_STREAM
// ("DEVICE:INODE" of that stream), and a line that starts with a kernel-style
// priority ("<3>" error, "<4>" warning, "<6>" information) is filed at that
// priority.
#pragma once

#include <string>
#include <string_view>

// Whether `fd` is the stream that JOURNAL_STREAM names.
bool descriptor_is_journal(int fd);

// Looks at standard output and standard error once; until then, and when
// JOURNAL_STREAM names neither, no line carries a priority.
void detect_journal_streams();
extern bool journal_on_stdout;  // standard output is connected to the journal
extern bool journal_on_stderr;  // standard error is connected to the journal

// Back to the start: neither stream looked at.
void reset_journal();

// "<3>" for a message that starts with "ERROR - ", "<4>" for one that starts
// with "WARNING - ", "<6>" for any other.
std::string journal_priority(std::string_view message);
