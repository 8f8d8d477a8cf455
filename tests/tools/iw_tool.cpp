// Test helper for the end-to-end cases: sends the traffic they need, only on
// loopback or on interfaces inside the test's own network namespace.
//
//   iw_tool udp SRC_IP SRC_PORT DST_IP DST_PORT [COUNT]
//       sends COUNT (default 1) UDP datagrams from SRC_IP:SRC_PORT.
//   iw_tool inject IFACE SRC_PORT DST_PORT [COUNT] [LENGTH]
//       sends COUNT raw Ethernet frames carrying IPv4/UDP 10.9.0.1 -> 10.9.0.2
//       out of IFACE, padded to LENGTH bytes (default 60).
//   iw_tool flood IFACE SECONDS [PORT]
//       sends 60-byte frames of UDP 10.9.0.1:5000 -> 10.9.0.2:6000 out of IFACE
//       as fast as it can for SECONDS (at most 60), with one frame from port 777
//       to PORT halfway through when PORT is given; prints how many it sent.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Must run straight after the failed call, because perror prints the text for the current errno.
// The 1 it returns tells a failed system call from the 2 of a bad command line, for which main
// prints the usage.
int fail(const char* what) {
    perror(what);
    return 1;
}

// Returns 0 once the datagrams are sent, 1 when a system call fails and 2 when an argument is
// missing or refused. The arguments are checked as they are needed, so the source port is already
// bound when the destination is looked at.
int send_udp(int argc, char** argv) {
    if (argc < 6)
        return 2;
    const int count = argc > 6 ? atoi(argv[6]) : 1;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail("socket");
    const int one = 1;
    // Set before bind, where it takes effect. The result is not checked, since a port that can't
    // be had shows up as the bind error below.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &source.sin_addr) != 1)
        return 2;
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        return fail("bind");
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(atoi(argv[5])));
    if (inet_pton(AF_INET, argv[4], &destination.sin_addr) != 1)
        return 2;
    // Refuse anything but loopback: the cases never send elsewhere.
    if ((ntohl(destination.sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "iw_tool: only loopback destinations\n");
        return 2;
    }
    // A COUNT of 0 or less sends nothing and still ends with status 0.
    for (int i = 0; i < count; ++i) {
        // 15 is the length of the text without its terminating null byte.
        if (sendto(fd, "idlewarden-test", 15, 0, reinterpret_cast<sockaddr*>(&destination),
                   sizeof destination) < 0)
            return fail("sendto");
    }
    close(fd);
    return 0;
}

// Builds the headers by hand at fixed offsets: Ethernet at 0, IPv4 at 14, UDP at 34 and payload
// from 42. The vector starts zeroed, so bytes not written here, such as the payload and the UDP
// checksum, stay 0. A zero UDP checksum over IPv4 means that none was computed.
std::vector<unsigned char> udp_frame(std::size_t length, uint16_t src_port, uint16_t dst_port) {
    // The three headers take 14 + 20 + 8 = 42 bytes, so a shorter length is raised to that and the
    // writes below stay inside the vector.
    std::vector<unsigned char> frame(length < 42 ? 42 : length, 0);
    std::memset(frame.data(), 0xff, 6);  // broadcast
    // The 0x02 in the first byte marks a locally administered address, not one assigned to a
    // vendor.
    const unsigned char source_mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(frame.data() + 6, source_mac, 6);
    // The EtherType is 0x0800; its second byte, frame[13], is already 0.
    frame[12] = 0x08;  // IPv4
    // Version 4 and a header of 5 words of 4 bytes, which is 20 bytes without options. This is why
    // UDP starts at 14 + 20 = 34.
    frame[14] = 0x45;
    // Counts everything after the Ethernet header: 46 for a frame of 60 bytes.
    const uint16_t total = htons(static_cast<uint16_t>(frame.size() - 14));
    std::memcpy(&frame[16], &total, 2);
    frame[22] = 64;
    frame[23] = 17;  // UDP
    const unsigned char addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(&frame[26], addresses, 8);
    const uint16_t sport = htons(src_port);
    const uint16_t dport = htons(dst_port);
    std::memcpy(&frame[34], &sport, 2);
    std::memcpy(&frame[36], &dport, 2);
    // Covers the UDP header and payload: 60 - 34 = 26 for the default frame.
    const uint16_t udp_length = htons(static_cast<uint16_t>(frame.size() - 34));
    std::memcpy(&frame[38], &udp_length, 2);
    return frame;
}

