/*
 * Reads files into memory through a descriptor, and cuts text into lines, words and numbers. Both
 * read_file and KeptFile::read go through open_and_read, which refuses what is not a regular file,
 * and read_from_start, which enforces the limit; KeptFile can skip the open by holding on to its
 * descriptor. The scanners work on views: each call shortens the remaining text, and the pieces
 * they hand out point into the caller's buffer, which must outlive them.
 */
#include "base/text_input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/warnings.h"

namespace {

// Opens `path` as read_file does: a regular file only, through a
// non-blocking close-on-exec descriptor. -1 with `error` set otherwise.
int open_regular(const std::string& path, std::string& error) {
    // Non-blocking, so that opening a FIFO with no writer returns at once.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the file open at `fd` from its start, up to `limit` bytes.
ReadResult read_from_start(int fd, std::string& contents, std::size_t limit) {
    ReadResult result;
    contents.clear();
    // One byte past the limit tells a file that goes on from one that ends there.
    char chunk[65536];
    while (contents.size() <= limit) {
        // The loop condition keeps this at 1 or more, so a pread result of 0 can only mean the end
        // of the file. With a limit of 10 and 4 bytes held, 7 are asked for.
        const std::size_t want = std::min(sizeof chunk, limit + 1 - contents.size());
        // The offset is the number of bytes held so far. pread leaves the descriptor's own
        // position alone, so a kept descriptor needs no rewinding before its next read.
        const ssize_t n = pread(fd, chunk, want, static_cast<off_t>(contents.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Half a file is no file: what was read is not used.
            result.error = strerror(errno);
            contents.clear();
            return result;
        }
        if (n == 0) {
            break;
        }
        contents.append(chunk, static_cast<std::size_t>(n));
    }
    if (contents.size() > limit) {
        contents.resize(limit);
        result.truncated = true;
    }
    return result;
}

// Opens `path` and reads it whole. The descriptor is left open in `fd`, or
// -1 when the path could not be opened.
ReadResult open_and_read(const std::string& path, std::string& contents, std::size_t limit,
                         int& fd) {
    ReadResult result;
    contents.clear();
    fd = open_regular(path, result.error);
    return fd < 0 ? result : read_from_start(fd, contents, limit);
}

}  // namespace

ReadResult read_file(const std::string& path, std::string& contents, std::size_t limit) {
    int fd = -1;
    const ReadResult result = open_and_read(path, contents, limit, fd);
    if (fd >= 0) {
        close(fd);
    }
    return result;
}

// The source is left with -1, so that only one of the two objects closes the descriptor.
KeptFile::KeptFile(KeptFile&& other) noexcept
    : kept_path(std::move(other.kept_path)), fd(std::exchange(other.fd, -1)) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and forget the
    // path.
    if (this != &other) {
        close_kept();
        kept_path = std::move(other.kept_path);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

KeptFile::~KeptFile() {
    close_kept();
}

void KeptFile::close_kept() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    kept_path.clear();
}

ReadResult KeptFile::read(const std::string& path, std::string& contents, std::size_t limit) {
    // A failed read here is not reported: it falls through to a fresh open, whose result is the
    // one returned.
    if (fd >= 0 && path == kept_path) {
        ReadResult result = read_from_start(fd, contents, limit);
        if (result.ok()) {
            return result;
        }
    }
    close_kept();
    int opened = -1;
    const ReadResult result = open_and_read(path, contents, limit, opened);
    if (opened < 0) {
        return result;
    }
    struct statfs fs {};
    // A truncated read is still ok, so its descriptor is kept as well. If fstatfs fails, the file
    // is closed and the contents already read are returned all the same.
    if (result.ok() && fstatfs(opened, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        fd = opened;
        kept_path = path;
    } else {
        close(opened);
    }
    return result;
}

ReadResult read_settings_file(const std::string& path, std::string& contents) {
    ReadResult result = read_file(path, contents, max_settings_file_bytes);
    if (result.truncated) {
        report_warning(shown_value(path) + ": only the first " +
                       std::to_string(max_settings_file_bytes) + " bytes are read");
    }
    return result;
}

bool LineReader::next(std::string_view& line) {
    // Text that ends in a newline gives no empty last line, while empty lines within it are
    // returned: "a\n\nb\n" gives "a", "" and "b".
    if (rest.empty()) {
        return false;
    }
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        line = rest;
        rest = {};
    } else {
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    return true;
}

bool WordReader::next(std::string_view& word) {
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) {
        ++start;
    }
    if (start == rest.size()) {
        rest = {};
        return false;
    }
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) {
        ++end;
    }
    word = rest.substr(start, end - start);
    // The white space after the word stays in the rest, so remaining() begins with it: "  ab c"
    // gives "ab" and leaves " c".
    rest.remove_prefix(end);
    return true;
}

bool scan_unsigned(std::string_view& text, uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    text.remove_prefix(i);
    if (text.empty() || !is_digit(text.front())) {
        return false;
    }
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t result = 0;
    i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // The test comes before the multiplication, which could wrap. At 1844674407370955161 a
        // further 5 gives exactly the maximum, while a 6 exceeds the bound of 1844674407370955160
        // and saturates. Once there, the value stays at the maximum, and the remaining digits are
        // still consumed.
        result = (result > (max - digit) / 10) ? max : result * 10 + digit;
    }
    text.remove_prefix(i);
    value = result;
    return true;
}

bool write_whole_file(const std::string& path, std::string_view text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    // Kept aside because close may change errno before it is reported.
    const int write_errno = errno;
    const bool closed = close(fd) == 0;
    if (written != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno of its own, so EIO stands for it.
        errno = written < 0 ? write_errno : EIO;
        return false;
    }
    return closed;
}
