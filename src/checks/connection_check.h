// The open-connection check: established TCP connections whose local or remote
// port is listed, as the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) report them. A session left at a prompt or an idle SSHFS mount
// sends no frame for minutes but keeps its connection open.
#pragma once

#include <netinet/tcp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_input.h"
#include "base/warnings.h"
#include "checks/check.h"
#include "traffic/traffic_filter.h"

// An established TCP connection, seen from this machine.
struct OpenConnection {
    IpAddress peer;           // the remote end's address
    uint16_t peer_port = 0;   // the remote end's port
    uint16_t local_port = 0;  // this machine's port
    // Milliseconds since data was last sent or received on it, as far as the
    // kernel told (keep-alive probes carry no data); -1 when it did not.
    int64_t silent_ms = -1;
};

// The network namespace's TCP counters that move whenever a connection may
// have become established (see needs_walk).
struct TcpOpenCounters {
    uint64_t active_opens = 0;   // connect() calls that sent a SYN
    uint64_t passive_opens = 0;  // connections accepted from a listener
    uint64_t established = 0;    // connections now established or in CLOSE_WAIT
    bool operator==(const TcpOpenCounters&) const = default;
};

// What a walk of the kernel's socket table depended on and what it found, so
// that a round in which nothing could have changed does without one.
struct LastWalk {
    bool done = false;            // a walk answered, with the counters read before it
    TcpOpenCounters counters;     // as read right before the walk
    timespec when{};              // on the daemon's clock
    bool saw_listed = false;      // it listed a socket with a listed port, in any state
    std::vector<uint16_t> ports;  // the ports asked for
    int64_t silence_limit_ms = -1;
};

// A walk is due at least this often, whatever the counters say.
inline constexpr double connection_walk_max_seconds = 60.0;

// What the check keeps between rounds.
struct ConnectionCheckState {
    OpenConnection last_open_connection;  // the connection that last reset the timer
    WarnOnce failure;                     // the last query failed, and said so
    uint32_t next_sequence = 1;           // of the next dump request
    bool kernel_filter_refused = false;   // the kernel took no port filter: filter here
    bool combined_refused = false;        // it took no TCPDIAG_GETSOCK request: a dump a family
    // The connections logged as too silent to count, while they stay so.
    std::set<std::string> silent_logged;
    LastWalk last_walk;
    KeptFile net_snmp;  // the counters of new connections, read every round
};

// One netlink socket of the NETLINK_SOCK_DIAG family, or a test's stand-in.
class SockDiagChannel {
  public:
    virtual ~SockDiagChannel() = default;
    // Sends one request; false, with errno set, on failure.
    virtual bool send(const void* data, std::size_t size) = 0;
    // Receives one datagram from the kernel into `buffer`: its length, or -1
    // with errno set. A datagram longer than `size` is a failure (EMSGSIZE).
    virtual ssize_t receive(void* buffer, std::size_t size) = 0;
};

// Opens the channel for one query; null, with errno set, when it cannot. The
// default opens a real netlink socket, whose receive waits (through the
// daemon's one wait) at most sock_diag_receive_seconds for each datagram, EAGAIN
// when that runs out, and ends early with EINTR when a signal is pending.
using SockDiagOpener = std::unique_ptr<SockDiagChannel> (*)();
inline constexpr double sock_diag_receive_seconds = 1.0;
extern SockDiagOpener sock_diag_opener;
std::unique_ptr<SockDiagChannel> open_netlink_sock_diag();

// The socket states the dump asks for: established connections, and those on
// their way up (SYN_SENT, and SYN_RECV, which brings the request sockets of a
// listener with it). Only an established one counts; the others make the next
// round walk again.
inline constexpr uint32_t sock_diag_states =
    (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV);

// The dump request for the TCP sockets of `family` (AF_INET or AF_INET6) in
// sock_diag_states: a nlmsghdr and an inet_diag_req_v2. With `tcp_info` the kernel
// adds each socket's TCP information (INET_DIAG_INFO); with a non-empty
// `filter` (see port_filter_bytecode) it lists only the sockets it accepts.
std::vector<unsigned char> build_sock_diag_request(uint8_t family, uint32_t sequence,
                                                   bool tcp_info = false,
                                                   const std::vector<unsigned char>& filter = {});

// The older dump request (TCPDIAG_GETSOCK and an inet_diag_req), which the
// kernel answers with the TCP sockets of both families in one walk of its
// table, with the same states, TCP information and filter as
// build_sock_diag_request.
std::vector<unsigned char> build_combined_request(uint32_t sequence, bool tcp_info = false,
                                                  const std::vector<unsigned char>& filter = {});

