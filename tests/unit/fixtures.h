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

#include "base/idle_timer.h"
#include "traffic/SocketImpl.h"
#include "traffic/traffic_filter.h"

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

// How many times `part` occurs in `text`, overlapping ones counted.
int occurrences(const std::string& text, const std::string& part);

// The daemon's clock and its wait, driven by the test. A wait moves the clock
// on to its deadline, or to the first scripted event before it: a result of
// the FakeSocket (see there) or a signal the test scheduled, which is raised
// then (the test must have installed the daemon's handlers). A signal already
// recorded ends a wait at once.
namespace fake_time {
void install(double start_seconds = 1000.0);
void set(double seconds);
void advance(double seconds);
// The machine sleeps for `seconds`: the clock moves on and so does the time
// it has spent suspended, as CLOCK_BOOTTIME and CLOCK_MONOTONIC would show.
void suspend(double seconds);
double now();
int pauses();  // waits that watched no descriptor, that is pauses and their resumptions
int waits();   // every wait
void signal_at(double when, int signal_number);
// A wait on any other descriptor (the user check's pipe) is real, and lasts
// at most its time divided by `factor`; the fake clock moves on by the real
// time it took times `factor`. With the factor 0, the default, the fake clock
// stays where it was, unless the wait ran out: then it is at its deadline.
void scale_real_waits(double factor);
}  // namespace fake_time

timespec make_timespec(double seconds);

// An idle timer last restarted at `seconds` on the daemon's clock, for the
// program's start.
IdleTimer idle_timer_at(double seconds);

// A socket whose reads return scripted results. A frame is copied into the
// buffer and its length returned; a number is returned as it is. Under the
// fake wait each result arrives `read_seconds` after the wait begins, except
// a scripted 0, which lets that wait run out; with none left, waits run out.
// Only the last FakeSocket made is seen by the fake wait.
class FakeSocket : public SocketImpl {
  public:
    static constexpr int fake_descriptor = 1 << 20;
    FakeSocket();
    ~FakeSocket() override;
    static FakeSocket* active;
    int descriptor() const override { return open ? fake_descriptor : -1; }

    struct Result {
        std::vector<unsigned char> frame;
        int value = 0;
        int error = 0;  // errno after a failed read
        bool quiet() const { return frame.empty() && value == 0; }  // the wait runs out
    };
    void push_frame(const std::vector<unsigned char>& frame) { results.push_back({frame, 0}); }
    void push_result(int value, int error = 0) { results.push_back({{}, value, error}); }
    // Each pass's check of the bound interface takes the next scripted event
    // (none once they run out) and keeps the read error it was given.
    InterfaceEvent checkInterface(int read_error) override {
        interface_errors.push_back(read_error);
        if (interface_events.empty()) {
            return InterfaceEvent::none;
        }
        const InterfaceEvent event = interface_events.front();
        interface_events.pop_front();
        return event;
    }
    std::deque<InterfaceEvent> interface_events;
    std::vector<int> interface_errors;

    bool enableBlocking() override { return true; }
    bool disableBlocking() override { return true; }
    bool isBlockingEnabled() override { return true; }
    void setBlockingTimeout(double) override {}
    double getBlockingTimeout() const override { return 1.0; }
    int read(char* buffer, unsigned int size) override;
    int write(const char*, unsigned int size) override { return static_cast<int>(size); }
    bool clearBuffer(const timespec& deadline) override;

    std::deque<Result> results;
    bool open = true;  // false: a socket that failed to open, with no descriptor
    double read_seconds = 0.0;
    double clear_seconds = 0.0;  // how far each clearBuffer moves the fake clock
    int clears_cut_short = 0;    // clearBuffer calls that a SIGUSR1 cuts short
    std::vector<double> clear_deadlines;
    int reads = 0;
    int clears = 0;
};

// The start-up warnings reported since the last call (or the test's start),
// without their prefix; they are then forgotten.
std::vector<std::string> take_warnings();
// Sets the TZ variable (a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"
// needs no zone files) for the life of the object, then puts it back.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> saved;
};

// Puts the daemon back as it starts, through each module's own reset: the
// settings to their defaults, every module's state to its start, the seams to
// the real clock, wait and files, except the kernel paths, which point where
// nothing exists.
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
