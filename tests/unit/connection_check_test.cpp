#include "checks/connection_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "base/signals.h"
#include "fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;
// The sequence number the parser tests pass as their own query's. A message stamped seq - 1
// belongs to another query. With the scripted channel the value does not matter, because receive()
// overwrites it.
constexpr uint32_t seq = 77;

// Builds one netlink message, zero-padded to the 4-byte alignment. length_delta falsifies the
// length in the header without changing the bytes. It is added modulo 2^32, so -8u shortens: a
// 4-byte payload gives 16 + 4 - 8 = 12, less than the header itself.
Bytes message(uint16_t type, uint32_t sequence, const void* payload, std::size_t size,
              uint32_t length_delta = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + size) + length_delta;
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    // The buffer has the aligned size while nlmsg_len keeps the unpadded one: a 1-byte payload
    // gives length 17 in 20 bytes. The padding lets join() put the next message where a reader
    // expects it.
    Bytes bytes(NLMSG_ALIGN(NLMSG_HDRLEN + size), 0);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
}

// One socket of the dump: AF_INET with `peer` as four bytes, AF_INET6 with 16;
// with `tcp_info`, that many bytes of a tcp_info in which data was last sent
// `sent_ms` and last received `received_ms` ago.
Bytes diag(uint8_t family, uint8_t state, uint16_t local_port, uint16_t peer_port, Bytes peer,
           uint32_t sequence = seq, std::size_t tcp_info_size = 0, uint32_t sent_ms = 0,
           uint32_t received_ms = 0) {
    // Zeroed first, so an IPv4 peer fills the first 4 bytes of the 16-byte address field and the
    // other 12 stay zero.
    inet_diag_msg socket{};
    socket.idiag_family = family;
    socket.idiag_state = state;
    // The kernel reports ports in network byte order, so both are swapped here and the tests can
    // name them as plain numbers.
    socket.id.idiag_sport = htons(local_port);
    socket.id.idiag_dport = htons(peer_port);
    std::memcpy(socket.id.idiag_dst, peer.data(), peer.size());
    socket.id.idiag_src[0] = htonl(0x7f000001);
    Bytes payload(sizeof socket);
    std::memcpy(payload.data(), &socket, sizeof socket);
    // Size 0 leaves the attribute out altogether, as in the answer to a request that did not ask
    // for TCP information.
    if (tcp_info_size > 0) {
        tcp_info info{};
        info.tcpi_state = state;
        info.tcpi_last_data_sent = sent_ms;
        info.tcpi_last_data_recv = received_ms;
        // RTA_SPACE includes the padding after the attribute and RTA_LENGTH, used in its header,
        // does not. The zero fill covers the padding.
        Bytes attribute(RTA_SPACE(tcp_info_size), 0);
        const rtattr header{static_cast<unsigned short>(RTA_LENGTH(tcp_info_size)), INET_DIAG_INFO};
        std::memcpy(attribute.data(), &header, sizeof header);
        // A size smaller than the struct cuts the copy short, which is how a shorter tcp_info is
        // imitated. The minimum keeps a larger size from reading past the struct; the extra bytes
        // stay zero.
        std::memcpy(attribute.data() + RTA_LENGTH(0), &info, std::min(tcp_info_size, sizeof info));
        // The attribute can follow directly because inet_diag_msg is 72 bytes long, already a
        // multiple of 4.
        payload.insert(payload.end(), attribute.begin(), attribute.end());
    }
    return message(SOCK_DIAG_BY_FAMILY, sequence, payload.data(), payload.size());
}

// The end of the dump: 0, or the negated errno value of a dump cut short.
Bytes done(uint32_t sequence = seq, int status = 0) {
    // The status is the 4-byte payload, so the message is 20 bytes long. A positive status is
    // possible too and serves as a value that is no negated errno.
    return message(NLMSG_DONE, sequence, &status, sizeof status);
}

// Builds the kernel's error answer. It carries the errno value negated, so EPERM (1) travels as
// -1, and the parser has to turn the sign round again.
Bytes failure(int error_number, uint32_t sequence = seq) {
    nlmsgerr failure{};
    failure.error = -error_number;
    return message(NLMSG_ERROR, sequence, &failure, sizeof failure);
}

// Puts messages one after the other into a single datagram. It adds no padding, so it relies on
// message() having aligned each part.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The sizes of these two matter: diag() copies as many bytes as the peer has, 4 for IPv4 and 16
// for IPv6. The second one reads fe80::22.
const Bytes v4_peer = {192, 168, 1, 20};
const Bytes v6_peer = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22};
constexpr uint8_t established = TCP_ESTABLISHED;

// Turns a search into text so that the tests can compare both outcomes as strings. best() is asked
// for only after found() has said there is one.
std::string shown(const ConnectionSearch& search) {
    return search.found() ? open_connection_text(search.best()) : "nothing";
}

