// The log file and the daemon's one logger.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "Log.h"

// An output stream on a file opened for appending through a close-on-exec
// descriptor, so that no child process inherits the log. It behaves as an
// std::ofstream does: opening an open stream fails and leaves the file open, a
// successful open clears the error state, closing a closed stream sets the fail
// state, and writing to a closed stream is lost and sets the bad state.
class AppendFileStream : public std::ostream {
  public:
    AppendFileStream();
    ~AppendFileStream() override;
    void open(const std::string& path);
    bool is_open() const;
    void close();

  private:
    class Buffer : public std::streambuf {
      public:
        Buffer();
        bool attach(int fd);
        bool release();  // flushes and closes; false when nothing was open
        int descriptor() const { return fd; }

      protected:
        int_type overflow(int_type c) override;
        int sync() override;

      private:
        bool drain();
        int fd = -1;
        char space[8192];
    };
    Buffer buffer;
};

extern AppendFileStream log_stream;  // the log file, open between open_log and close_log
extern Log logfile;                  // every message of the daemon goes through it

// Opens log_filename for appending and points the logger at it, or at standard
// output when that fails; then logs "Log file open". The argument is unused.
void open_log(int);

// Logs "Closing log file" and closes the log file. The logger keeps pointing
// where it did, so lines written while the file is closed are lost.
void close_log(int);
