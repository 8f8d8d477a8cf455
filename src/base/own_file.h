// Opening the files that the daemon writes under a name it is given (the log,
// the pid file) in directories that others may be able to write.
#pragma once

#include <sys/types.h>

#include <string>

struct OwnFile {
    int fd = -1;                 // open, or -1
    bool symbolic_link = false;  // refused: the name is a symbolic link
    std::string error;           // why not: the system's error text, or "not a regular file"
};

// Opens `path` with `flags` (O_CREAT among them creates it with `mode`), close-on-exec,
// non-blocking and without becoming the controlling terminal. A final symbolic
// link is never followed, so a link planted under the name cannot lead the
// daemon's writes to another file, and a file it creates is a regular file of
// its own. Only a regular file is kept, and a character device too when
// `character_device` is set (such as /dev/null, which cannot hold an open); a
// FIFO or a directory is refused without waiting.
OwnFile open_own_file(const std::string& path, int flags, mode_t mode, bool character_device);
