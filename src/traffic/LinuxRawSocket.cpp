#include "traffic/LinuxRawSocket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/warnings.h"
#include "traffic/LinuxSocketCommon.h"

namespace {

constexpr unsigned int address_length = sizeof(sockaddr_ll);
static_assert(address_length == 20);

// Fields not set here stay zero. The protocol must be in network byte order, and in a bind an
// index of 0 matches every interface.
sockaddr_ll packet_address(int ifindex) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex;
    return address;
}

sockaddr* as_sockaddr(sockaddr_ll& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

}  // namespace

// All of the socket's set-up lives here.
LinuxRawSocket::LinuxRawSocket()
    : socketDescriptor(-1),
      inputAddress(packet_address(0)),
      outputAddress(packet_address(1)),
      blockingTimeout(-1.0),
      blockingTimeoutSpec{0, 0} {
    // Six bytes is the length of an Ethernet address. On a SOCK_RAW socket the destination in the
    // frame comes from the caller's data, which must hold the full header.
    outputAddress.sll_halen = 6;
    socketDescriptor = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (socketDescriptor == -1) {
        // Saved at once, because later calls may overwrite errno before the caller asks for the
        // reason.
        openErrno = errno;
    }
}

LinuxRawSocket::~LinuxRawSocket() {
    LinuxSocketCommon::shutdown(socketDescriptor);
}

bool LinuxRawSocket::enableBlocking() {
    return LinuxSocketCommon::enableBlocking(socketDescriptor);
}

bool LinuxRawSocket::disableBlocking() {
    return LinuxSocketCommon::disableBlocking(socketDescriptor);
}

bool LinuxRawSocket::isBlockingEnabled() {
    return LinuxSocketCommon::isBlockingEnabled(socketDescriptor);
}

// Keeps the timeout in two forms: 2.5 becomes 2.5 in blockingTimeout and 2 s plus 500000000 ns in
// the timespec that the wait uses.
void LinuxRawSocket::setBlockingTimeout(double seconds) {
    LinuxSocketCommon::setBlockingTimeout(seconds, blockingTimeout, blockingTimeoutSpec);
}

double LinuxRawSocket::getBlockingTimeout() const {
    return blockingTimeout;
}

int LinuxRawSocket::read(char* buffer, unsigned int size) {
    return LinuxSocketCommon::read(socketDescriptor, buffer, size, blockingTimeout,
                                   blockingTimeoutSpec, as_sockaddr(inputAddress), address_length);
}

int LinuxRawSocket::write(const char* data, unsigned int size) {
    return LinuxSocketCommon::write(socketDescriptor, data, size, blockingTimeout,
                                    blockingTimeoutSpec, as_sockaddr(outputAddress),
                                    address_length);
}

bool LinuxRawSocket::clearBuffer(const timespec& deadline) {
    return LinuxSocketCommon::clearBuffer(socketDescriptor, as_sockaddr(inputAddress),
                                          address_length, deadline);
}

bool LinuxRawSocket::clearBuffer() {
    return clearBuffer(time_after(get_time(), clear_budget_seconds));
}

int LinuxRawSocket::getInterfaceIndex(const std::string& name) {
    ifreq request{};
    // ifr_name has 16 bytes, so 15 characters fit and the zeroed request supplies the terminator;
    // a name of 16 would leave none.
    if (name.size() >= sizeof request.ifr_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (ioctl(socketDescriptor, SIOCGIFINDEX, &request) == -1) {
        return -1;
    }
    return request.ifr_ifindex;
}

bool LinuxRawSocket::setInputInterface(const std::string& name) {
    if (socketDescriptor == -1) {
        return false;
    }
    // Stays 0 for an empty name, which binds to all interfaces without a lookup.
    int index = 0;
    if (!name.empty()) {
        index = getInterfaceIndex(name);
        if (index == -1) {
            return false;
        }
    }
    if (!bindToIndex(index)) {
        return false;
    }
    // Recorded only after the bind succeeded, so that after a failure checkInterface goes on
    // watching the former interface.
    inputInterface = name;
    interfaceLost = false;
    return true;
}

bool LinuxRawSocket::bindToIndex(int index) {
    // Every read stores the link-level source of its frame in inputAddress,
    // the protocol among it; binding to what a drained frame left there would
    // narrow the socket to that frame's protocol (ARP, IPv6) and hide the rest.
    inputAddress = packet_address(index);
    if (bind(socketDescriptor, as_sockaddr(inputAddress), address_length) == -1) {
        return false;
    }
    boundIndex = index;
    return true;
}

bool kernel_interface_lookup(int fd, const std::string& name, int& index, bool& up) {
    ifreq request{};
    if (name.size() >= sizeof request.ifr_name) {
        return false;
    }
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (ioctl(fd, SIOCGIFINDEX, &request) == -1) {
        return false;
    }
    // Copied out before the next ioctl: the index and the flags share a union in ifreq, so
    // fetching the flags overwrites it. The name lies outside that union and serves both calls.
    index = request.ifr_ifindex;
    if (ioctl(fd, SIOCGIFFLAGS, &request) == -1) {
        return false;
    }
    up = (request.ifr_flags & IFF_UP) != 0;
    return true;
}

InterfaceLookup interface_lookup = kernel_interface_lookup;

// A loss and the return are never reported by the same call. If the device bound as index 3 is
// made again as 7, this call gives lost, and the next one that finds it up binds to 7 and gives
// back.
InterfaceEvent LinuxRawSocket::checkInterface(int read_error) {
    if (socketDescriptor == -1 || inputInterface.empty()) {
        return InterfaceEvent::none;
    }
    int index = 0;
    bool up = false;
    const bool present = interface_lookup(socketDescriptor, inputInterface, index, up);
    if (!interfaceLost) {
        // While bound, a device that is merely down counts as lost only through the read error;
        // the up flag matters just for binding again.
        if (read_error == ENETDOWN || read_error == ENODEV || !present || index != boundIndex) {
            interfaceLost = true;
            return InterfaceEvent::lost;
        }
        return InterfaceEvent::none;
    }
    // Bound while the device is down, the socket would only report ENETDOWN
    // again; it waits until the device is up.
    if (present && up && bindToIndex(index)) {
        interfaceLost = false;
        return InterfaceEvent::back;
    }
    return InterfaceEvent::none;
}

void LinuxRawSocket::getInputInterface(std::string& name) {
    name = inputInterface;
}

bool LinuxRawSocket::setOutputInterface(const std::string& name) {
    if (socketDescriptor == -1) {
        return false;
    }
    const int index = getInterfaceIndex(name);
    if (index == -1) {
        report_system_error("LinuxRawSocket::setOutputInterface");
        return false;
    }
    outputAddress.sll_ifindex = index;
    outputInterface = name;
    return true;
}

void LinuxRawSocket::getOutputInterface(std::string& name) {
    name = outputInterface;
}

bool LinuxRawSocket::attachFilter(const std::vector<sock_filter>& program) {
    // The length field of sock_fprog is an unsigned short: 65536 instructions would be cut to 0 by
    // the cast below.
    if (program.empty() || program.size() > USHRT_MAX) {
        errno = EINVAL;
        return false;
    }
    sock_fprog filter{static_cast<unsigned short>(program.size()),
                      const_cast<sock_filter*>(program.data())};
    if (setsockopt(socketDescriptor, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == -1) {
        return false;
    }
    // The socket has received every frame since it was opened; those queued
    // before the program was in place never went through it.
    clearBuffer();
    return true;
}
