// The log file and the daemon's one logger.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "base/Log.h"

// An output stream on a file opened for appending through a close-on-exec
// descriptor, so that no child process inherits the log. It behaves as an
// std::ofstream does: opening an open stream fails and leaves the file open, a
// successful open clears the error state, closing a closed stream sets the fail
// state, and writing to a closed stream is lost and sets the bad state.
//
// What is written is kept until a flush and then written in one piece. When
// that write fails (a full disk), the piece is lost and whatever part of it
// reached the file is taken back, so that the next line does not end up glued
// to the remains of this one; the stream stays usable and the next flush tries
// again.
class AppendFileStream : public std::ostream {
  public:
    AppendFileStream();
    ~AppendFileStream() override;
    // Only a regular file or a character device (/dev/null) is opened: a FIFO
    // or a directory is refused at once, never waited for, and so is a name
    // that is a symbolic link (see open_own_file).
    void open(const std::string& path);
    bool is_open() const;
    void close();
    // Why the last open failed: the system's error text, or "not a regular file".
    const std::string& openError() const { return open_error; }
    // Whether the last open failed because the name is a symbolic link.
    bool openRefusedLink() const { return refused_link; }

  private:
    class Buffer : public std::streambuf {
      public:
        void attach(int fd);
        bool release();  // flushes and closes; false when nothing was open
        int descriptor() const { return fd; }

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int sync() override;

      private:
        bool write_pending();
        int fd = -1;
        std::string pending;    // written, not yet flushed
        bool cut_line = false;  // the file ends in part of a line that could not be taken back
    };
    Buffer buffer;
    std::string open_error;
    bool refused_link = false;
};

extern AppendFileStream log_stream;  // the log file, open between open_log and close_log

// Opens the log file `name` for appending and points the logger at it, or at
// standard output when that fails; then logs "Log file open" and reports a
// failure as "Cannot open log file FILE: ERRNO" (or "Log file FILE is a
// symbolic link, refused"). A log file that is open already is closed first,
// with close_log's line, and opened again under its name. With `from_root` (a
// daemon that detaches), a relative name is relative to the root directory,
// where the detached daemon works, also before detaching.
void open_log(const std::string& name, bool from_root);

// Gives the name under which open_log_again opens the log (a SIGUSR2 or a
// SIGHUP); open_log gives it too. Start-up names the log before it reads the
// settings, with the built-in name, and again after.
void name_log(const std::string& name, bool from_root);

// open_log under the name last given; nothing before a name was given.
void open_log_again();

// Logs "Closing log file" and closes the log file. The logger keeps pointing
// where it did, so lines written while the file is closed are lost.
void close_log();

// Back to the start: the log file closed, the logger on standard output in
// UTC without a flush after each line, journal priorities or journal copies,
// and the real wall clock.
void reset_log();

// Start-up's opening of the log: open_log, unless a SIGUSR2 has opened it
// already, in which case the logger is pointed at it.
void open_log_at_startup(const std::string& name, bool from_root);
