// A socket that can block with a timeout, read and write blocks of bytes, and
// throw away the input that waits.
#pragma once

#include <ctime>

// The longest a drain of the socket may take: under a flood the queue never
// runs dry.
inline constexpr double clear_budget_seconds = 0.1;

// What checkInterface found.
enum class InterfaceEvent {
    none,  // nothing changed
    lost,  // the interface the socket was bound to went away (or down)
    back,  // it is there again, and the socket is bound to it anew
};

class SocketImpl {
  public:
    virtual ~SocketImpl() {}
    // Blocking and its timeout are part of the socket's interface; the daemon only turns it off.
    virtual bool enableBlocking() = 0;
    virtual bool disableBlocking() = 0;
    virtual bool isBlockingEnabled() = 0;
    // A timeout of 0 or less means a blocking read or write waits without limit.
    virtual void setBlockingTimeout(double seconds) = 0;
    virtual double getBlockingTimeout() const = 0;
    // The byte count: more than 0 for data, 0 when the wait ran out, -1 on failure.
    virtual int read(char* buffer, unsigned int size) = 0;
    // Sending is part of the socket's interface; the daemon never sends.
    virtual int write(const char* data, unsigned int size) = 0;
    // Discards the frames that wait, without waiting for more, until they are
    // gone or `deadline` passes. False when it stopped early because a signal
    // is pending: once its work is done, a call with the same deadline goes on.
    virtual bool clearBuffer(const timespec& deadline) = 0;
    // The descriptor to wait on for input, or -1 when the socket is not open.
    virtual int descriptor() const = 0;
    // For a socket bound to one interface, called on every pass with the
    // error of a failed read (0 for none): tells when that interface went
    // away and when the socket is bound to it again. A socket on every
    // interface, or one that cannot tell, reports nothing.
    virtual InterfaceEvent checkInterface(int /*read_error*/) { return InterfaceEvent::none; }
};