// Checks the per-family request byte for byte. With the two arguments given here it is a bare
// header and body, 16 + 56 = 72 bytes, with neither TCP information nor a filter attribute.
TEST(ConnectionCheck, Request) {
    const Bytes request = build_sock_diag_request(AF_INET6, 0x01020304);
    ASSERT_EQ(request.size(), sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
    nlmsghdr header;
    inet_diag_req_v2 body;
    std::memcpy(&header, request.data(), sizeof header);
    std::memcpy(&body, request.data() + sizeof header, sizeof body);
    EXPECT_EQ(header.nlmsg_len, request.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, 0x01020304u);
    EXPECT_EQ(header.nlmsg_pid, 0u);
    EXPECT_EQ(body.sdiag_family, AF_INET6);
    EXPECT_EQ(body.sdiag_protocol, IPPROTO_TCP);
    // The mask has one bit for each TCP state number: states 1, 2 and 3 give 2 + 4 + 8 = 14.
    // Listening and TIME_WAIT sockets are thereby left out by the kernel already.
    EXPECT_EQ(body.idiag_states,
              (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))
        << "connections on their way up too";
    EXPECT_EQ(body.idiag_ext, 0);
    // Compared as raw bytes against a zeroed struct, so a stray value in any address, port,
    // interface or cookie field would show.
    const inet_diag_sockid any{};
    EXPECT_EQ(std::memcmp(&body.id, &any, sizeof any), 0) << "no address or port filter";
}

// One row of the parser table. found is the text from shown(), "nothing" when no connection is
// expected, and error stays 0 for rows that do not fail.
struct ReplyCase {
    const char* name;
    Bytes datagram;
    DumpStatus status;
    std::string found;
    int error = 0;
};

TEST(ConnectionCheck, ReplyParsing) {
    const std::string from_v4 =
        "open connection (src ip 192.168.1.20, src port 51000, dst port 22)";
    const std::string from_v6 = "open connection (src ip fe80::22, src port 51000, dst port 22)";
    const Bytes local_v4 = diag(AF_INET, established, 22, 51000, v4_peer);
    nlmsgerr no_errno{};
    no_errno.error = std::numeric_limits<int>::min();
    const ReplyCase cases[] = {
        {"local port listed", join({local_v4, done()}), DumpStatus::done, from_v4},
        {"IPv6 peer", join({diag(AF_INET6, established, 22, 51000, v6_peer), done()}),
         DumpStatus::done, from_v6},
        {"remote port listed", join({diag(AF_INET, established, 40000, 22, v4_peer), done()}),
         DumpStatus::done, "open connection (src ip 192.168.1.20, src port 22, dst port 40000)"},
        {"a later local match wins over a remote one",
         join({diag(AF_INET, established, 40000, 22, {127, 0, 0, 1}), local_v4, done()}),
         DumpStatus::done, from_v4},
        {"the first local match stays",
         join({local_v4, diag(AF_INET6, established, 22, 51000, v6_peer), done()}),
         DumpStatus::done, from_v4},
        {"unlisted ports", join({diag(AF_INET, established, 80, 51000, v4_peer), done()}),
         DumpStatus::done, "nothing"},
        {"not established",
         join({diag(AF_INET, TCP_TIME_WAIT, 22, 51000, v4_peer),
               diag(AF_INET, TCP_LISTEN, 22, 0, {0, 0, 0, 0}), done()}),
         DumpStatus::done, "nothing"},
        {"unknown family", join({diag(AF_UNIX, established, 22, 51000, v4_peer), done()}),
         DumpStatus::done, "nothing"},
        {"the dump goes on", local_v4, DumpStatus::more, from_v4},
        {"empty datagram", {}, DumpStatus::more, "nothing"},
        {"another query's messages are skipped",
         join({diag(AF_INET, established, 22, 51000, v4_peer, seq - 1), done(seq - 1)}),
         DumpStatus::more, "nothing"},
        {"the kernel refuses", failure(EPERM), DumpStatus::failed, "nothing", EPERM},
        {"a dump cut short", join({local_v4, done(seq, -ENOBUFS)}), DumpStatus::failed, from_v4,
         ENOBUFS},
        {"a dump cut short, no errno value", done(seq, 1), DumpStatus::failed, "nothing", EPROTO},
        {"an end without its status", message(NLMSG_DONE, seq, "", 0), DumpStatus::done, "nothing"},
        {"error after a socket", join({local_v4, failure(ENOENT)}), DumpStatus::failed, from_v4,
         ENOENT},
        {"message longer than the datagram", message(SOCK_DIAG_BY_FAMILY, seq, "x", 1, 64),
         DumpStatus::failed, "nothing", EBADMSG},
        {"length below the header", message(NLMSG_DONE, seq, "\0\0\0", 4, -8u), DumpStatus::failed,
         "nothing", EBADMSG},
        {"socket message cut short", message(SOCK_DIAG_BY_FAMILY, seq, local_v4.data() + 16, 20),
         DumpStatus::failed, "nothing", EBADMSG},
        {"error message cut short", message(NLMSG_ERROR, seq, "\xff\xff", 2), DumpStatus::failed,
         "nothing", EBADMSG},
        {"an error code that is no errno value",
         message(NLMSG_ERROR, seq, &no_errno, sizeof no_errno), DumpStatus::failed, "nothing",
         EPROTO},
        {"bytes after the last message", join({local_v4, Bytes(8, 0)}), DumpStatus::failed, from_v4,
         EBADMSG},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit_settings().ports = {22, 443};
        ConnectionSearch search;
        int error = 0;
        EXPECT_EQ(parse_sock_diag_reply(c.datagram.data(), c.datagram.size(), seq, search, error),
                  c.status);
        EXPECT_EQ(shown(search), c.found);
        EXPECT_EQ(error, c.error);
    }
}

// A socket that would match port 22 is in the reply, but no port is listed. The test sets no ports
// itself, so it needs the global list to hold neither 22 nor 51000 when it starts.
TEST(ConnectionCheck, NoPortsNoConnection) {
    const Bytes reply = join({diag(AF_INET, established, 22, 51000, v4_peer), done()});
    ConnectionSearch search;
    int error = 0;
    EXPECT_EQ(parse_sock_diag_reply(reply.data(), reply.size(), seq, search, error),
              DumpStatus::done);
    EXPECT_FALSE(search.found());
}

// A kernel that answers each request with scripted datagrams, their sequence
// numbers set to the request's.
struct Script {
    std::map<uint8_t, std::vector<Bytes>> replies;  // by the family asked for
    std::vector<uint8_t> asked;
    int open_error = 0;
    int receive_error = 0;
    bool refuse_filter = false;       // answer a request with a port filter with EINVAL
    int combined_error = 0;           // the answer to a request for both families in one
    std::vector<uint8_t> extensions;  // idiag_ext of each request
    std::vector<bool> filtered;       // whether each request carried a port filter
};
// The link between the test and the channel: open_fake() takes no arguments, so the channel finds
// its script here. It is valid from SetUp to TearDown of the fixture.
Script* script = nullptr;

// Plays the kernel's side of the conversation. send() decodes the request, records it in the
// script and lines up the answer in pending; receive() then hands out one datagram a call. What
// was asked is recorded in the script and not here, so it outlives the channel.
class FakeSockDiag : public SockDiagChannel {
  public:
    bool send(const void* data, std::size_t size) override {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        // The length in the header must cover the whole buffer, filter attribute included.
        EXPECT_EQ(header.nlmsg_len, size);
        sequence = header.nlmsg_seq;
        // The per-family request, or the older one for both (AF_UNSPEC).
        const bool combined = header.nlmsg_type == TCPDIAG_GETSOCK;
        uint8_t family = 0;
        uint8_t extensions = 0;
        uint32_t states = 0;
        std::size_t body_size = 0;
        if (combined) {
            inet_diag_req body;
            EXPECT_GE(size, sizeof header + sizeof body);
            std::memcpy(&body, static_cast<const char*>(data) + sizeof header, sizeof body);
            family = body.idiag_family;
            extensions = body.idiag_ext;
            states = body.idiag_states;
            body_size = sizeof body;
        } else {
            inet_diag_req_v2 body;
            EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
            EXPECT_GE(size, sizeof header + sizeof body);
            std::memcpy(&body, static_cast<const char*>(data) + sizeof header, sizeof body);
            family = body.sdiag_family;
            extensions = body.idiag_ext;
            states = body.idiag_states;
            body_size = sizeof body;
        }
        // The older request must ask for AF_UNSPEC and the newer one for a definite family; a mix
        // of the two fails the test here.
        EXPECT_EQ(combined, family == AF_UNSPEC);
        EXPECT_EQ(states, sock_diag_states);
        script->asked.push_back(family);
        script->extensions.push_back(extensions);
        // Whatever follows the body is taken for the filter attribute, so the size alone tells
        // whether there was one.
        const bool filtered = size > sizeof header + body_size;
        script->filtered.push_back(filtered);
        // A combined error comes first, then the filter refusal, then the scripted reply. Refusals
        // are answers and not failures of send(), so the caller learns of them when it receives.
        pending = combined && script->combined_error != 0
                      ? std::vector<Bytes>{failure(script->combined_error)}
                  : filtered && script->refuse_filter ? std::vector<Bytes>{failure(EINVAL)}
                                                      : script->replies[family];
        return true;
    }
    ssize_t receive(void* buffer, std::size_t size) override {
        // Imitates a failed receive: -1 with the reason in errno. It is reached when a script has
        // no end message, and that is how the tests produce timeouts and interruptions.
        if (pending.empty()) {
            errno = script->receive_error != 0 ? script->receive_error : EAGAIN;
            return -1;
        }
        Bytes datagram = pending.front();
        pending.erase(pending.begin());
        // Stamps the request's sequence number into each message of the datagram, without which
        // the caller would skip them as another query's. It steps by the aligned length, 20 for an
        // end message and 88 for a socket without TCP information. Scripted messages need a
        // truthful length here, since a length of 0 would never advance the loop.
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= datagram.size();) {
            nlmsghdr header;
            std::memcpy(&header, datagram.data() + at, sizeof header);
            header.nlmsg_seq = sequence;
            std::memcpy(datagram.data() + at, &header, sizeof header);
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
        EXPECT_LE(datagram.size(), size);
        std::memcpy(buffer, datagram.data(), datagram.size());
        return static_cast<ssize_t>(datagram.size());
    }

  private:
    // The sequence number of the latest request; receive() has no other way to know it.
    uint32_t sequence = 0;
    // What is left of the current answer. A new send() replaces it, so datagrams not yet read from
    // an earlier request are dropped.
    std::vector<Bytes> pending;
};

// Follows the contract of an opener: null with errno set on failure, otherwise a new channel the
// caller owns.
std::unique_ptr<SockDiagChannel> open_fake() {
    if (script->open_error != 0) {
        errno = script->open_error;
        return nullptr;
    }
    return std::make_unique<FakeSockDiag>();
}

class ConnectionQuery : public testing::Test {
  protected:
    void SetUp() override {
        script = &kernel;
        sock_diag_opener = open_fake;
        // A kernel asked for each family apart, unless a test says otherwise.
        registered<ConnectionCheck>().state.combined_refused = true;
        edit_settings().ports = {22};
        fake_time::install(1000.0);
        logfile.stream = &log;
        log_startup_warnings();  // after start-up: warnings go to the log
    }
    void TearDown() override { script = nullptr; }
    int count(const std::string& text) const { return occurrences(log.str(), text); }
    Script kernel;
    std::ostringstream log;
};

TEST_F(ConnectionQuery, AsksForIpv4ThenIpv6AcrossDatagrams) {
    // A match on the remote port only, so the search is not over and goes on to IPv6.
    kernel.replies[AF_INET] = {diag(AF_INET, established, 40000, 22, {10, 0, 0, 1}), done()};
    // The first datagram has no end message, so the reader has to receive again. The local match
    // in the second one then beats the remote match found by IPv4.
    kernel.replies[AF_INET6] = {diag(AF_INET6, established, 80, 1, v6_peer),
                                join({diag(AF_INET6, established, 22, 51000, v6_peer), done()})};
    ConnectionSearch search;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error));
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_INET, AF_INET6}));
    EXPECT_EQ(shown(search), "open connection (src ip fe80::22, src port 51000, dst port 22)");
}

