// Lines for the systemd journal. When the service manager connects standard
// output or standard error to the journal, it says so in JOURNAL_STREAM
// ("DEVICE:INODE" of that stream), and a line that starts with a kernel-style
// priority ("<3>" error, "<4>" warning, "<6>" information) is filed at that
// priority.
#pragma once

#include "base/journal_stream.h"

// Whether `fd` is the stream that JOURNAL_STREAM names.
bool descriptor_is_journal(int fd);

// Looks at standard output and standard error once and sets journal_on_stdout
// and journal_on_stderr; until then, and when JOURNAL_STREAM names neither, no
// line carries a priority.
void detect_journal_streams();

// Back to the start: neither stream looked at.
void reset_journal();
