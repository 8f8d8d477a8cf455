#include "report/journal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "base/text_input.h"

void reset_journal() {
    journal_on_stdout = false;
    journal_on_stderr = false;
}

bool descriptor_is_journal(int fd) {
    const char* named = getenv("JOURNAL_STREAM");
    if (named == nullptr) {
        return false;
    }
    // 8:1234567
    std::string_view text = named;
    uint64_t device = 0;
    uint64_t inode = 0;
    if (!scan_unsigned(text, device) || text.empty() || text.front() != ':') {
        return false;
    }
    text.remove_prefix(1);
    if (!scan_unsigned(text, inode) || !text.empty()) {
        return false;
    }
    struct stat info {};
    return fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_dev) == device &&
           static_cast<uint64_t>(info.st_ino) == inode;
}

void detect_journal_streams() {
    journal_on_stdout = descriptor_is_journal(1);
    journal_on_stderr = descriptor_is_journal(2);
}