// ENOENT is forgiven for IPv6 when IPv4 has answered. The same error for IPv4 means that TCP
// sockets cannot be listed, and the query fails.
TEST_F(ConnectionQuery, KernelWithoutIpv6CountsAsNone) {
    kernel.replies[AF_INET] = {done()};
    kernel.replies[AF_INET6] = {failure(ENOENT)};
    ConnectionSearch search;
    int error = 0;
    EXPECT_TRUE(find_open_connection(search, error));
    EXPECT_FALSE(search.found());

    kernel.replies[AF_INET] = {failure(ENOENT)};
    EXPECT_FALSE(find_open_connection(search, error)) << "no TCP diagnostics at all";
    EXPECT_EQ(error, ENOENT);
}

TEST_F(ConnectionQuery, NoPortsNoQuestion) {
    edit_settings().ports.clear();
    kernel.open_error = EACCES;
    ConnectionSearch search;
    int error = 0;
    EXPECT_TRUE(find_open_connection(search, error));
    EXPECT_TRUE(kernel.asked.empty());
    EXPECT_FALSE(search.found());
}

TEST_F(ConnectionQuery, ResetsTheTimerAndKeepsTheConnection) {
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 51000, v4_peer), done()})};
    IdleTimer idle_since = idle_timer_at(10.0);
    fake_time::set(1234.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(idle_since.reason, REASON_OPEN_CONNECTION);
    EXPECT_EQ(open_connection_text(registered<ConnectionCheck>().state.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 51000, dst port 22)");
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_INET})) << "a local match ends the search";

    kernel.replies[AF_INET] = {done()};
    kernel.replies[AF_INET6] = {done()};
    idle_since.since = make_timespec(10.0);
    idle_since.reason = REASON_CPU_USAGE;
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(idle_since.reason, REASON_CPU_USAGE);
    EXPECT_EQ(log.str(), "");
}

TEST_F(ConnectionQuery, WarnsOnceUntilAQuerySucceeds) {
    IdleTimer idle_since = idle_timer_at(10.0);
    kernel.open_error = EACCES;
    run_round(registered<ConnectionCheck>(), idle_since);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(count("] WARNING - Cannot list open TCP connections: Permission denied\n"), 1);

    kernel.open_error = 0;
    kernel.replies[AF_INET] = {done()};
    kernel.replies[AF_INET6] = {done()};
    run_round(registered<ConnectionCheck>(), idle_since);
    kernel.replies[AF_INET] = {};
    kernel.receive_error = EAGAIN;  // the kernel's answer never came
    run_round(registered<ConnectionCheck>(), idle_since);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections: "), 2);
    EXPECT_EQ(count("Resource temporarily unavailable"), 1);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
}

