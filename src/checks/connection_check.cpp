#include "checks/connection_check.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "checks/check_reports.h"
#include "traffic/traffic_filter.h"

namespace {

ConnectionCheckState& kept() {
    return the_connection_check().state;
}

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

// The time since data last went either way, from the socket's TCP information
// among the attributes after its inet_diag_msg; -1 when there is none. A
// kernel older or newer than these headers sends a shorter or longer
// tcp_info: only what it holds is read.
int64_t silence_of(const unsigned char* attributes, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, attributes + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > size - at) {
            return -1;
        }
        if (attribute.rta_type == INET_DIAG_INFO) {
            tcp_info info{};
            const std::size_t have = attribute.rta_len - RTA_LENGTH(0);
            const std::size_t needed =
                offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
            if (have < needed) {
                return -1;
            }
            std::memcpy(&info, attributes + at + RTA_LENGTH(0), std::min(have, sizeof info));
            return std::min(info.tcpi_last_data_sent, info.tcpi_last_data_recv);
        }
        at += std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), size - at);
    }
    return -1;
}

// One inet_diag_msg of the dump, with the attributes that follow it.
void judge_socket(const inet_diag_msg& socket, const unsigned char* attributes,
                  std::size_t attributes_size, ConnectionSearch& search) {
    if (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6) {
        return;
    }
    OpenConnection connection;
    connection.local_port = ntohs(socket.id.idiag_sport);
    connection.peer_port = ntohs(socket.id.idiag_dport);
    if (is_listed(connection.local_port) || is_listed(connection.peer_port)) {
        search.saw_listed = true;
    }
    // A connection on its way up counts once it is established.
    if (socket.idiag_state != TCP_ESTABLISHED) {
        return;
    }
    connection.peer.is_ipv6 = socket.idiag_family == AF_INET6;
    std::memcpy(connection.peer.bytes, socket.id.idiag_dst, connection.peer.is_ipv6 ? 16 : 4);
    if (search.silence_limit_ms >= 0) {
        connection.silent_ms = silence_of(attributes, attributes_size);
    }
    if (search.listed != nullptr) {
        search.listed->push_back(connection);
    }
    const bool listed = is_listed(connection.local_port) || is_listed(connection.peer_port);
    if (listed && search.silence_limit_ms >= 0 && connection.silent_ms > search.silence_limit_ms) {
        search.silent.push_back(connection);
        return;
    }
    if (!search.found_local && is_listed(connection.local_port)) {
        search.found_local = true;
        search.local = connection;
    } else if (!search.found_remote && is_listed(connection.peer_port)) {
        search.found_remote = true;
        search.remote = connection;
    }
}

// One dump: the request for `family` (AF_UNSPEC: both in one, see
// build_combined_request), then datagrams until its end.
bool dump_family(SockDiagChannel& channel, uint8_t family, ConnectionSearch& search, int& error,
                 const std::vector<unsigned char>& filter) {
    const uint32_t sequence = kept().next_sequence++;
    const bool tcp_info = search.silence_limit_ms >= 0;
    const std::vector<unsigned char> request =
        family == AF_UNSPEC ? build_combined_request(sequence, tcp_info, filter)
                            : build_sock_diag_request(family, sequence, tcp_info, filter);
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
void ConnectionCheck::reset() {
    state = ConnectionCheckState{};
    sock_diag_opener = open_netlink_sock_diag;
}

SampledCheck ConnectionCheck::switch_key() const {
    return {.enabled = &Settings::connection_check_enabled,
            .key = "CONNECTION_CHECKING",
            .key_place = KeyPlace::after_ipv6_traffic,
            .usage =
                "an open TCP connection on a listed port keeps the\n"
                "machine awake, even when it carries no traffic"};
}

bool ConnectionCheck::enabled() const {
    return settings().connection_check_enabled;
}

std::string ConnectionCheck::reason_text() const {
    return open_connection_text(state.last_open_connection);
}

nlohmann::json ConnectionCheck::reset_details() const {
    const OpenConnection& c = state.last_open_connection;
    nlohmann::json out = {{"peer", ip_address_to_string(c.peer)},
                          {"peer_port", c.peer_port},
                          {"local_port", c.local_port}};
    if (c.silent_ms >= 0) {
        out["silent_seconds"] = c.silent_ms / 1000;
    }
    return out;
}

namespace {

// A dump request of `type`: the header, `body` and the port filter, if any, as
// its INET_DIAG_REQ_BYTECODE attribute.
template <typename Body>
std::vector<unsigned char> dump_request(uint16_t type, uint32_t sequence, const Body& body,
                                        const std::vector<unsigned char>& filter) {
    nlmsghdr header{};
    const std::size_t attribute = filter.empty() ? 0 : RTA_SPACE(filter.size());
    const std::size_t size = NLMSG_LENGTH(sizeof body) + attribute;
    header.nlmsg_len = static_cast<uint32_t>(size);
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;
    std::vector<unsigned char> request(size, 0);
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &body, sizeof body);
    if (!filter.empty()) {
        const std::size_t at = NLMSG_LENGTH(sizeof body);
        const rtattr attribute_header{static_cast<unsigned short>(RTA_LENGTH(filter.size())),
                                      INET_DIAG_REQ_BYTECODE};
        std::memcpy(request.data() + at, &attribute_header, sizeof attribute_header);
        std::memcpy(request.data() + at + RTA_LENGTH(0), filter.data(), filter.size());
    }
    return request;
}

}  // namespace

