// Test helper for the end-to-end cases: sends the traffic they need, only on
// loopback or on interfaces inside the test's own network namespace.
//
//   iw_tool udp SRC_IP SRC_PORT DST_IP DST_PORT [COUNT]
//       sends COUNT (default 1) UDP datagrams from SRC_IP:SRC_PORT, over IPv4
//       (127.0.0.0/8) or IPv6 (::1).
//   iw_tool inject6 IFACE SRC_PORT DST_PORT CHAIN
//       sends one raw Ethernet frame carrying IPv6/UDP fe80::1 -> ff02::1 out
//       of IFACE, with the extension headers that CHAIN names in order
//       (comma-separated: hop, route, dest, ah, frag for a first fragment,
//       frag185 for one at offset 185; "-" for none).
//   iw_tool hold-tcp ADDR PORT READY_FILE [EVERY]
//       listens on ADDR:PORT (loopback only), connects a client that sends
//       nothing (or one byte every EVERY seconds, which the server reads),
//       writes the client's port to READY_FILE and holds both ends open;
//       SIGUSR1 closes the client, SIGTERM ends the tool.
//   iw_tool inject IFACE SRC_PORT DST_PORT [COUNT] [LENGTH]
//       sends COUNT raw Ethernet frames carrying IPv4/UDP 10.9.0.1 -> 10.9.0.2
//       out of IFACE, padded to LENGTH bytes (default 60).
//   iw_tool flood IFACE SECONDS [PORT [AT]]
//       sends 60-byte frames of UDP 10.9.0.1:5000 -> 10.9.0.2:6000 out of IFACE
//       as fast as it can for SECONDS (at most 60), with one frame from port 777
//       to PORT when PORT is given, AT seconds in (default halfway); prints how
//       many it sent.
//   iw_tool stream IFACE SECONDS KIND [RATE]
//       the same (at most RATE frames a second when given) with frames of one
//       KIND: "to:PORT", UDP 10.9.0.1:777 -> 10.9.0.2:PORT (important when PORT
//       is listed); "ipv6-options", IPv6 frames whose three options headers
//       lead to ICMPv6 (they reach the daemon's socket, since the in-kernel
//       filter walks two extension headers only, and are not important).
//   iw_tool term-on-create DIR NAME RUNS COMMAND [ARGS...]
//       RUNS times: runs COMMAND and sends it SIGTERM the moment the file NAME
//       is made in DIR (as inotify tells), then waits for it; prints how many
//       runs left the file behind, and how each run ended ("exit N" or
//       "signal N", one line for each kind, with a count). A file left behind
//       is removed before the next run.
//   iw_tool utmp-login FILE LINE USER PID
//       appends to FILE a utmp record of USER's login on LINE ("pts/7") whose
//       process is PID, as login programs write them.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    perror(what);
    return 1;
}

// A loopback address with a port: 127.0.0.0/8 or ::1, nothing else.
bool loopback_address(const char* text, uint16_t port, sockaddr_storage& address, socklen_t& size) {
    address = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

int send_udp(int argc, char** argv) {
    if (argc < 6)
        return 2;
    const int count = argc > 6 ? atoi(argv[6]) : 1;
    sockaddr_storage source, destination;
    socklen_t source_size = 0, destination_size = 0;
    // Refuse anything but loopback: the cases never send elsewhere.
    if (!loopback_address(argv[2], static_cast<uint16_t>(atoi(argv[3])), source, source_size) ||
        !loopback_address(argv[4], static_cast<uint16_t>(atoi(argv[5])), destination,
                          destination_size) ||
        source.ss_family != destination.ss_family) {
        fprintf(stderr, "iw_tool: only loopback addresses of one family\n");
        return 2;
    }
    const int fd = socket(source.ss_family, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail("socket");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), source_size) != 0)
        return fail("bind");
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, "idlewarden-test", 15, 0, reinterpret_cast<sockaddr*>(&destination),
                   destination_size) < 0)
            return fail("sendto");
    }
    close(fd);
    return 0;
}

std::vector<unsigned char> udp_frame(std::size_t length, uint16_t src_port, uint16_t dst_port) {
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
    const uint16_t sport = htons(src_port);
    const uint16_t dport = htons(dst_port);
    std::memcpy(&frame[34], &sport, 2);
    std::memcpy(&frame[36], &dport, 2);
    const uint16_t udp_length = htons(static_cast<uint16_t>(frame.size() - 34));
    std::memcpy(&frame[38], &udp_length, 2);
    return frame;
}

