// Shared test helpers: temporary files, a fake clock and pause, a scripted
// socket, a socket-filter interpreter, and the globals put back to their
// start-up values before every test.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "SocketImpl.h"
#include "globals.h"

// A directory under /tmp removed with its files at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    // Writes `contents` to a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& contents) const;
    std::string file(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
};

std::string read_text(const std::string& path);

// The daemon's clock and one-second pause, driven by the test. The pause moves
// the clock on by a second and is counted.
namespace fake_time {
void install(double start_seconds = 1000.0);
void set(double seconds);
void advance(double seconds);
double now();
int pauses();
}  // namespace fake_time

timespec make_timespec(double seconds);

// A socket whose reads return scripted results. A frame is copied into the
// buffer and its length returned; a number is returned as it is. Every read
// also moves the fake clock on by `read_seconds`.
class FakeSocket : public SocketImpl {
  public:
    struct Result {
        std::vector<unsigned char> frame;
        int value = 0;
    };
    void push_frame(const std::vector<unsigned char>& frame) { results.push_back({frame, 0}); }
    void push_result(int value) { results.push_back({{}, value}); }

    bool enableBlocking() override { return true; }
    bool disableBlocking() override { return true; }
    bool isBlockingEnabled() override { return true; }
    void setBlockingTimeout(double) override {}
    double getBlockingTimeout() const override { return 1.0; }
    int read(char* buffer, unsigned int size) override;
    int write(const char*, unsigned int size) override { return static_cast<int>(size); }
    void clearBuffer() override { ++clears; }

    std::deque<Result> results;
    double read_seconds = 0.0;
    int reads = 0;
    int clears = 0;
};

// The start-up warnings reported since the last call (or the test's start),
// without their prefix; they are then forgotten.
std::vector<std::string> take_warnings();

// Restores every global of the daemon to the value it had when the test
// program started (and the kernel paths to ones that do not exist).
void restore_globals();

// An Ethernet frame carrying IPv4 with the given protocol, source address and
// ports; `ihl` words of IP header (options are zero bytes).
std::vector<unsigned char> ipv4_frame(unsigned char protocol, std::vector<unsigned char> source,
                                      unsigned short src_port, unsigned short dst_port,
                                      unsigned char ihl = 5);

// An IPv4 address of the four bytes given, first byte first.
IpAddress ipv4_address(std::vector<unsigned char> bytes);

// Runs a classic BPF socket filter on a frame of `length` bytes as the kernel
// does and returns its result: the number of bytes kept, 0 for a dropped frame.
// A load past the frame's end drops it. A program the kernel would refuse
// (empty or too long, a jump out of it, no return at its end, an unknown or
// ancillary instruction) gives std::nullopt.
std::optional<uint32_t> run_socket_filter(const std::vector<sock_filter>& program,
                                          const unsigned char* frame, unsigned int length);