std::vector<unsigned char> build_sock_diag_request(uint8_t family, uint32_t sequence, bool tcp_info,
                                                   const std::vector<unsigned char>& filter) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_TCP;
    body.idiag_states = sock_diag_states;
    if (tcp_info) {
        body.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    }
    return dump_request(SOCK_DIAG_BY_FAMILY, sequence, body, filter);
}

std::vector<unsigned char> build_combined_request(uint32_t sequence, bool tcp_info,
                                                  const std::vector<unsigned char>& filter) {
    inet_diag_req body{};
    body.idiag_family = AF_UNSPEC;
    body.idiag_states = sock_diag_states;
    if (tcp_info) {
        body.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    }
    return dump_request(TCPDIAG_GETSOCK, sequence, body, filter);
}

std::vector<PortRange> port_ranges(const std::vector<uint16_t>& ports) {
    std::vector<uint16_t> sorted = ports;
    std::sort(sorted.begin(), sorted.end());
    std::vector<PortRange> ranges;
    for (const uint16_t port : sorted) {
        if (!ranges.empty() && port <= ranges.back().high + 1) {
            ranges.back().high = std::max(ranges.back().high, port);
        } else {
            ranges.push_back({port, port});
        }
    }
    return ranges;
}

// The program is a chain of blocks, one for each range and end of the
// connection: "port >= low" and "port <= high", then, but in the last block,
// a jump to the end, where the socket is accepted. A failed comparison jumps
// to the next block; in the last block to four bytes past the end, where the
// socket is passed over. Every jump on success goes to the next operation,
// as the kernel's check of the program demands.
std::vector<unsigned char> port_filter_bytecode(const std::vector<PortRange>& ranges) {
    constexpr int comparison = 2 * sizeof(inet_diag_bc_op);  // the operation and its port
    constexpr int block = 2 * comparison + sizeof(inet_diag_bc_op);
    const std::size_t blocks = ranges.size() * 2;
    const std::size_t size = blocks * block - sizeof(inet_diag_bc_op);
    // The attribute's length must fit its 16-bit field.
    if (ranges.empty() || RTA_LENGTH(size) > 0xffff) {
        return {};
    }
    std::vector<inet_diag_bc_op> program;
    const int total = static_cast<int>(size);
    for (std::size_t i = 0; i < blocks; ++i) {
        const PortRange& range = ranges[i / 2];
        const bool source = i % 2 == 0;  // the local port, then the remote one
        const int start = static_cast<int>(i) * block;
        const bool last = i + 1 == blocks;
        const int next = last ? total + 4 : start + block;
        const auto compare = [&](unsigned char code, uint16_t port, int at) {
            program.push_back({code, comparison, static_cast<unsigned short>(next - at)});
            program.push_back({0, 0, port});
        };
        compare(source ? INET_DIAG_BC_S_GE : INET_DIAG_BC_D_GE, range.low, start);
        compare(source ? INET_DIAG_BC_S_LE : INET_DIAG_BC_D_LE, range.high, start + comparison);
        if (!last) {
            const int at = start + 2 * comparison;
            program.push_back({INET_DIAG_BC_JMP, sizeof(inet_diag_bc_op),
                               static_cast<unsigned short>(total - at)});
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(program.data());
    return std::vector<unsigned char>(bytes, bytes + program.size() * sizeof(inet_diag_bc_op));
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
        // The kernel answers each request with messages of the request's type.
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY && header.nlmsg_type != TCPDIAG_GETSOCK) {
            continue;
        }
        if (payload_size < sizeof(inet_diag_msg)) {
            error = EBADMSG;
            return DumpStatus::failed;
        }
        inet_diag_msg socket;
        std::memcpy(&socket, payload, sizeof socket);
        const std::size_t attributes = NLMSG_ALIGN(sizeof socket);
        judge_socket(socket, payload + std::min(attributes, payload_size),
                     payload_size - std::min(attributes, payload_size), search);
    }
    if (at != size) {
        error = EBADMSG;
        return DumpStatus::failed;
    }
    return DumpStatus::more;
}

