#include "checks/connection_check.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/warnings.h"
#include "idle_timer.h"
#include "traffic/traffic_filter.h"

namespace {

class NetlinkSockDiag : public SockDiagChannel {
  public:
    explicit NetlinkSockDiag(int fd) : fd(fd) {}
    ~NetlinkSockDiag() override { close(fd); }

    bool send(const void* data, std::size_t size) override {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t n =
            ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (n >= 0 && static_cast<std::size_t>(n) != size) {
            errno = EMSGSIZE;
        }
        return n >= 0 && static_cast<std::size_t>(n) == size;
    }

    ssize_t receive(void* buffer, std::size_t size) override {
        // Another process may send to this socket too; a stream of such
        // datagrams must not keep the check from ending.
        for (int foreign = 0; foreign < max_foreign_datagrams; ++foreign) {
            // The kernel answers at once; the limit only keeps a lost answer
            // from holding the main loop. A pending signal ends the wait.
            switch (wait_until(fd, time_after(get_time(), sock_diag_receive_seconds))) {
                case WaitResult::timeout:
                    errno = EAGAIN;
                    return -1;
                case WaitResult::signal:
                    if (signal_pending()) {
                        errno = EINTR;
                        return -1;
                    }
                    continue;  // another handler's signal: the answer still comes
                case WaitResult::input:
                    break;
            }
            sockaddr_nl from{};
            socklen_t from_size = sizeof from;
            // MSG_TRUNC: the length of the whole datagram, to tell a cut one.
            const ssize_t n = ::recvfrom(fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n < 0) {
                return -1;
            }
            if (from_size < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
                continue;  // only the kernel answers this query
            }
            if (static_cast<std::size_t>(n) > size) {
                errno = EMSGSIZE;
                return -1;
            }
            return n;
        }
        errno = EPROTO;
        return -1;
    }

  private:
    static constexpr int max_foreign_datagrams = 64;
    int fd;
};

// The kernel sends a negated errno value, never below -4095; anything else
// (INT_MIN would not even negate) is no errno value.
int errno_from_kernel(int value) {
    return value < 0 && value >= -4095 ? -value : EPROTO;
}

// One inet_diag_msg of the dump.
void judge_socket(const inet_diag_msg& socket, ConnectionSearch& search) {
    if (socket.idiag_state != TCP_ESTABLISHED ||
        (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6)) {
        return;
    }
    OpenConnection connection;
    connection.local_port = ntohs(socket.id.idiag_sport);
    connection.peer_port = ntohs(socket.id.idiag_dport);
    connection.peer.is_ipv6 = socket.idiag_family == AF_INET6;
    std::memcpy(connection.peer.bytes, socket.id.idiag_dst, connection.peer.is_ipv6 ? 16 : 4);
    if (!search.found_local && is_listed(connection.local_port)) {
        search.found_local = true;
        search.local = connection;
    } else if (!search.found_remote && is_listed(connection.peer_port)) {
        search.found_remote = true;
        search.remote = connection;
    }
}

// One dump: the request for `family`, then datagrams until its end.
bool dump_family(SockDiagChannel& channel, uint8_t family, ConnectionSearch& search, int& error) {
    const uint32_t sequence = connection_check.next_sequence++;
    const std::vector<unsigned char> request = build_sock_diag_request(family, sequence);
    if (!channel.send(request.data(), request.size())) {
        error = errno;
        return false;
    }
    // The kernel fills a dump datagram up to about 32 KiB.
    static unsigned char buffer[65536];
    // A dump of every socket on a busy server takes many datagrams; each
    // receive waits at most the channel's timeout.
    for (int datagrams = 0; datagrams < 100000; ++datagrams) {
        const ssize_t n = channel.receive(buffer, sizeof buffer);
        if (n < 0) {
            error = errno;
            return false;
        }
        switch (
            parse_sock_diag_reply(buffer, static_cast<std::size_t>(n), sequence, search, error)) {
            case DumpStatus::done:
                return true;
            case DumpStatus::failed:
                return false;
            case DumpStatus::more:
                break;
        }
    }
    error = EOVERFLOW;
    return false;
}

}  // namespace