// A connection the IPv4 dump showed still counts when the IPv6 dump then
// fails; the failure is warned about all the same.
TEST_F(ConnectionQuery, KeepsWhatIpv4FoundWhenIpv6Fails) {
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 40000, 22, v4_peer), done()})};
    kernel.replies[AF_INET6] = {failure(EIO)};
    IdleTimer idle_since = idle_timer_at(10.0);
    fake_time::set(1234.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_INET, AF_INET6}));
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(idle_since.reason, REASON_OPEN_CONNECTION);
    EXPECT_EQ(open_connection_text(registered<ConnectionCheck>().state.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 22, dst port 40000)");
    EXPECT_EQ(count("] WARNING - Cannot list open TCP connections: Input/output error\n"), 1);

    // Nothing found before the failure: nothing counts.
    kernel.replies[AF_INET] = {done()};
    idle_since.since = make_timespec(10.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections"), 1) << "warned once";
}

// A question that a signal cut short is no failure: nothing is warned, the
// failing state stays as it was, and the check says so, to be asked anew.
TEST_F(ConnectionQuery, CutShortBySignalIsNoFailure) {
    IdleTimer idle_since = idle_timer_at(10.0);
    kernel.receive_error = EINTR;
    EXPECT_FALSE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_EQ(log.str(), "");
    kernel.receive_error = EAGAIN;
    EXPECT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections: "), 1);
    kernel.receive_error = EINTR;
    EXPECT_FALSE(run_round(registered<ConnectionCheck>(), idle_since));
    kernel.receive_error = EAGAIN;
    EXPECT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections: "), 1) << "still failing";
}

// The real socket's receive waits in the daemon's one wait: its limit runs on
// the daemon's clock, and a pending signal ends it at once.
TEST(ConnectionCheckKernel, ReceiveWaitsOnTheDaemonsClock) {
    const std::unique_ptr<SockDiagChannel> channel = open_netlink_sock_diag();
    ASSERT_TRUE(channel) << strerror(errno);
    fake_time::install(1000.0);
    fake_time::scale_real_waits(20.0);
    unsigned char buffer[256];
    errno = 0;
    EXPECT_EQ(channel->receive(buffer, sizeof buffer), -1);  // nothing was asked
    EXPECT_EQ(errno, EAGAIN);
    // The lower bound shows that the full limit was waited on the fake clock, the upper one that
    // it was not waited twice.
    EXPECT_GE(fake_time::now(), 1000.0 + sock_diag_receive_seconds);
    EXPECT_LT(fake_time::now(), 1000.0 + 2 * sock_diag_receive_seconds);

    // Handlers have to be in place before raise(), since the default action of SIGUSR1 ends the
    // process.
    ASSERT_TRUE(install_signal_handlers());
    raise(SIGUSR1);
    const double before = fake_time::now();
    errno = 0;
    EXPECT_EQ(channel->receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINTR);
    // The clock has not moved, so the wait ended before any of it passed.
    EXPECT_EQ(fake_time::now(), before);
    // receive() reports the signal without consuming it; it is left for the caller to handle.
    EXPECT_TRUE(signal_pending());
}

// With a limit, the request asks for each socket's TCP information; a listed
// connection silent for longer does not count, whichever way its data last
// went, and is logged once while it stays silent.
TEST_F(ConnectionQuery, SilentConnectionsStopCountingAfterTheLimit) {
    edit_settings().connection_idle_limit = 30;
    const uint32_t limit = 30 * 60000;
    constexpr std::size_t full = sizeof(tcp_info);
    // An old kernel's tcp_info ends before the times: no silence is known.
    constexpr std::size_t old = offsetof(tcp_info, tcpi_last_data_sent);
    kernel.replies[AF_INET] = {
        join({diag(AF_INET, established, 22, 50001, v4_peer, seq, full, 5, limit + 1),
              diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 1, limit + 1),
              diag(AF_INET, established, 445, 50003, v4_peer, seq, full, limit + 1, 0), done()})};
    kernel.replies[AF_INET6] = {done()};
    edit_settings().ports = {22, 445};
    IdleTimer idle_since = idle_timer_at(10.0);
    fake_time::set(1234.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    ASSERT_FALSE(kernel.extensions.empty());
    EXPECT_EQ(kernel.extensions[0], 1u << (INET_DIAG_INFO - 1));
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(open_connection_text(registered<ConnectionCheck>().state.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 50001, dst port 22, silent 0 s)");
    EXPECT_EQ(count("] Open connection (src ip 192.168.1.20, src port 50002, dst port 22) silent "
                    "for 30 min, not counted\n"),
              1);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(count("silent for"), 1) << "logged once while it stays silent";

    // Exactly at the limit a connection still counts; all silent: none does.
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50004, v4_peer, seq, full, limit, limit),
                                     diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 9, limit + 9),
                                     done()})};
    idle_since.since = make_timespec(10.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 9, limit + 9),
                                     diag(AF_INET, established, 22, 50005, v4_peer, seq, old), done()})};
    idle_since.since = make_timespec(10.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0) << "a socket of unknown silence counts";
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 9, limit + 9),
                                     done()})};
    idle_since.since = make_timespec(10.0);
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(count("silent for"), 1);

    // Without a limit nothing is asked and the status text is as ever.
    edit_settings().connection_idle_limit = 0;
    kernel.extensions.clear();
    run_round(registered<ConnectionCheck>(), idle_since);
    EXPECT_EQ(kernel.extensions[0], 0u);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(open_connection_text(registered<ConnectionCheck>().state.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 50002, dst port 22)");
}

// Consecutive ports make one range; the program has two blocks a range.
TEST(PortFilter, RangesAndProgram) {
    // The input is unsorted, has 22 twice and reaches the highest port. Ranges come out sorted and
    // merged, and 65535 must end a range without wrapping round to 0.
    EXPECT_EQ(port_ranges({445, 22, 23, 139, 24, 22, 65535, 65534}),
              (std::vector<PortRange>{{22, 24}, {139, 139}, {445, 445}, {65534, 65535}}));
    EXPECT_TRUE(port_ranges({}).empty());
    EXPECT_TRUE(port_filter_bytecode({}).empty());
    // One range takes two blocks of 20 bytes, less 4 bytes at the end: 36.
    EXPECT_EQ(port_filter_bytecode({{22, 22}}).size(), 2 * 20u - 4);
    // Past what the attribute's 16-bit length holds the kernel is not asked to filter.
    std::vector<PortRange> many;
    // Steps of 2 leave a gap after each port, so nothing merges and 2000 ranges result. At 40
    // bytes each they need about 80,000 bytes, more than the 65,535 a 16-bit length can express.
    for (uint16_t port = 0; port < 4000; port += 2) {
        many.push_back({port, port});
    }
    EXPECT_TRUE(port_filter_bytecode(many).empty());
}