// A packet socket that sends out of the named interface, or -1.
int packet_socket(const char* name, sockaddr_ll& address) {
    const unsigned index = if_nametoindex(name);
    // Interface indexes start at 1, so 0 can only mean that the name was not found.
    if (index == 0) {
        perror("if_nametoindex");
        return -1;
    }
    // SOCK_RAW takes frames with their Ethernet header already in place, as udp_frame builds them.
    // Opening such a socket needs CAP_NET_RAW.
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    address.sll_halen = 6;
    std::memset(address.sll_addr, 0xff, 6);
    return fd;
}

int inject(int argc, char** argv) {
    if (argc < 5)
        return 2;
    const int count = argc > 5 ? atoi(argv[5]) : 1;
    const std::size_t length = argc > 6 ? static_cast<std::size_t>(atoi(argv[6])) : 60;
    const std::vector<unsigned char> frame = udp_frame(length, static_cast<uint16_t>(atoi(argv[3])),
                                                       static_cast<uint16_t>(atoi(argv[4])));
    sockaddr_ll address;
    const int fd = packet_socket(argv[2], address);
    if (fd < 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof address) < 0)
            return fail("sendto");
    }
    close(fd);
    return 0;
}

// The monotonic clock is not moved when the wall clock is set, so flood's duration holds.
double now_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int flood(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const double seconds = atof(argv[3]);
    // Written as a negated range so that NaN, which atof can return for "nan", is refused too:
    // every comparison with it is false.
    if (!(seconds > 0 && seconds <= 60))
        return 2;
    const int important_port = argc > 4 ? atoi(argv[4]) : -1;
    const std::vector<unsigned char> frame = udp_frame(60, 5000, 6000);
    sockaddr_ll address;
    const int fd = packet_socket(argv[2], address);
    if (fd < 0)
        return 1;
    constexpr unsigned batch = 64;
    iovec parts[batch];
    // All 64 messages point at the same frame and address, so a batch needs no copies. Both must
    // outlive the sending loop. The const_cast is only there because iovec has no const form;
    // sending just reads the bytes.
    mmsghdr messages[batch] = {};
    for (unsigned i = 0; i < batch; ++i) {
        parts[i] = {const_cast<unsigned char*>(frame.data()), frame.size()};
        messages[i].msg_hdr.msg_name = &address;
        messages[i].msg_hdr.msg_namelen = sizeof address;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const double start = now_seconds();
    unsigned long sent = 0;
    // Starts out true when no PORT was given, which keeps the branch in the loop from ever
    // running.
    bool important_sent = important_port < 0;
    for (double now = start; now - start < seconds; now = now_seconds()) {
        if (!important_sent && now - start >= seconds / 2) {
            const std::vector<unsigned char> important =
                udp_frame(60, 777, static_cast<uint16_t>(important_port));
            if (sendto(fd, important.data(), important.size(), 0,
                       reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
                return fail("sendto");
            important_sent = true;
        }
        const int result = sendmmsg(fd, messages, batch, 0);
        // ENOBUFS and EAGAIN mean that the queue is full for now, which a flood expects; the loop
        // simply tries again until the time is up.
        if (result < 0 && errno != ENOBUFS && errno != EAGAIN)
            return fail("sendmmsg");
        if (result > 0)
            sent += static_cast<unsigned long>(result);
    }
    close(fd);
    // Counts the frames sendmmsg accepted, which may be fewer than 64 a call. The single frame
    // from port 777 is not included.
    printf("%lu\n", sent);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Stays 2 when no command matches, so an unknown or absent command prints the usage as well.
    int status = 2;
    if (command == "udp")
        status = send_udp(argc, argv);
    if (command == "inject")
        status = inject(argc, argv);
    if (command == "flood")
        status = flood(argc, argv);
    if (status == 2)
        fprintf(stderr, "usage: iw_tool udp|inject|flood ...\n");
    return status;
}
