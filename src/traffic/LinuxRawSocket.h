// The packet socket: every Ethernet frame, header included, from one interface
// or from all of them.
#pragma once

#include <linux/filter.h>
#include <linux/if_packet.h>

#include <ctime>
#include <string>
#include <vector>

#include "traffic/SocketImpl.h"

// How the socket learns whether the named interface exists, its index and
// whether it is up: false when the kernel knows no such name. The default asks
// the kernel through the socket (SIOCGIFINDEX, SIOCGIFFLAGS); unit tests put a
// fake here.
using InterfaceLookup = bool (*)(int fd, const std::string& name, int& index, bool& up);
extern InterfaceLookup interface_lookup;
bool kernel_interface_lookup(int fd, const std::string& name, int& index, bool& up);

class LinuxRawSocket : public SocketImpl {
  public:
    // Opens the socket; a failure leaves the descriptor at -1 and its error
    // number in openError(), for the caller to report.
    LinuxRawSocket();
    ~LinuxRawSocket() override;
    LinuxRawSocket(const LinuxRawSocket&) = delete;
    LinuxRawSocket& operator=(const LinuxRawSocket&) = delete;

    bool enableBlocking() override;
    bool disableBlocking() override;
    bool isBlockingEnabled() override;
    void setBlockingTimeout(double seconds) override;
    double getBlockingTimeout() const override;
    int read(char* buffer, unsigned int size) override;
    int write(const char* data, unsigned int size) override;
    bool clearBuffer(const timespec& deadline) override;
    // clearBuffer until one budget from now.
    bool clearBuffer();

    // Binds the socket to the named interface; an empty name means all. A name
    // the kernel does not know, one longer than 15 characters, or a failed bind
    // gives false with errno set, and the socket stays as it was; the caller
    // says what that means, so nothing is printed here.
    virtual bool setInputInterface(const std::string& name);
    // Part of the socket's interface, not called by the daemon: the getters and the output side.
    virtual void getInputInterface(std::string& name);
    // Chooses the interface that writes leave on; no bind.
    virtual bool setOutputInterface(const std::string& name);
    virtual void getOutputInterface(std::string& name);

    // Has the kernel run a classic BPF program on every frame before it queues
    // it, keeping only the frames it accepts, then discards the frames queued
    // before the program took effect. Attach before binding. False, with errno
    // set and the socket as it was, when the kernel refuses the program.
    virtual bool attachFilter(const std::vector<sock_filter>& program);

    // The kernel's index of the named interface, or -1 (errno set) when it
    // knows no such name or the name does not fit an ifreq.
    int getInterfaceIndex(const std::string& name);

    int descriptor() const override { return socketDescriptor; }

    // Bound to an interface by name: a read that failed with ENETDOWN or
    // ENODEV, the name gone from the kernel or its index changed (the device
    // was made again) mean the kernel unhooked the socket: `lost`, once. From
    // then on, once the name is there again and up, the socket binds to it
    // anew (its filter stays attached) and reports `back`.
    InterfaceEvent checkInterface(int read_error) override;
    int openError() const { return openErrno; }

  private:
    int socketDescriptor;
    int openErrno = 0;
    sockaddr_ll inputAddress;
    sockaddr_ll outputAddress;
    std::string inputInterface;
    int boundIndex = 0;            // the index the socket was bound to
    bool interfaceLost = false;    // the bound interface went away
    bool bindToIndex(int index);
    std::string outputInterface;
    double blockingTimeout;
    timespec blockingTimeoutSpec;
};