// A kernel that refuses the program is asked without it from then on, and
// what it lists is judged here as before.
TEST_F(ConnectionQuery, KernelThatRefusesTheFilterIsAskedWithoutIt) {
    kernel.refuse_filter = true;
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 51000, v4_peer), done()})};
    ConnectionSearch search;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error)) << strerror(error);
    // IPv4 is asked twice, first with the filter and then, after EINVAL, without. The local match
    // ends the search, so IPv6 adds no entry.
    EXPECT_EQ(kernel.filtered, (std::vector<bool>{true, false}));
    EXPECT_EQ(shown(search), "open connection (src ip 192.168.1.20, src port 51000, dst port 22)");
    ConnectionSearch again;
    ASSERT_TRUE(find_open_connection(again, error));
    // The second query adds a single unfiltered request: the refusal is remembered between queries
    // and not tried out again.
    EXPECT_EQ(kernel.filtered, (std::vector<bool>{true, false, false}));
}

// The real kernel, in whatever network namespace the tests run: the query
// itself must work, whatever connections there are.
TEST(ConnectionCheckKernel, RealSocketAnswers) {
    edit_settings().ports = {22};
    ConnectionSearch search;
    int error = 0;
    EXPECT_TRUE(find_open_connection(search, error)) << strerror(error);
}

// A TCP connection over loopback to a listener of its own, on a port the
// kernel picks.
struct LoopbackConnection {
    int listener = -1, client = -1, server = -1;
    uint16_t port = 0;
    LoopbackConnection() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            server = accept(listener, nullptr, nullptr);
        }
    }
    ~LoopbackConnection() {
        for (const int fd : {listener, client, server}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ready() const { return server >= 0; }
};

// The port filter and the TCP information against the real kernel: only the
// sockets with a listed port at either end come back, and data just sent
// shows as a silence of a moment.
TEST(ConnectionCheckKernel, FilterLeavesOutOtherPortsAndSilenceIsReported) {
    LoopbackConnection listed;
    LoopbackConnection unlisted;
    ASSERT_TRUE(listed.ready() && unlisted.ready()) << strerror(errno);
    ASSERT_EQ(write(listed.client, "x", 1), 1);
    edit_settings().ports = {listed.port};
    std::vector<OpenConnection> seen;
    ConnectionSearch search;
    search.listed = &seen;
    search.silence_limit_ms = 60000;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error)) << strerror(error);
    EXPECT_FALSE(registered<ConnectionCheck>().state.kernel_filter_refused);
    int with_listed = 0;
    for (const OpenConnection& connection : seen) {
        EXPECT_NE(connection.local_port, unlisted.port);
        EXPECT_NE(connection.peer_port, unlisted.port);
        EXPECT_TRUE(connection.local_port == listed.port || connection.peer_port == listed.port);
        if (connection.local_port == listed.port || connection.peer_port == listed.port) {
            ++with_listed;
            EXPECT_GE(connection.silent_ms, 0);
            EXPECT_LT(connection.silent_ms, 10000);
        }
    }
    EXPECT_EQ(with_listed, 2) << "both ends of the listed connection";
    ASSERT_TRUE(search.found());
    EXPECT_EQ(search.best().local_port, listed.port);
}

// /proc/net/snmp of a namespace with the given TCP counters.
std::string snmp_text(uint64_t active, uint64_t passive, uint64_t established) {
    // Names and values stand on two lines and belong together by position: ActiveOpens is the 5th,
    // PassiveOpens the 6th and CurrEstab the 9th. The Ip and Udp lines around them check that the
    // parser picks the right pair.
    return "Ip: Forwarding DefaultTTL InReceives\n"
           "Ip: 2 64 17856\n"
           "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
           "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
           "Tcp: 1 200 120000 -1 " +
           std::to_string(active) + " " + std::to_string(passive) + " 0 201 " +
           std::to_string(established) +
           " 17717 15681 0 0 203 0\n"
           "Udp: InDatagrams NoPorts\n"
           "Udp: 137 0\n";
}

TEST(TcpCounters, Parsing) {
    const std::string header =
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
        "EstabResets CurrEstab InSegs\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<TcpOpenCounters> counters;
    };
    const Case cases[] = {
        {"as the kernel writes it", snmp_text(526, 490, 3), TcpOpenCounters{526, 490, 3}},
        {"at the top, without a newline at the end",
         header + "Tcp: 1 200 120000 -1 18446744073709551615 7 0 0 9 1",
         TcpOpenCounters{UINT64_MAX, 7, 9}},
        {"other names in another order",
         "Tcp: CurrEstab X PassiveOpens ActiveOpens\nTcp: 5 -1 6 7\n", TcpOpenCounters{7, 6, 5}},
        {"no Tcp lines", "Ip: Forwarding\nIp: 2\nUdp: InDatagrams\nUdp: 1\n", std::nullopt},
        {"no value line", header, std::nullopt},
        {"a value line of another protocol", header + "Udp: 1 200 120000 -1 5 6 0 0 7 1\n",
         std::nullopt},
        {"values cut short", header + "Tcp: 1 200 120000 -1 5 6 0 0\n", std::nullopt},
        {"a counter that is no number", header + "Tcp: 1 200 120000 -1 5 x6 0 0 7 1\n",
         std::nullopt},
        {"a counter with a sign", header + "Tcp: 1 200 120000 -1 5 -6 0 0 7 1\n", std::nullopt},
        {"CurrEstab missing", "Tcp: ActiveOpens PassiveOpens\nTcp: 1 2\n", std::nullopt},
        {"a name twice, CurrEstab missing",
         "Tcp: ActiveOpens PassiveOpens ActiveOpens\nTcp: 1 2 3\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_tcp_counters(c.text), c.counters);
    }
}

// Reads the counters through the configured path: first the kernel's own file, then a fixture with
// known numbers, then a path with no file, which gives no counters.
TEST(TcpCounters, ReadsTheNamespacesOwn) {
    system_paths.net_snmp = "/proc/net/snmp";
    EXPECT_TRUE(read_tcp_counters().has_value());
    TempDir dir;
    system_paths.net_snmp = dir.write("snmp", snmp_text(1, 2, 3));
    EXPECT_EQ(read_tcp_counters(), (TcpOpenCounters{1, 2, 3}));
    system_paths.net_snmp = dir.file("missing");
    EXPECT_FALSE(read_tcp_counters().has_value());
}

