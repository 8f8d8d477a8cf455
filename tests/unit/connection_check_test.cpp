#include "checks/connection_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/warnings.h"
#include "core/signals.h"
#include "fixtures.h"
#include "globals.h"
#include "idle_timer.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr uint32_t seq = 77;

Bytes message(uint16_t type, uint32_t sequence, const void* payload, std::size_t size,
              uint32_t length_delta = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + size) + length_delta;
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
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
    inet_diag_msg socket{};
    socket.idiag_family = family;
    socket.idiag_state = state;
    socket.id.idiag_sport = htons(local_port);
    socket.id.idiag_dport = htons(peer_port);
    std::memcpy(socket.id.idiag_dst, peer.data(), peer.size());
    socket.id.idiag_src[0] = htonl(0x7f000001);
    Bytes payload(sizeof socket);
    std::memcpy(payload.data(), &socket, sizeof socket);
    if (tcp_info_size > 0) {
        tcp_info info{};
        info.tcpi_state = state;
        info.tcpi_last_data_sent = sent_ms;
        info.tcpi_last_data_recv = received_ms;
        Bytes attribute(RTA_SPACE(tcp_info_size), 0);
        const rtattr header{static_cast<unsigned short>(RTA_LENGTH(tcp_info_size)), INET_DIAG_INFO};
        std::memcpy(attribute.data(), &header, sizeof header);
        std::memcpy(attribute.data() + RTA_LENGTH(0), &info, std::min(tcp_info_size, sizeof info));
        payload.insert(payload.end(), attribute.begin(), attribute.end());
    }
    return message(SOCK_DIAG_BY_FAMILY, sequence, payload.data(), payload.size());
}

// The end of the dump: 0, or the negated errno value of a dump cut short.
Bytes done(uint32_t sequence = seq, int status = 0) {
    return message(NLMSG_DONE, sequence, &status, sizeof status);
}

Bytes failure(int error_number, uint32_t sequence = seq) {
    nlmsgerr failure{};
    failure.error = -error_number;
    return message(NLMSG_ERROR, sequence, &failure, sizeof failure);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const Bytes v4_peer = {192, 168, 1, 20};
const Bytes v6_peer = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22};
constexpr uint8_t established = TCP_ESTABLISHED;

std::string shown(const ConnectionSearch& search) {
    return search.found() ? open_connection_text(search.best()) : "nothing";
}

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
    EXPECT_EQ(body.idiag_states, 1u << TCP_ESTABLISHED);
    EXPECT_EQ(body.idiag_ext, 0);
    const inet_diag_sockid any{};
    EXPECT_EQ(std::memcmp(&body.id, &any, sizeof any), 0) << "no address or port filter";
}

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
        ports = {22, 443};
        ConnectionSearch search;
        int error = 0;
        EXPECT_EQ(parse_sock_diag_reply(c.datagram.data(), c.datagram.size(), seq, search, error),
                  c.status);
        EXPECT_EQ(shown(search), c.found);
        EXPECT_EQ(error, c.error);
    }
}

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
    bool refuse_filter = false;          // answer a request with a port filter with EINVAL
    std::vector<uint8_t> extensions;     // idiag_ext of each request
    std::vector<bool> filtered;          // whether each request carried a port filter
};
Script* script = nullptr;

class FakeSockDiag : public SockDiagChannel {
  public:
    bool send(const void* data, std::size_t size) override {
        EXPECT_GE(size, sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
        nlmsghdr header;
        inet_diag_req_v2 body;
        std::memcpy(&header, data, sizeof header);
        std::memcpy(&body, static_cast<const char*>(data) + sizeof header, sizeof body);
        EXPECT_EQ(header.nlmsg_len, size);
        sequence = header.nlmsg_seq;
        script->asked.push_back(body.sdiag_family);
        script->extensions.push_back(body.idiag_ext);
        const bool filtered = size > sizeof header + sizeof body;
        script->filtered.push_back(filtered);
        pending = filtered && script->refuse_filter ? std::vector<Bytes>{failure(EINVAL)}
                                                    : script->replies[body.sdiag_family];
        return true;
    }
    ssize_t receive(void* buffer, std::size_t size) override {
        if (pending.empty()) {
            errno = script->receive_error != 0 ? script->receive_error : EAGAIN;
            return -1;
        }
        Bytes datagram = pending.front();
        pending.erase(pending.begin());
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
    uint32_t sequence = 0;
    std::vector<Bytes> pending;
};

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
        ports = {22};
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
    kernel.replies[AF_INET] = {diag(AF_INET, established, 40000, 22, {10, 0, 0, 1}), done()};
    kernel.replies[AF_INET6] = {diag(AF_INET6, established, 80, 1, v6_peer),
                                join({diag(AF_INET6, established, 22, 51000, v6_peer), done()})};
    ConnectionSearch search;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error));
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_INET, AF_INET6}));
    EXPECT_EQ(shown(search), "open connection (src ip fe80::22, src port 51000, dst port 22)");
}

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
    ports.clear();
    kernel.open_error = EACCES;
    ConnectionSearch search;
    int error = 0;
    EXPECT_TRUE(find_open_connection(search, error));
    EXPECT_TRUE(kernel.asked.empty());
    EXPECT_FALSE(search.found());
}

