#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A hidden name that does not end as the file's own does (".prom"), so
    // that a reader that picks files by their ending (the textfile collector)
    // never reads the file while it is being written.
    std::string name = directory + "." + base + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    name = buffer.data();
    // No fsync: forcing the file to the disk every 30 seconds would keep the
    // disk from spinning down, and a file lost in a crash is rewritten soon.
    bool done = fchmod(fd, 0644) == 0 && write_all(fd, text);
    // A successful close leaves errno as a failed write set it.
    done = close(fd) == 0 && done;
    if (done && rename(name.c_str(), path.c_str()) == 0) {
        return true;
    }
    const int saved_errno = errno;
    unlink(name.c_str());
    errno = saved_errno;
    return false;
}