// Rounds of the check with a fixture /proc/net/snmp: the kernel is asked only
// when a connection may have come since the last walk.
class ConnectionRounds : public ConnectionQuery {
  protected:
    void SetUp() override {
        ConnectionQuery::SetUp();
        kernel.replies[AF_INET] = {done()};
        kernel.replies[AF_INET6] = {done()};
        counters(10, 20, 30);
    }
    void counters(uint64_t active, uint64_t passive, uint64_t established) {
        system_paths.net_snmp = dir.write("snmp", snmp_text(active, passive, established));
    }
    // Runs one round; how many dump requests it sent.
    std::size_t round() {
        const std::size_t before = kernel.asked.size();
        EXPECT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
        return kernel.asked.size() - before;
    }
    TempDir dir;
    IdleTimer idle_since = idle_timer_at(10.0);
};

// Each of the three counters is moved on its own, and a second round with the same numbers must be
// silent again.
TEST_F(ConnectionRounds, AsksOnlyWhenACounterMoved) {
    EXPECT_EQ(round(), 2u) << "the first round walks";
    EXPECT_EQ(round(), 0u);
    fake_time::advance(30);
    EXPECT_EQ(round(), 0u);
    struct Change {
        const char* name;
        uint64_t active, passive, established;
    };
    // Each row differs from the one before it in a single counter. The last one goes down from 31
    // to 30, so the check has to look for a difference and not for an increase.
    const Change changes[] = {
        {"a connect()", 11, 20, 30},
        {"a connection accepted", 11, 21, 30},
        {"one more established", 11, 21, 31},
        {"one fewer established", 11, 21, 30},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        counters(c.active, c.passive, c.established);
        EXPECT_EQ(round(), 2u);
        EXPECT_EQ(round(), 0u) << "the same counters again";
    }
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(log.str(), "");
}

// A listed connection on its way up does not count, but the next round looks
// again, with the same counters, and finds it established.
TEST_F(ConnectionRounds, ConnectionOnItsWayUpIsLookedForAgain) {
    for (const uint8_t state : {TCP_SYN_SENT, TCP_SYN_RECV}) {
        SCOPED_TRACE(static_cast<int>(state));
        registered<ConnectionCheck>().state.last_walk = LastWalk{};
        kernel.replies[AF_INET] = {join({diag(AF_INET, state, 22, 51000, v4_peer), done()})};
        EXPECT_EQ(round(), 2u);
        EXPECT_EQ(timespec_to_double(idle_since), 10.0) << "not established: not counted";
        kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 51000, v4_peer), done()})};
        fake_time::set(1234.0);
        EXPECT_EQ(round(), 1u) << "walked again, and the local match ends the search";
        EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
        idle_since.since = make_timespec(10.0);
        EXPECT_EQ(round(), 1u) << "a connection found: every round looks";
        idle_since.since = make_timespec(10.0);
        kernel.replies[AF_INET] = {done()};
        EXPECT_EQ(round(), 2u) << "closed";
        EXPECT_EQ(round(), 0u);
        fake_time::set(1000.0);
    }
    EXPECT_EQ(log.str(), "");
}

// An unlisted socket on its way up (the kernel did not filter) makes no
// difference; a silent listed connection keeps the rounds looking.
TEST_F(ConnectionRounds, OnlyListedSocketsKeepTheRoundsLooking) {
    kernel.refuse_filter = true;
    kernel.replies[AF_INET] = {join({diag(AF_INET, TCP_SYN_SENT, 40000, 80, v4_peer),
                                     diag(AF_INET, established, 40001, 443, v4_peer), done()})};
    EXPECT_EQ(round(), 3u) << "refused with the filter, then both families without it";
    EXPECT_EQ(round(), 0u);

    kernel.refuse_filter = false;
    edit_settings().connection_idle_limit = 1;
    kernel.replies[AF_INET] = {
        join({diag(AF_INET, established, 22, 50002, v4_peer, seq, sizeof(tcp_info), 90000, 90000),
              done()})};
    EXPECT_EQ(round(), 2u) << "the limit changed";
    EXPECT_EQ(count("silent for 1 min, not counted"), 1);
    EXPECT_EQ(round(), 2u) << "a silent listed connection: every round looks";
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
}

TEST_F(ConnectionRounds, WalksAtLeastOnceAMinute) {
    EXPECT_EQ(round(), 2u);
    // A millisecond short of the limit the round is still skipped; the next step reaches it
    // exactly, and that is already enough for a walk.
    fake_time::advance(connection_walk_max_seconds - 0.001);
    EXPECT_EQ(round(), 0u);
    fake_time::advance(0.001);
    EXPECT_EQ(round(), 2u);
    fake_time::advance(connection_walk_max_seconds - 1);
    EXPECT_EQ(round(), 0u);
    // The time since the last walk would be negative and so always below the limit. The round has
    // to walk instead of waiting for the clock to catch up.
    fake_time::set(500.0);  // a clock that went back proves nothing
    EXPECT_EQ(round(), 2u);
}

// Without usable counters nothing shows that no connection came, so both rounds must walk. An
// incomplete Tcp section and a missing file are treated alike, and neither is logged.
TEST_F(ConnectionRounds, WalksEveryRoundWithoutTheCounters) {
    for (const std::string& text : {std::string("Tcp: ActiveOpens\nTcp: 1\n"), std::string()}) {
        // The empty string is the marker for the case in which there is no file at all.
        if (text.empty()) {
            system_paths.net_snmp = dir.file("missing");
        } else {
            system_paths.net_snmp = dir.write("snmp", text);
        }
        EXPECT_EQ(round(), 2u);
        EXPECT_EQ(round(), 2u);
    }
    EXPECT_EQ(log.str(), "");
}

TEST_F(ConnectionRounds, WalksAfterTheRequestChanged) {
    EXPECT_EQ(round(), 2u);
    edit_settings().ports = {22, 2049};  // a reload added a port
    EXPECT_EQ(round(), 2u);
    EXPECT_EQ(round(), 0u);
    edit_settings().connection_idle_limit = 30;
    EXPECT_EQ(round(), 2u);
    EXPECT_EQ(round(), 0u);
    edit_settings().ports.clear();
    EXPECT_EQ(round(), 0u) << "no port: nothing to ask";
    edit_settings().ports = {22, 2049};
    EXPECT_EQ(round(), 2u) << "the last walk was with other ports";
}

