// Socket work on a descriptor: the blocking mode, the timed wait, one frame in
// or out, draining and closing. Failures are reported on standard error
// through report_system_error, labelled with the function; a receive failure
// that repeats only once a minute. Apart from that failure, nothing is kept
// between calls.
#pragma once

#include <sys/socket.h>

#include <ctime>

namespace LinuxSocketCommon {

bool enableBlocking(int fd);
bool disableBlocking(int fd);
bool isBlockingEnabled(int fd);

// Stores a timeout in seconds and as a timespec; 0 or less stores -1.0 (none)
// and leaves `interval` as it was.
void setBlockingTimeout(double seconds, double& timeout, timespec& interval);

// Waits until `fd` is ready for `events` or `interval` has passed: more than 0 when
// ready, 0 when the time ran out, -1 on failure (a signal, for instance).
int doBlockingTimeout(int fd, short events, timespec& interval);

// In blocking mode with a positive timeout, waits first. Receives one frame of
// at most `size` bytes (a longer one is cut); 0 when the wait ran out, -1 on a
// failure, including a wait that a signal cut short.
int read(int fd, char* buffer, unsigned int size, double timeout, timespec& interval,
         sockaddr* address, unsigned int addressLength);

// The same wait for output, then sends one frame. EAGAIN is not reported.
int write(int fd, const char* data, unsigned int size, double timeout, timespec& interval,
          sockaddr* address, unsigned int addressLength);

// Discards every frame that is waiting, without waiting for more, until
// `deadline`; frames still queued then are left to the reads. Returns false
// when it stopped early because a signal is pending, true otherwise.
bool clearBuffer(int fd, sockaddr* address, unsigned int addressLength, const timespec& deadline);

// Shuts the socket down in both directions and closes it.
void shutdown(int fd);

// Forgets the last receive failure, as a received frame does, so that the
// next one is printed.
void resetReceiveFailures();

}  // namespace LinuxSocketCommon