// A packet socket that sends out of the named interface, or -1.
int packet_socket(const char* name, sockaddr_ll& address) {
    const unsigned index = if_nametoindex(name);
    if (index == 0) {
        perror("if_nametoindex");
        return -1;
    }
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

// IPv6 extension headers by name, each with its next-header byte left for the
// caller: hop-by-hop and destination options of 8 bytes, a routing header of
// 24, an authentication header of 16 and fragment headers.
bool extension(const std::string& name, unsigned char& type, std::vector<unsigned char>& bytes) {
    if (name == "hop" || name == "dest") {
        type = name == "hop" ? 0 : 60;
        bytes.assign(8, 0);
        bytes[2] = 1, bytes[3] = 4;  // a PadN option over the rest
    } else if (name == "route") {
        type = 43;
        bytes.assign(24, 0);
        bytes[1] = 2;  // (2 + 1) * 8 bytes
        bytes[2] = 0;  // type 0, segments left 0
    } else if (name == "ah") {
        type = 51;
        bytes.assign(16, 0);
        bytes[1] = 2;  // (2 + 2) * 4 bytes
    } else if (name == "frag" || name == "frag185") {
        type = 44;
        bytes.assign(8, 0);
        const unsigned field = (name == "frag" ? 0u : 185u) << 3 | 1u;  // more fragments
        bytes[2] = static_cast<unsigned char>(field >> 8);
        bytes[3] = static_cast<unsigned char>(field & 0xff);
        bytes[7] = 0x2a;  // identification
    } else {
        return false;
    }
    return true;
}

int inject6(int argc, char** argv) {
    if (argc < 6)
        return 2;
    std::vector<unsigned char> frame(14 + 40, 0);
    const unsigned char destination_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
    const unsigned char source_mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(frame.data(), destination_mac, 6);
    std::memcpy(frame.data() + 6, source_mac, 6);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    frame[14] = 0x60;
    frame[21] = 64;                      // hop limit
    frame[22] = 0xfe, frame[23] = 0x80;  // fe80::1
    frame[37] = 0x01;
    frame[38] = 0xff, frame[39] = 0x02;  // ff02::1
    frame[53] = 0x01;
    std::size_t next_at = 20;
    const std::string chain = argv[5];
    for (std::size_t start = 0; chain != "-" && start <= chain.size();) {
        const std::size_t comma = chain.find(',', start);
        unsigned char type = 0;
        std::vector<unsigned char> bytes;
        if (!extension(chain.substr(start, comma - start), type, bytes))
            return 2;
        frame[next_at] = type;
        next_at = frame.size();
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    frame[next_at] = 17;  // UDP
    const uint16_t ports[2] = {htons(static_cast<uint16_t>(atoi(argv[3]))),
                               htons(static_cast<uint16_t>(atoi(argv[4])))};
    const std::size_t udp_at = frame.size();
    frame.resize(udp_at + 8 + 15);
    std::memcpy(&frame[udp_at], ports, 4);
    const uint16_t udp_length = htons(8 + 15);
    std::memcpy(&frame[udp_at + 4], &udp_length, 2);
    std::memcpy(&frame[udp_at + 8], "idlewarden-test", 15);
    const uint16_t payload = htons(static_cast<uint16_t>(frame.size() - 54));
    std::memcpy(&frame[18], &payload, 2);
    sockaddr_ll address;
    const int fd = packet_socket(argv[2], address);
    if (fd < 0)
        return 1;
    if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address) < 0)
        return fail("sendto");
    close(fd);
    return 0;
}

volatile sig_atomic_t close_client = 0;