// A failed walk or one that a signal cut short is no walk to go by.
TEST_F(ConnectionRounds, WalksAgainAfterAFailure) {
    EXPECT_EQ(round(), 2u);
    counters(11, 20, 30);
    kernel.replies[AF_INET6] = {failure(EIO)};
    EXPECT_EQ(round(), 2u);
    kernel.replies[AF_INET6] = {done()};
    EXPECT_EQ(round(), 2u) << "the last walk failed";
    EXPECT_EQ(round(), 0u);
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections: Input/output error"), 1);

    counters(12, 20, 30);
    kernel.replies[AF_INET] = {};
    kernel.receive_error = EINTR;
    EXPECT_FALSE(run_round(registered<ConnectionCheck>(), idle_since));
    kernel.receive_error = 0;
    kernel.replies[AF_INET] = {done()};
    EXPECT_EQ(round(), 2u);
    EXPECT_EQ(round(), 0u);
}

// The network namespace of a test of its own, with loopback up; the test's
// thread goes back to its own namespace at the end.
class PrivateNetwork {
  public:
    // unshare() moves only the calling thread, so its current namespace is opened beforehand as
    // the way back. If either step fails, for instance for lack of privilege, entered stays false
    // and the test can skip.
    PrivateNetwork() {
        original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || unshare(CLONE_NEWNET) != 0) {
            return;
        }
        entered = true;
        // Any socket will do here; it only serves as a handle for the interface requests.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        // A new namespace starts with loopback down. The flags are read first and IFF_UP is added
        // to them, so the others are kept. The chain stops at the first failure and leaves up
        // false.
        up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
             (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (fd >= 0) {
            close(fd);
        }
    }
    ~PrivateNetwork() {
        // Going back is needed only if the thread did leave. A failure is reported as a test
        // failure, since later tests would run in the wrong namespace.
        if (entered && setns(original, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot go back to the test's network namespace: " << strerror(errno);
        }
        if (original >= 0) {
            close(original);
        }
    }
    bool ready() const { return entered && up; }

  private:
    int original = -1;
    bool entered = false;
    bool up = false;
};

// Counts the dump requests sent through CountedSockDiag. It stands outside the class so that the
// count survives the channels; a test sets it to 0 before it starts.
int dump_requests = 0;

// The real socket, counted.
class CountedSockDiag : public SockDiagChannel {
  public:
    // Takes over the real channel and forwards both calls to it unchanged, so the count has no
    // influence on the answers.
    explicit CountedSockDiag(std::unique_ptr<SockDiagChannel> real) : real(std::move(real)) {}
    bool send(const void* data, std::size_t size) override {
        ++dump_requests;
        return real->send(data, size);
    }
    ssize_t receive(void* buffer, std::size_t size) override { return real->receive(buffer, size); }