TEST_F(ConnectionQuery, ResetsTheTimerAndKeepsTheConnection) {
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 51000, v4_peer), done()})};
    timespec idle_since = make_timespec(10.0);
    fake_time::set(1234.0);
    do_connection_check(idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(last_idle_timer_reset_reason, REASON_OPEN_CONNECTION);
    EXPECT_EQ(open_connection_text(connection_check.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 51000, dst port 22)");
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_INET})) << "a local match ends the search";

    kernel.replies[AF_INET] = {done()};
    kernel.replies[AF_INET6] = {done()};
    idle_since = make_timespec(10.0);
    last_idle_timer_reset_reason = REASON_CPU_USAGE;
    do_connection_check(idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(last_idle_timer_reset_reason, REASON_CPU_USAGE);
    EXPECT_EQ(log.str(), "");
}

TEST_F(ConnectionQuery, WarnsOnceUntilAQuerySucceeds) {
    timespec idle_since = make_timespec(10.0);
    kernel.open_error = EACCES;
    do_connection_check(idle_since);
    do_connection_check(idle_since);
    EXPECT_EQ(count("] WARNING - Cannot list open TCP connections: Permission denied\n"), 1);

    kernel.open_error = 0;
    kernel.replies[AF_INET] = {done()};
    kernel.replies[AF_INET6] = {done()};
    do_connection_check(idle_since);
    kernel.replies[AF_INET] = {};
    kernel.receive_error = EAGAIN;  // the kernel's answer never came
    do_connection_check(idle_since);
    do_connection_check(idle_since);
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections: "), 2);
    EXPECT_EQ(count("Resource temporarily unavailable"), 1);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
}