int hold_tcp(int argc, char** argv) {
    if (argc < 5)
        return 2;
    sockaddr_storage address;
    socklen_t size = 0;
    if (!loopback_address(argv[2], static_cast<uint16_t>(atoi(argv[3])), address, size)) {
        fprintf(stderr, "iw_tool: only loopback addresses\n");
        return 2;
    }
    const int listener = socket(address.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 1) != 0)
        return fail("listen");
    const int client = socket(address.ss_family, SOCK_STREAM, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), size) != 0)
        return fail("connect");
    const int server = accept(listener, nullptr, nullptr);
    if (server < 0)
        return fail("accept");
    sockaddr_storage local;
    socklen_t local_size = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_size);
    const uint16_t port = local.ss_family == AF_INET
                              ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    struct sigaction action {};
    action.sa_handler = [](int) { close_client = 1; };
    sigaction(SIGUSR1, &action, nullptr);
    const std::string ready = argv[4];
    FILE* out = fopen((ready + ".new").c_str(), "w");
    if (out == nullptr)
        return fail("fopen");
    fprintf(out, "%u\n", port);
    fclose(out);
    rename((ready + ".new").c_str(), ready.c_str());
    const int every = argc > 5 ? atoi(argv[5]) : 0;
    for (;;) {
        if (every > 0 && !close_client) {
            const timespec pause_time{every, 0};
            nanosleep(&pause_time, nullptr);
            char byte = 'x';
            if (!close_client && (write(client, &byte, 1) != 1 || read(server, &byte, 1) != 1))
                return fail("send");
        } else {
            pause();
        }
        if (close_client) {
            close(client);
            close_client = 0;
        }
    }
}

double now_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// IPv6 fe80::1 -> ff02::1, a hop-by-hop header and two destination options
// headers of padding, then an ICMPv6 echo request. The in-kernel filter walks
// two extension headers, so these frames still reach the daemon's socket.
std::vector<unsigned char> ipv6_options_frame() {
    std::vector<unsigned char> frame(14 + 40 + 3 * 8 + 8, 0);
    const unsigned char macs[12] = {0x33, 0x33, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 1};
    std::memcpy(frame.data(), macs, 12);
    frame[12] = 0x86;
    frame[13] = 0xdd;
    frame[14] = 0x60;
    frame[19] = 3 * 8 + 8;  // payload length
    frame[20] = 0;          // next header: hop-by-hop options
    frame[21] = 1;          // hop limit
    frame[22] = 0xfe;
    frame[23] = 0x80;
    frame[37] = 1;
    frame[38] = 0xff;
    frame[39] = 0x02;
    frame[53] = 1;
    for (std::size_t at = 54; at < 54 + 3 * 8; at += 8) {
        frame[at] = at + 8 < 54 + 3 * 8 ? 60 : 58;  // destination options, then ICMPv6
        frame[at + 1] = 0;                          // 8 bytes in all
        frame[at + 2] = 1;                          // PadN over the remaining four
        frame[at + 3] = 4;
    }
    frame[54 + 3 * 8] = 128;  // echo request
    return frame;
}

// Sends `frame` out of the socket as fast as it can (or `rate` frames a second)
// for `seconds`; with `important_port` at 0 or above, one frame from port 777 to
// it `important_at` seconds in. Returns how many frames went out, or -1.
long send_for(int fd, sockaddr_ll& address, const std::vector<unsigned char>& frame, double seconds,
              int important_port, double important_at, double rate = 0) {
    constexpr unsigned batch = 64;
    iovec parts[batch];
    mmsghdr messages[batch] = {};
    for (unsigned i = 0; i < batch; ++i) {
        parts[i] = {const_cast<unsigned char*>(frame.data()), frame.size()};
        messages[i].msg_hdr.msg_name = &address;
        messages[i].msg_hdr.msg_namelen = sizeof address;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const double start = now_seconds();
    long sent = 0;
    bool important_sent = important_port < 0;
    for (double now = start; now - start < seconds; now = now_seconds()) {
        if (rate > 0) {
            // Paced: one frame each time the schedule says so.
            if (static_cast<double>(sent) < (now - start) * rate) {
                if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) < 0) {
                    perror("sendto");
                    return -1;
                }
                ++sent;
            } else {
                usleep(static_cast<useconds_t>(1e6 / rate / 4));
            }
            continue;
        }
        if (!important_sent && now - start >= important_at) {
            const std::vector<unsigned char> important =
                udp_frame(60, 777, static_cast<uint16_t>(important_port));
            if (sendto(fd, important.data(), important.size(), 0,
                       reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
                perror("sendto");
                return -1;
            }
            important_sent = true;
        }
        const int result = sendmmsg(fd, messages, batch, 0);
        if (result < 0 && errno != ENOBUFS && errno != EAGAIN) {
            perror("sendmmsg");
            return -1;
        }
        if (result > 0)
            sent += result;
    }
    return sent;
}

