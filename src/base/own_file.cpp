/*
 * Opens a file by name and keeps the descriptor only if its kind is accepted. A failed open is
 * looked into by name afterwards, only to choose what the caller is told.
 */
#include "base/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

OwnFile open_own_file(const std::string& path, int flags, mode_t mode, bool character_device) {
    OwnFile result;
    const auto kind_ok = [character_device](mode_t kind) {
        return S_ISREG(kind) || (character_device && S_ISCHR(kind));
    };
    const int fd =
        ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    struct stat info {};
    if (fd < 0) {
        // Saved at once, since the lstat and stat below can overwrite errno.
        const int error = errno;
        // ELOOP is also what too many links on the way give; the name itself tells.
        if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            result.symbolic_link = true;
        } else if (stat(path.c_str(), &info) == 0 && !kind_ok(info.st_mode)) {
            result.error = "not a regular file";
        } else {
            result.error = strerror(error);
        }
        return result;
    }
    // Asks the descriptor, not the name, which may lead to another file by now.
    if (fstat(fd, &info) != 0 || !kind_ok(info.st_mode)) {
        close(fd);
        result.error = "not a regular file";
        return result;
    }
    result.fd = fd;
    return result;
}