  private:
    std::unique_ptr<SockDiagChannel> real;
};

// A failed open is passed on as null and not wrapped, so the caller sees the same result as from
// the real opener.
std::unique_ptr<SockDiagChannel> open_counted() {
    std::unique_ptr<SockDiagChannel> real = open_netlink_sock_diag();
    return real ? std::make_unique<CountedSockDiag>(std::move(real)) : nullptr;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int tcp_socket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// SO_REUSEADDR has to be set before bind(): it allows the fixed ports to be bound while old
// connections on them linger in TIME_WAIT.
bool bind_to(int fd, uint16_t port) {
    const sockaddr_in address = loopback(port);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Returns false for a non-blocking socket as well, whose connect() has merely begun; errno is then
// EINPROGRESS.
bool connect_to(int fd, uint16_t port) {
    const sockaddr_in address = loopback(port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Closes a test's sockets when an ASSERT leaves it early. Whoever closes one by hand must also
// take it out of fds, or the number would be closed a second time, perhaps when it belongs to
// something else.
struct Descriptors {
    std::vector<int> fds;
    // Stores a failed -1 too and returns it, so calls can be nested; the destructor passes over
    // it.
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    ~Descriptors() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// The real kernel and its counters, in a network namespace of the test's own,
// where nothing else opens connections: after a round without a walk, a
// connection to a listed port and one from a listed port still on its way up
// are seen in the next round.
TEST(ConnectionCheckKernel, NewConnectionsAfterASkippedRound) {
    PrivateNetwork network;
    if (!network.ready()) {
        GTEST_SKIP() << "cannot make a network namespace: " << strerror(errno);
    }
    system_paths.net_snmp = "/proc/thread-self/net/snmp";
    sock_diag_opener = open_counted;
    dump_requests = 0;
    constexpr uint16_t listed = 2222, unlisted = 8080, listed_client = 2223;
    edit_settings().ports = {listed, listed_client};
    fake_time::install(1000.0);
    std::ostringstream log;
    logfile.stream = &log;
    Descriptors fds;
    const int listener = fds.add(tcp_socket());
    ASSERT_TRUE(bind_to(listener, listed) && listen(listener, 8) == 0) << strerror(errno);

    IdleTimer idle_since = idle_timer_at(10.0);
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    const int walk = dump_requests;
    EXPECT_GE(walk, 1);
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_EQ(dump_requests, walk) << "nothing changed: no walk";

    const int client = fds.add(tcp_socket());
    ASSERT_TRUE(connect_to(client, listed)) << strerror(errno);
    fake_time::set(1001.0);
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_EQ(timespec_to_double(idle_since), 1001.0) << log.str();
    EXPECT_EQ(registered<ConnectionCheck>().state.last_open_connection.local_port, listed);
    close(client);
    fds.fds.pop_back();
    const int accepted = fds.add(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    close(accepted);
    fds.fds.pop_back();

    // A listener of a full accept queue drops the next SYN: the connect()
    // from the listed port stays in SYN_SENT.
    const int full = fds.add(tcp_socket());
    ASSERT_TRUE(bind_to(full, unlisted) && listen(full, 0) == 0) << strerror(errno);
    ASSERT_TRUE(connect_to(fds.add(tcp_socket()), unlisted)) << strerror(errno);
    idle_since.since = make_timespec(10.0);
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));  // sees the closed ones go
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    const int before = dump_requests;
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_EQ(dump_requests, before) << "nothing changed: no walk";
    const int pending = fds.add(tcp_socket());
    ASSERT_TRUE(bind_to(pending, listed_client)) << strerror(errno);
    ASSERT_EQ(fcntl(pending, F_SETFL, O_NONBLOCK), 0);
    ASSERT_FALSE(connect_to(pending, unlisted));
    ASSERT_EQ(errno, EINPROGRESS);
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_GT(dump_requests, before);
    EXPECT_TRUE(registered<ConnectionCheck>().state.last_walk.saw_listed)
        << "the connection on its way up was listed";
    EXPECT_EQ(timespec_to_double(idle_since), 10.0) << "not established: not counted";
    const int walked = dump_requests;
    ASSERT_TRUE(run_round(registered<ConnectionCheck>(), idle_since));
    EXPECT_GT(dump_requests, walked) << "the same counters, but one on its way up: walked again";
    EXPECT_EQ(occurrences(log.str(), "WARNING"), 0) << log.str();
}

// Checks the older request for both families, with TCP information and a filter for port 22. The
// filter is 36 bytes, so the sizes are 16 + 60 for header and body and 40 for the attribute: 116
// bytes in all.
TEST(ConnectionCheck, CombinedRequest) {
    const Bytes filter = port_filter_bytecode({{22, 22}});
    const Bytes request = build_combined_request(0x01020304, true, filter);
    ASSERT_EQ(request.size(), NLMSG_LENGTH(sizeof(inet_diag_req)) + RTA_SPACE(filter.size()));
    nlmsghdr header;
    inet_diag_req body;
    rtattr attribute;
    std::memcpy(&header, request.data(), sizeof header);
    std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
    // The attribute begins at byte 76, right behind the body, and its payload 4 bytes later at 80.
    std::memcpy(&attribute, request.data() + NLMSG_LENGTH(sizeof body), sizeof attribute);
    EXPECT_EQ(header.nlmsg_len, request.size());
    EXPECT_EQ(header.nlmsg_type, TCPDIAG_GETSOCK);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, 0x01020304u);
    EXPECT_EQ(body.idiag_family, AF_UNSPEC);
    EXPECT_EQ(body.idiag_states, sock_diag_states);
    EXPECT_EQ(body.idiag_ext, 1u << (INET_DIAG_INFO - 1));
    EXPECT_EQ(body.idiag_dbs, 0u);
    const inet_diag_sockid any{};
    EXPECT_EQ(std::memcmp(&body.id, &any, sizeof any), 0);
    EXPECT_EQ(attribute.rta_type, INET_DIAG_REQ_BYTECODE);
    EXPECT_EQ(attribute.rta_len, RTA_LENGTH(filter.size()));
    // 36 is a multiple of 4, so there is no padding and the rest of the request must equal the
    // filter exactly.
    EXPECT_EQ(Bytes(request.begin() + NLMSG_LENGTH(sizeof body) + RTA_LENGTH(0), request.end()),
              filter);
}

// One dump lists both families, in the messages of the request's type; a
// kernel that refuses it is asked for each family from then on, and one that
// fails otherwise is not taken for refusing it.
TEST_F(ConnectionQuery, BothFamiliesInOneDump) {
    registered<ConnectionCheck>().state.combined_refused = false;
    const auto typed = [](Bytes bytes) {
        nlmsghdr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        header.nlmsg_type = TCPDIAG_GETSOCK;
        std::memcpy(bytes.data(), &header, sizeof header);
        return bytes;
    };
    kernel.replies[AF_UNSPEC] = {
        typed(diag(AF_INET, established, 40000, 22, v4_peer)),
        join({typed(diag(AF_INET6, established, 22, 51000, v6_peer)), done()})};
    ConnectionSearch search;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error)) << strerror(error);
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_UNSPEC}));
    EXPECT_EQ(kernel.filtered, (std::vector<bool>{true}));
    EXPECT_EQ(shown(search), "open connection (src ip fe80::22, src port 51000, dst port 22)");

    kernel.combined_error = EIO;
    EXPECT_FALSE(find_open_connection(search, error));
    EXPECT_EQ(error, EIO);
    EXPECT_FALSE(registered<ConnectionCheck>().state.combined_refused);
    for (const int refusal : {EINVAL, EOPNOTSUPP, ENOENT}) {
        SCOPED_TRACE(refusal);
        registered<ConnectionCheck>().state.combined_refused = false;
        kernel.asked.clear();
        kernel.combined_error = refusal;
        kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 51000, v4_peer), done()})};
        ConnectionSearch again;
        ASSERT_TRUE(find_open_connection(again, error)) << strerror(error);
        EXPECT_TRUE(registered<ConnectionCheck>().state.combined_refused);
        EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_UNSPEC, AF_INET}));
        EXPECT_EQ(shown(again),
                  "open connection (src ip 192.168.1.20, src port 51000, dst port 22)");
        ASSERT_TRUE(find_open_connection(again, error));
        EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_UNSPEC, AF_INET, AF_INET}))
            << "refused once: not asked again";
    }
}

// The real kernel answers the one dump for both families, with the port
// filter: an IPv4 and an IPv6 connection on listed ports, each end of both,
// come back from one request.
TEST(ConnectionCheckKernel, OneDumpListsBothFamilies) {
    PrivateNetwork network;
    if (!network.ready()) {
        GTEST_SKIP() << "cannot make a network namespace: " << strerror(errno);
    }
    sock_diag_opener = open_counted;
    dump_requests = 0;
    Descriptors fds;
    const int listener4 = fds.add(tcp_socket());
    ASSERT_TRUE(bind_to(listener4, 2222) && listen(listener4, 8) == 0) << strerror(errno);
    const int client4 = fds.add(tcp_socket());
    ASSERT_TRUE(connect_to(client4, 2222)) << strerror(errno);
    const int listener6 = fds.add(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(2223);
    const auto* any = reinterpret_cast<const sockaddr*>(&address);
    ASSERT_TRUE(bind(listener6, any, sizeof address) == 0 && listen(listener6, 8) == 0)
        << strerror(errno);
    const int client6 = fds.add(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client6, any, sizeof address), 0) << strerror(errno);
    edit_settings().ports = {2222, 2223};
    std::vector<OpenConnection> seen;
    ConnectionSearch search;
    search.listed = &seen;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error)) << strerror(error);
    EXPECT_FALSE(registered<ConnectionCheck>().state.combined_refused);
    EXPECT_FALSE(registered<ConnectionCheck>().state.kernel_filter_refused);
    EXPECT_EQ(dump_requests, 1);
    int v4 = 0, v6 = 0;
    for (const OpenConnection& connection : seen) {
        EXPECT_TRUE(connection.local_port == 2222 || connection.peer_port == 2222 ||
                    connection.local_port == 2223 || connection.peer_port == 2223);
        ++(connection.peer.is_ipv6 ? v6 : v4);
    }
    EXPECT_EQ(v4, 2) << "both ends of the IPv4 connection";
    EXPECT_EQ(v6, 2) << "both ends of the IPv6 connection";
}

}  // namespace