int flood(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const double seconds = atof(argv[3]);
    if (!(seconds > 0 && seconds <= 60))
        return 2;
    const int important_port = argc > 4 ? atoi(argv[4]) : -1;
    const double important_at = argc > 5 ? atof(argv[5]) : seconds / 2;
    sockaddr_ll address;
    const int fd = packet_socket(argv[2], address);
    if (fd < 0)
        return 1;
    const long sent =
        send_for(fd, address, udp_frame(60, 5000, 6000), seconds, important_port, important_at);
    close(fd);
    if (sent < 0)
        return 1;
    printf("%ld\n", sent);
    return 0;
}

int stream(int argc, char** argv) {
    if (argc < 5)
        return 2;
    const double seconds = atof(argv[3]);
    if (!(seconds > 0 && seconds <= 60))
        return 2;
    const std::string kind = argv[4];
    std::vector<unsigned char> frame;
    if (kind.rfind("to:", 0) == 0)
        frame = udp_frame(60, 777, static_cast<uint16_t>(atoi(kind.c_str() + 3)));
    else if (kind == "ipv6-options")
        frame = ipv6_options_frame();
    else
        return 2;
    sockaddr_ll address;
    const int fd = packet_socket(argv[2], address);
    if (fd < 0)
        return 1;
    const double rate = argc > 5 ? atof(argv[5]) : 0;
    const long sent = send_for(fd, address, frame, seconds, -1, 0, rate);
    close(fd);
    if (sent < 0)
        return 1;
    printf("%ld\n", sent);
    return 0;
}

int term_on_create(int argc, char** argv) {
    if (argc < 6) {
        return 2;
    }
    const std::string dir = argv[2], name = argv[3], path = dir + "/" + name;
    const int runs = atoi(argv[4]);
    int left = 0;
    std::map<std::string, int> endings;
    for (int run = 0; run < runs; ++run) {
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
            perror("inotify");
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            execvp(argv[5], argv + 5);
            _exit(127);
        }
        alignas(inotify_event) char buffer[4096];
        bool signalled = false;
        while (!signalled) {
            const ssize_t got = read(watch, buffer, sizeof buffer);
            if (got <= 0) {
                perror("inotify read");
                return 1;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) {
                    kill(child, SIGTERM);
                    signalled = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        close(watch);
        int status = 0;
        waitpid(child, &status, 0);
        const std::string ending = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                     : "signal " + std::to_string(WTERMSIG(status));
        ++endings[ending];
        if (unlink(path.c_str()) == 0) {
            ++left;
        }
    }
    printf("left %d\n", left);
    for (const auto& [ending, count] : endings) {
        printf("%s: %d\n", ending.c_str(), count);
    }
    return 0;
}

int utmp_login(int argc, char** argv) {
    if (argc < 6)
        return 2;
    struct utmp record;
    std::memset(&record, 0, sizeof record);
    record.ut_type = USER_PROCESS;
    record.ut_pid = static_cast<pid_t>(atoi(argv[5]));
    std::strncpy(record.ut_line, argv[3], sizeof record.ut_line);
    std::strncpy(record.ut_user, argv[4], sizeof record.ut_user);
    record.ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
    FILE* file = fopen(argv[2], "ab");
    if (file == nullptr) {
        perror(argv[2]);
        return 1;
    }
    const bool written = fwrite(&record, sizeof record, 1, file) == 1;
    if (fclose(file) != 0 || !written) {
        perror(argv[2]);
        return 1;
    }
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
    if (command == "flood")
        status = flood(argc, argv);
    if (command == "inject6")
        status = inject6(argc, argv);
    if (command == "hold-tcp")
        status = hold_tcp(argc, argv);
    if (command == "stream")
        status = stream(argc, argv);
    if (command == "term-on-create")
        status = term_on_create(argc, argv);
    if (command == "utmp-login")
        status = utmp_login(argc, argv);
    if (status == 2)
        fprintf(stderr,
                "usage: iw_tool "
                "udp|inject|flood|inject6|hold-tcp|stream|term-on-create|utmp-login ...\n");
    return status;
}
