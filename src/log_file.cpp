/*
 * Buffers log text and appends it to a file through a plain descriptor, with the logger switched
 * between that file and standard output. Text collects in the buffer until it is full, flushed or
 * released, and drain then writes it out.
 */
#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "globals.h"

AppendFileStream log_stream;
Log logfile(std::cout, false);

AppendFileStream::Buffer::Buffer() {
    // With no room in the buffer, the first character written goes to overflow, which fails while
    // no file is attached.
    setp(nullptr, nullptr);
}

bool AppendFileStream::Buffer::attach(int descriptor) {
    fd = descriptor;
    setp(space, space + sizeof space);
    return true;
}

bool AppendFileStream::Buffer::drain() {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    bool ok = true;
    while (left > 0) {
        // One write may take only part: of 100 bytes it may take 60, and the loop goes on with the
        // other 40.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Empties the buffer after a failure too, so unwritten text is dropped.
    setp(space, space + sizeof space);
    return ok;
}

AppendFileStream::Buffer::int_type AppendFileStream::Buffer::overflow(int_type c) {
    if (fd < 0 || !drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    // Called with eof there is no character to store, and not_eof still reports success.
    return traits_type::not_eof(c);
}

int AppendFileStream::Buffer::sync() {
    if (fd < 0) {
        return 0;
    }
    return drain() ? 0 : -1;
}

bool AppendFileStream::Buffer::release() {
    if (fd < 0) {
        return false;
    }
    // Kept apart from the close so that a failed drain does not leave the descriptor open.
    const bool drained = drain();
    const bool closed = ::close(fd) == 0;
    fd = -1;
    setp(nullptr, nullptr);
    return drained && closed;
}

// The base is constructed before the buffer member, so the buffer is attached in the body; rdbuf
// also clears the error state that the null pointer set.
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        setstate(failbit);
        return;
    }
    buffer.attach(fd);
    clear();
}

void AppendFileStream::close() {
    if (!buffer.release()) {
        setstate(failbit);
    }
}

// An open log must be closed first, otherwise the open fails and the logger moves to standard
// output.
void open_log(int) {
    log_stream.open(log_filename);
    if (log_stream.good()) {
        logfile.stream = &log_stream;
    } else {
        logfile.stream = &std::cout;
    }
    logfile.write("Log file open");
}

void close_log(int) {
    logfile.write("Closing log file");
    log_stream.close();
}
