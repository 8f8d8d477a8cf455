#include "base/text_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/warnings.h"

ReadResult read_file(const std::string& path, std::string& contents, std::size_t limit) {
    ReadResult result;
    contents.clear();
    // Non-blocking, so that opening a FIFO with no writer returns at once.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        result.error = strerror(errno);
        return result;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        result.error = strerror(errno);
        close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = "not a regular file";
        close(fd);
        return result;
    }
    // One byte past the limit tells a file that goes on from one that ends there.
    char chunk[65536];
    while (contents.size() <= limit) {
        const std::size_t want = std::min(sizeof chunk, limit + 1 - contents.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Half a file is no file: what was read is not used.
            result.error = strerror(errno);
            contents.clear();
            close(fd);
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
    close(fd);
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
    const int write_errno = errno;
    const bool closed = close(fd) == 0;
    if (written != static_cast<ssize_t>(text.size())) {
        errno = written < 0 ? write_errno : EIO;
        return false;
    }
    return closed;
}