// The ports as ranges of consecutive numbers, lowest first.
struct PortRange {
    uint16_t low = 0;
    uint16_t high = 0;
    bool operator==(const PortRange&) const = default;
};
std::vector<PortRange> port_ranges(const std::vector<uint16_t>& ports);

// A program of inet_diag_bc_op for INET_DIAG_REQ_BYTECODE that accepts a
// socket whose local or remote port lies in one of `ranges`; empty for no
// ranges, or for more than the attribute can hold.
std::vector<unsigned char> port_filter_bytecode(const std::vector<PortRange>& ranges);

// What the dump has shown so far. A connection whose local port is listed (a
// client of a service here) wins over one whose remote port is listed (a
// connection from here to a listed port elsewhere, or the client end of a
// loopback connection); within each kind the first one found.
struct ConnectionSearch {
    bool found_local = false;
    bool found_remote = false;
    OpenConnection local;
    OpenConnection remote;
    // Connections that have carried no data for longer than
    // `silence_limit_ms` (when it is not negative) do not count: they land here.
    int64_t silence_limit_ms = -1;
    std::vector<OpenConnection> silent;
    // The kernel listed a socket with a listed port, in whatever state.
    bool saw_listed = false;
    // Every established socket the kernel listed, when set (for tests).
    std::vector<OpenConnection>* listed = nullptr;
    bool found() const { return found_local || found_remote; }
    const OpenConnection& best() const { return found_local ? local : remote; }
};

enum class DumpStatus { more, done, failed };

// Reads one reply datagram of the dump with `sequence`: judges every socket it
// lists into `search`. `done` after NLMSG_DONE; `failed`, with `error` set to
// an errno value, after NLMSG_ERROR, after an NLMSG_DONE that carries an error
// (a dump cut short) or on a malformed message; `more` when the
// dump goes on in a further datagram. Messages of another sequence are skipped.
DumpStatus parse_sock_diag_reply(const unsigned char* data, std::size_t size, uint32_t sequence,
                                 ConnectionSearch& search, int& error);

// Asks the kernel for the IPv4 and IPv6 sockets (not at all while no port is
// listed): in one dump, or, once the kernel refused that (EINVAL, EOPNOTSUPP,
// ENOENT), the IPv4 and then the IPv6 ones. True when they answered (a kernel
// without IPv6 counts as answering with none); false, with `error` set,
// otherwise.
bool find_open_connection(ConnectionSearch& search, int& error);

// Parses the text of /proc/net/snmp: ActiveOpens, PassiveOpens and CurrEstab
// from its "Tcp:" header and value lines; nothing when either line or a
// counter is missing or not a number.
std::optional<TcpOpenCounters> parse_tcp_counters(std::string_view text);

// Reads system_paths.net_snmp; nothing when it cannot be read or parsed.
std::optional<TcpOpenCounters> read_tcp_counters();

// Whether a round with `counters` (as read now, before any walk) must walk the
// kernel's socket table, given the check's state.last_walk: unless the last
// walk answered, found no socket with a listed port in any state, asked with
// the same ports and silence limit, is less than connection_walk_max_seconds
// old at `now`, and the counters are the same as right before it.
bool needs_walk(const std::optional<TcpOpenCounters>& counters, int64_t silence_limit_ms,
                const timespec& now);

// The open-connection check. Its round runs find_open_connection, when
// needs_walk says so: otherwise the round finds nothing, a success. A
// connection found makes it busy and is kept in state.last_open_connection,
// also when it came from the IPv4 dump and the IPv6 one then failed. A
// failure is reported once, as a warning, until a query succeeds again. A
// signal that cuts the question short (EINTR) is no failure: run again, the
// round asks anew. With a CONNECTION_IDLE_LIMIT, a listed connection silent
// for longer is logged once ("Open connection (...) silent for N min, not
// counted") while it stays so.
class ConnectionCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_OPEN_CONNECTION; }
    const char* label() const override { return "open_connection"; }
    const char* name() const override { return "connection"; }
    SampledCheck switch_key() const override;
    bool enabled() const override;
    std::string watching() const override { return "open-connection check"; }
    std::string reason_text() const override;
    nlohmann::json reset_details() const override;
    Verdict round() override;
    // Nothing found or failed yet, and the real netlink socket.
    void reset() override;

    ConnectionCheckState state;
};

// "open connection (src ip A, src port X, dst port Y)": A and X the peer's
// address and port, Y the local port; with a known silence ", silent N s"
// before the parenthesis closes.
std::string open_connection_text(const OpenConnection& connection);

// The registry's ConnectionCheck, which keeps its state.
ConnectionCheck& the_connection_check();
