#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/own_file.h"
#include "base/warnings.h"

AppendFileStream log_stream;

void AppendFileStream::Buffer::attach(int descriptor) {
    fd = descriptor;
    pending.clear();
    cut_line = false;
}

bool AppendFileStream::Buffer::write_pending() {
    if (pending.empty()) {
        return true;
    }
    if (cut_line) {
        pending.insert(0, 1, '\n');  // end the remains of a line before anything new
    }
    // With O_APPEND every write goes to the end, so the end before it is where
    // this piece begins.
    const off_t start = lseek(fd, 0, SEEK_END);
    std::size_t done = 0;
    while (done < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool whole = done == pending.size();
    if (whole) {
        cut_line = false;
    } else if (done > 0) {
        cut_line = start < 0 || ftruncate(fd, start) != 0;
    }
    pending.clear();
    return whole;
}

AppendFileStream::Buffer::int_type AppendFileStream::Buffer::overflow(int_type c) {
    if (fd < 0) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        pending += traits_type::to_char_type(c);
    }
    return traits_type::not_eof(c);
}

std::streamsize AppendFileStream::Buffer::xsputn(const char* data, std::streamsize size) {
    if (fd < 0) {
        return 0;
    }
    pending.append(data, static_cast<std::size_t>(size));
    // Without a flush after every line, still write at a line's end now and then.
    constexpr std::size_t most_kept = 64 * 1024;
    if (pending.size() >= most_kept && pending.back() == '\n') {
        write_pending();
    }
    return size;
}

int AppendFileStream::Buffer::sync() {
    // A piece that could not be written is lost, but the stream is not broken:
    // the next line is tried again.
    if (fd >= 0) {
        write_pending();
    }
    return 0;
}

bool AppendFileStream::Buffer::release() {
    if (fd < 0) {
        return false;
    }
    write_pending();
    const bool closed = ::close(fd) == 0;
    fd = -1;
    return closed;
}

AppendFileStream::AppendFileStream() : std::ostream(nullptr) {
    rdbuf(&buffer);
}

AppendFileStream::~AppendFileStream() {
    buffer.release();
}

bool AppendFileStream::is_open() const {
    return buffer.descriptor() >= 0;
}

void AppendFileStream::open(const std::string& path) {
    if (is_open()) {
        setstate(failbit);
        return;
    }
    // Non-blocking: a FIFO fails at once (or opens, and is refused) instead
    // of holding the daemon until a reader comes.
    const OwnFile file = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644, true);
    refused_link = file.symbolic_link;
    if (file.fd < 0) {
        open_error = file.error;
        setstate(failbit);
        return;
    }
    const int fd = file.fd;
    open_error.clear();
    buffer.attach(fd);
    clear();
}

void AppendFileStream::close() {
    if (!buffer.release()) {
        setstate(failbit);
    }
}

namespace {

// The name open_log_again opens, as start-up and the last open gave it.
struct LogName {
    std::string name;
    bool from_root = false;
    bool given = false;
};
LogName log_name;

}  // namespace

void name_log(const std::string& name, bool from_root) {
    log_name = {name, from_root, true};
}

void open_log_again() {
    if (log_name.given) {
        const LogName again = log_name;
        open_log(again.name, again.from_root);
    }
}

void open_log(const std::string& name, bool from_root) {
    name_log(name, from_root);
    // An open file is reopened, as a rotation's close and open would: opening
    // it again as it stands would fail and leave the logger on standard output.
    if (log_stream.is_open()) {
        close_log();
    }
    // A daemon that is to detach works in the root directory once it has, and
    // a SIGUSR2 handled before that must open the same file as one handled
    // after.
    log_stream.open(from_root && !name.empty() && name[0] != '/' ? "/" + name : name);
    if (log_stream.good()) {
        logfile.stream = &log_stream;
    } else {
        logfile.stream = &std::cout;
    }
    logfile.write("Log file open");
    if (!log_stream.is_open()) {
        if (log_stream.openRefusedLink()) {
            report_warning("Log file " + shown_value(name) + " is a symbolic link, refused");
        } else {
            report_warning("Cannot open log file " + shown_value(name) + ": " +
                           log_stream.openError());
        }
    }
}

void open_log_at_startup(const std::string& name, bool from_root) {
    if (log_stream.is_open()) {
        logfile.stream = &log_stream;
        return;
    }
    open_log(name, from_root);
}

void close_log() {
    logfile.write("Closing log file");
    log_stream.close();
}

void reset_log() {
    log_name = LogName{};
    if (log_stream.is_open()) {
        log_stream.close();
    }
    log_stream.clear();
    logfile.stream = &std::cout;
    logfile.useLocalTime = 0;
    logfile.autoFlush = false;
    logfile.journalStream = nullptr;
    logfile.journalCopy = nullptr;
    wall_clock_source = read_wall_clock;
}
