// Test helper for the end-to-end cases: sends the traffic they need, only on
// loopback or on interfaces inside the test's own network namespace.
//
//   iw_tool udp SRC_IP SRC_PORT DST_IP DST_PORT [COUNT]
//       sends COUNT (default 1) UDP datagrams from SRC_IP:SRC_PORT.
//   iw_tool inject IFACE SRC_PORT DST_PORT [COUNT] [LENGTH]
//       sends COUNT raw Ethernet frames carrying IPv4/UDP 10.9.0.1 -> 10.9.0.2
//       out of IFACE, padded to LENGTH bytes (default 60).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    perror(what);
    return 1;
}

int send_udp(int argc, char** argv) {
    if (argc < 6)
        return 2;
    const int count = argc > 6 ? atoi(argv[6]) : 1;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail("socket");
    const int one = 1;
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
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, "idlewarden-test", 15, 0, reinterpret_cast<sockaddr*>(&destination),
                   sizeof destination) < 0)
            return fail("sendto");
    }
    close(fd);
    return 0;
}

int inject(int argc, char** argv) {
    if (argc < 5)
        return 2;
    const int count = argc > 5 ? atoi(argv[5]) : 1;
    const std::size_t length = argc > 6 ? static_cast<std::size_t>(atoi(argv[6])) : 60;
    const unsigned index = if_nametoindex(argv[2]);
    if (index == 0)
        return fail("if_nametoindex");
    std::vector<unsigned char> frame(length < 42 ? 42 : length, 0);
    std::memset(frame.data(), 0xff, 6);  // broadcast
    const unsigned char source_mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(frame.data() + 6, source_mac, 6);
    frame[12] = 0x08;  // IPv4
    frame[14] = 0x45;
    const uint16_t total = htons(static_cast<uint16_t>(frame.size() - 14));
    std::memcpy(&frame[16], &total, 2);
    frame[22] = 64;
    frame[23] = 17;  // UDP
    const unsigned char addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(&frame[26], addresses, 8);
    const uint16_t sport = htons(static_cast<uint16_t>(atoi(argv[3])));
    const uint16_t dport = htons(static_cast<uint16_t>(atoi(argv[4])));
    std::memcpy(&frame[34], &sport, 2);
    std::memcpy(&frame[36], &dport, 2);
    const uint16_t udp_length = htons(static_cast<uint16_t>(frame.size() - 34));
    std::memcpy(&frame[38], &udp_length, 2);

    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return fail("socket");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    address.sll_halen = 6;
    std::memset(address.sll_addr, 0xff, 6);
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof address) < 0)
            return fail("sendto");
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    int status = 2;
    if (command == "udp")
        status = send_udp(argc, argv);
    if (command == "inject")
        status = inject(argc, argv);
    if (status == 2)
        fprintf(stderr, "usage: iw_tool udp|inject ...\n");
    return status;
}