bool find_open_connection(ConnectionSearch& search, int& error) {
    if (settings().ports.empty()) {
        return true;  // no connection could count: the kernel need not be asked
    }
    const std::unique_ptr<SockDiagChannel> channel = sock_diag_opener();
    if (!channel) {
        error = errno;
        return false;
    }
    // The kernel leaves out the sockets on other ports, so a server with
    // thousands of connections costs no more than one with a few. A kernel
    // that refuses the program gets the plain request from then on; the
    // sockets are judged here either way.
    const std::vector<unsigned char> filter =
        kept().kernel_filter_refused ? std::vector<unsigned char>{}
                                     : port_filter_bytecode(port_ranges(settings().ports));
    // One walk of the kernel's table for both families, where the kernel
    // takes the older request; two otherwise, from then on.
    if (!kept().combined_refused) {
        if (dump_family(*channel, AF_UNSPEC, search, error, filter)) {
            return true;
        }
        if (error != EINVAL && error != EOPNOTSUPP && error != ENOENT) {
            return false;
        }
        kept().combined_refused = true;
    }
    bool answered = dump_family(*channel, AF_INET, search, error, filter);
    if (!answered && error == EINVAL && !filter.empty()) {
        kept().kernel_filter_refused = true;
        return find_open_connection(search, error);
    }
    if (!answered) {
        return false;
    }
    if (search.found_local) {
        return true;
    }
    // Without IPv6 in the kernel there is no handler for its sockets.
    if (!dump_family(*channel, AF_INET6, search, error, filter)) {
        return error == ENOENT;
    }
    return true;
}

namespace {

// "(src ip A, src port X, dst port Y)"
std::string connection_ends(const OpenConnection& connection) {
    return "(src ip " + ip_address_to_string(connection.peer) + ", src port " +
           std::to_string(connection.peer_port) + ", dst port " +
           std::to_string(connection.local_port) + ")";
}

// Logs each newly silent connection once, and forgets those that are no
// longer silent or gone.
void log_silent_connections(const std::vector<OpenConnection>& silent) {
    std::set<std::string> now;
    for (const OpenConnection& connection : silent) {
        const std::string ends = connection_ends(connection);
        if (kept().silent_logged.count(ends) == 0) {
            logfile.write("Open connection " + ends + " silent for " +
                          std::to_string(connection.silent_ms / 60000) + " min, not counted");
        }
        now.insert(ends);
    }
    kept().silent_logged = std::move(now);
}

}  // namespace

std::string open_connection_text(const OpenConnection& connection) {
    std::string text = "open connection " + connection_ends(connection);
    if (connection.silent_ms >= 0) {
        text.insert(text.size() - 1,
                    ", silent " + std::to_string(connection.silent_ms / 1000) + " s");
    }
    return text;
}