std::unique_ptr<SockDiagChannel> open_netlink_sock_diag() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<NetlinkSockDiag>(fd);
}

SockDiagOpener sock_diag_opener = open_netlink_sock_diag;
ConnectionCheckState connection_check;

void reset_connection_check() {
    connection_check = ConnectionCheckState{};
    sock_diag_opener = open_netlink_sock_diag;
}

std::vector<unsigned char> build_sock_diag_request(uint8_t family, uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_ESTABLISHED;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&message);
    return std::vector<unsigned char>(bytes, bytes + sizeof message);
}

// 4c 00 00 00 14 00 02 00 01 00 00 00 00 00 00 00 | 0a 01 00 00 | 00 16 c8 1e ... (nlmsghdr of
// type SOCK_DIAG_BY_FAMILY, NLM_F_MULTI; inet_diag_msg: AF_INET6, ESTABLISHED, ports 22, 51230)
DumpStatus parse_sock_diag_reply(const unsigned char* data, std::size_t size, uint32_t sequence,
                                 ConnectionSearch& search, int& error) {
    std::size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) {
            error = EBADMSG;
            return DumpStatus::failed;
        }
        const unsigned char* payload = data + at + NLMSG_HDRLEN;
        const std::size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
        at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size - at);
        if (header.nlmsg_seq != sequence) {
            continue;  // left from an earlier query
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            // A dump that the kernel could not finish ends here too, with the
            // negated errno value in place of 0: some sockets were never listed.
            int status = 0;
            if (payload_size >= sizeof status) {
                std::memcpy(&status, payload, sizeof status);
            }
            if (status != 0) {
                error = errno_from_kernel(status);
                return DumpStatus::failed;
            }
            return DumpStatus::done;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr failure{};
            if (payload_size < sizeof failure) {
                error = EBADMSG;
                return DumpStatus::failed;
            }
            std::memcpy(&failure, payload, sizeof failure);
            error = errno_from_kernel(failure.error);
            return DumpStatus::failed;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
            continue;
        }
        if (payload_size < sizeof(inet_diag_msg)) {
            error = EBADMSG;
            return DumpStatus::failed;
        }
        inet_diag_msg socket;
        std::memcpy(&socket, payload, sizeof socket);
        judge_socket(socket, search);
    }
    if (at != size) {
        error = EBADMSG;
        return DumpStatus::failed;
    }
    return DumpStatus::more;
}

bool find_open_connection(ConnectionSearch& search, int& error) {
    if (ports.empty()) {
        return true;  // no connection could count: the kernel need not be asked
    }
    const std::unique_ptr<SockDiagChannel> channel = sock_diag_opener();
    if (!channel) {
        error = errno;
        return false;
    }
    if (!dump_family(*channel, AF_INET, search, error)) {
        return false;
    }
    if (search.found_local) {
        return true;
    }
    // Without IPv6 in the kernel there is no handler for its sockets.
    if (!dump_family(*channel, AF_INET6, search, error)) {
        return error == ENOENT;
    }
    return true;
}

std::string open_connection_text(const OpenConnection& connection) {
    return "open connection (src ip " + ip_address_to_string(connection.peer) + ", src port " +
           std::to_string(connection.peer_port) + ", dst port " +
           std::to_string(connection.local_port) + ")";
}

bool do_connection_check(timespec& idle_since) {
    ConnectionSearch search;
    int error = 0;
    if (!find_open_connection(search, error)) {
        if (error == EINTR) {
            return false;  // a signal cut the question short: it is asked anew
        }
        connection_check.failure.warn(std::string("Cannot list open TCP connections: ") +
                                      strerror(error));
    } else {
        connection_check.failure.recovered();
    }
    // What the IPv4 dump found before the IPv6 one failed was seen all the same.
    if (search.found()) {
        connection_check.last_open_connection = search.best();
        reset_idle_timer(idle_since, REASON_OPEN_CONNECTION);
    }
    return true;
}