// A connection the IPv4 dump showed still counts when the IPv6 dump then
// fails; the failure is warned about all the same.
TEST_F(ConnectionQuery, KeepsWhatIpv4FoundWhenIpv6Fails) {
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 40000, 22, v4_peer), done()})};
    kernel.replies[AF_INET6] = {failure(EIO)};
    timespec idle_since = make_timespec(10.0);
    fake_time::set(1234.0);
    do_connection_check(idle_since);
    EXPECT_EQ(kernel.asked, (std::vector<uint8_t>{AF_INET, AF_INET6}));
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(last_idle_timer_reset_reason, REASON_OPEN_CONNECTION);
    EXPECT_EQ(open_connection_text(connection_check.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 22, dst port 40000)");
    EXPECT_EQ(count("] WARNING - Cannot list open TCP connections: Input/output error\n"), 1);

    // Nothing found before the failure: nothing counts.
    kernel.replies[AF_INET] = {done()};
    idle_since = make_timespec(10.0);
    do_connection_check(idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections"), 1) << "warned once";
}

// A question that a signal cut short is no failure: nothing is warned, the
// failing state stays as it was, and the check says so, to be asked anew.
TEST_F(ConnectionQuery, CutShortBySignalIsNoFailure) {
    timespec idle_since = make_timespec(10.0);
    kernel.receive_error = EINTR;
    EXPECT_FALSE(do_connection_check(idle_since));
    EXPECT_EQ(log.str(), "");
    kernel.receive_error = EAGAIN;
    EXPECT_TRUE(do_connection_check(idle_since));
    EXPECT_EQ(count("WARNING - Cannot list open TCP connections: "), 1);
    kernel.receive_error = EINTR;
    EXPECT_FALSE(do_connection_check(idle_since));
    kernel.receive_error = EAGAIN;
    EXPECT_TRUE(do_connection_check(idle_since));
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
    EXPECT_GE(fake_time::now(), 1000.0 + sock_diag_receive_seconds);
    EXPECT_LT(fake_time::now(), 1000.0 + 2 * sock_diag_receive_seconds);

    ASSERT_TRUE(install_signal_handlers());
    raise(SIGUSR1);
    const double before = fake_time::now();
    errno = 0;
    EXPECT_EQ(channel->receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(fake_time::now(), before);
    EXPECT_TRUE(signal_pending());
}

// With a limit, the request asks for each socket's TCP information; a listed
// connection silent for longer does not count, whichever way its data last
// went, and is logged once while it stays silent.
TEST_F(ConnectionQuery, SilentConnectionsStopCountingAfterTheLimit) {
    connection_idle_limit = 30;
    const uint32_t limit = 30 * 60000;
    constexpr std::size_t full = sizeof(tcp_info);
    // An old kernel's tcp_info ends before the times: no silence is known.
    constexpr std::size_t old = offsetof(tcp_info, tcpi_last_data_sent);
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50001, v4_peer, seq, full, 5, limit + 1),
                                     diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 1, limit + 1),
                                     diag(AF_INET, established, 445, 50003, v4_peer, seq, full, limit + 1, 0),
                                     done()})};
    kernel.replies[AF_INET6] = {done()};
    ports = {22, 445};
    timespec idle_since = make_timespec(10.0);
    fake_time::set(1234.0);
    do_connection_check(idle_since);
    ASSERT_FALSE(kernel.extensions.empty());
    EXPECT_EQ(kernel.extensions[0], 1u << (INET_DIAG_INFO - 1));
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(open_connection_text(connection_check.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 50001, dst port 22, silent 0 s)");
    EXPECT_EQ(count("] Open connection (src ip 192.168.1.20, src port 50002, dst port 22) silent "
                    "for 30 min, not counted\n"),
              1);
    do_connection_check(idle_since);
    EXPECT_EQ(count("silent for"), 1) << "logged once while it stays silent";

    // Exactly at the limit a connection still counts; all silent: none does.
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50004, v4_peer, seq, full, limit, limit),
                                     diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 9, limit + 9),
                                     done()})};
    idle_since = make_timespec(10.0);
    do_connection_check(idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 9, limit + 9),
                                     diag(AF_INET, established, 22, 50005, v4_peer, seq, old), done()})};
    idle_since = make_timespec(10.0);
    do_connection_check(idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0) << "a socket of unknown silence counts";
    kernel.replies[AF_INET] = {join({diag(AF_INET, established, 22, 50002, v4_peer, seq, full, limit + 9, limit + 9),
                                     done()})};
    idle_since = make_timespec(10.0);
    do_connection_check(idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 10.0);
    EXPECT_EQ(count("silent for"), 1);

    // Without a limit nothing is asked and the status text is as ever.
    connection_idle_limit = 0;
    kernel.extensions.clear();
    do_connection_check(idle_since);
    EXPECT_EQ(kernel.extensions[0], 0u);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.0);
    EXPECT_EQ(open_connection_text(connection_check.last_open_connection),
              "open connection (src ip 192.168.1.20, src port 50002, dst port 22)");
}

// Consecutive ports make one range; the program has two blocks a range.
TEST(PortFilter, RangesAndProgram) {
    EXPECT_EQ(port_ranges({445, 22, 23, 139, 24, 22, 65535, 65534}),
              (std::vector<PortRange>{{22, 24}, {139, 139}, {445, 445}, {65534, 65535}}));
    EXPECT_TRUE(port_ranges({}).empty());
    EXPECT_TRUE(port_filter_bytecode({}).empty());
    EXPECT_EQ(port_filter_bytecode({{22, 22}}).size(), 2 * 20u - 4);
    // Past what the attribute's 16-bit length holds the kernel is not asked to filter.
    std::vector<PortRange> many;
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
    EXPECT_EQ(kernel.filtered, (std::vector<bool>{true, false}));
    EXPECT_EQ(shown(search), "open connection (src ip 192.168.1.20, src port 51000, dst port 22)");
    ConnectionSearch again;
    ASSERT_TRUE(find_open_connection(again, error));
    EXPECT_EQ(kernel.filtered, (std::vector<bool>{true, false, false}));
}

// The real kernel, in whatever network namespace the tests run: the query
// itself must work, whatever connections there are.
TEST(ConnectionCheckKernel, RealSocketAnswers) {
    ports = {22};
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
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 1) != 0 ||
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
    ports = {listed.port};
    std::vector<OpenConnection> seen;
    ConnectionSearch search;
    search.listed = &seen;
    search.silence_limit_ms = 60000;
    int error = 0;
    ASSERT_TRUE(find_open_connection(search, error)) << strerror(error);
    EXPECT_FALSE(connection_check.kernel_filter_refused);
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

}  // namespace