// Ip: Forwarding DefaultTTL InReceives ...
// Ip: 2 64 17856 ...
// Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets ...
// Tcp: 1 200 120000 -1 526 490 0 201 ...
// (CurrEstab follows EstabResets.)
std::optional<TcpOpenCounters> parse_tcp_counters(std::string_view text) {
    LineReader lines(text);
    std::string_view header;
    while (lines.next(header) && header.substr(0, 4) != "Tcp:") {
    }
    std::string_view values;
    if (header.substr(0, 4) != "Tcp:" || !lines.next(values) || values.substr(0, 4) != "Tcp:") {
        return std::nullopt;
    }
    WordReader names(header.substr(4));
    WordReader numbers(values.substr(4));
    constexpr std::pair<std::string_view, uint64_t TcpOpenCounters::*> wanted[] = {
        {"ActiveOpens", &TcpOpenCounters::active_opens},
        {"PassiveOpens", &TcpOpenCounters::passive_opens},
        {"CurrEstab", &TcpOpenCounters::established},
    };
    TcpOpenCounters counters;
    unsigned found = 0;  // a bit for each of `wanted`
    for (std::string_view name, number; names.next(name);) {
        if (!numbers.next(number)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < std::size(wanted); ++i) {
            std::string_view digits = number;
            if (name != wanted[i].first) {
                continue;
            }
            if (!scan_unsigned(digits, counters.*wanted[i].second) || !digits.empty()) {
                return std::nullopt;
            }
            found |= 1u << i;
        }
    }
    if (found != (1u << std::size(wanted)) - 1) {
        return std::nullopt;
    }
    return counters;
}

std::optional<TcpOpenCounters> read_tcp_counters() {
    std::string text;
    if (!kept().net_snmp.read(system_paths.net_snmp, text, 64 * 1024).ok()) {
        return std::nullopt;
    }
    return parse_tcp_counters(text);
}

// A socket with a listed port can only appear through a new connection, and
// the kernel counts every new connection in ActiveOpens or PassiveOpens no
// later than it becomes established, while it is already in the table the
// dump walks:
// - connect() puts the socket into the table in SYN_SENT, then sends the SYN
//   and counts ActiveOpens, all under the socket's lock, so the answer cannot
//   make it established before it is counted;
// - a listener's SYN puts a request socket (SYN_RECV) into the table; on the
//   final ACK the kernel makes the connection's socket, counts PassiveOpens,
//   puts that socket into the table in the request's place, in the same
//   bucket at once, and then makes it established.
// So when the counters read right before a walk are unchanged now, any
// connection that became established since was in the table during that
// walk, on its way up, and the walk, which asks for SYN_SENT and SYN_RECV too,
// saw it. Two gaps remain: with SYN cookies there is no request socket, and
// the new socket enters the table a moment after PassiveOpens was counted; a
// socket restored in TCP repair mode (checkpoint and restore) becomes
// established without a SYN. CurrEstab moves in both cases unless another
// connection closed at the same time; the walk at least once a minute covers
// the rest.
bool needs_walk(const std::optional<TcpOpenCounters>& counters, int64_t silence_limit_ms,
                const timespec& now) {
    const LastWalk& last = kept().last_walk;
    const double age = seconds_between(now, last.when);
    return !counters || !last.done || last.saw_listed || !(*counters == last.counters) ||
           !(settings().ports == last.ports) || silence_limit_ms != last.silence_limit_ms ||
           age < 0 || age >= connection_walk_max_seconds;
}

Verdict ConnectionCheck::round() {
    ConnectionSearch search;
    if (settings().connection_idle_limit > 0) {
        search.silence_limit_ms = static_cast<int64_t>(settings().connection_idle_limit) * 60000;
    }
    std::optional<TcpOpenCounters> counters;
    const timespec now = get_time();
    if (!settings().ports.empty()) {
        counters = read_tcp_counters();
        if (!needs_walk(counters, search.silence_limit_ms, now)) {
            return Verdict::idle;  // nothing could have changed since the last walk
        }
    }
    int error = 0;
    const bool answered = find_open_connection(search, error);
    state.last_walk = LastWalk{};
    if (answered && counters) {
        state.last_walk = {
            true, *counters, now, search.saw_listed, settings().ports, search.silence_limit_ms};
    }
    if (!answered) {
        if (error == EINTR) {
            return Verdict::cut_short;  // a signal cut the question short: it is asked anew
        }
        check_failed("connection",
                     std::string("Cannot list open TCP connections: ") + strerror(error));
        state.failure.warn(std::string("Cannot list open TCP connections: ") + strerror(error));
    } else {
        state.failure.recovered();
    }
    log_silent_connections(search.silent);
    // What the IPv4 dump found before the IPv6 one failed was seen all the same.
    if (search.found()) {
        state.last_open_connection = search.best();
        check_culprit("connection", open_connection_text(search.best()));
        return Verdict::busy;
    }
    return Verdict::idle;
}
