#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/warnings.h"
#include "config/settings.h"
#include "base/signals.h"
#include "fixtures.h"
#include "traffic/LinuxRawSocket.h"
#include "traffic/LinuxSocketCommon.h"
#include "traffic/packet_prefilter.h"
#include "traffic/socket_setup.h"

namespace {

// Moves the test process into a network namespace of its own, with lo up, so
// that the packet socket sees nothing but what the test sends.
bool enter_private_network(std::string& why) {
    static int state = 0;
    static std::string reason;
    if (state == 0) {
        state = -1;
        if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        } else {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
                request.ifr_flags |= IFF_UP;
                if (ioctl(fd, SIOCSIFFLAGS, &request) == 0)
                    state = 1;
            }
            if (state != 1)
                reason = std::string("cannot bring lo up: ") + strerror(errno);
            if (fd >= 0)
                close(fd);
        }
    }
    why = reason;
    return state == 1;
}

#define REQUIRE_PRIVATE_NETWORK()                                                  \
    do {                                                                           \
        std::string why;                                                           \
        if (!enter_private_network(why)) {                                         \
            const char* ci = getenv("CI");                                         \
            if (ci && std::string(ci) == "true")                                   \
                FAIL() << why;                                                     \
            GTEST_SKIP() << "needs root for a private network namespace: " << why; \
        }                                                                          \
    } while (0)

void send_udp(unsigned short port, std::size_t size, int count = 1) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<char> payload(size, 'x');
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(size));
    }
    close(fd);
}

double seconds_now() {
    return timespec_to_double(read_boottime_clock());
}

// A socket as the daemon sets it up: blocking with a one-second wait, on lo.
class RawSocket : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        socket.emplace();
        ASSERT_GE(socket->descriptor(), 0);
        ASSERT_TRUE(socket->enableBlocking());
        socket->setBlockingTimeout(1.0);
        ASSERT_TRUE(socket->setInputInterface("lo"));
    }
    std::optional<LinuxRawSocket> socket;
    char buffer[1514];
};

TEST(BlockingTimeout, IsStoredInBothForms) {
    struct Case {
        double seconds, timeout;
        time_t tv_sec;
        long tv_nsec;
    };
    const Case cases[] = {
        {0.0, -1.0, 7, 7}, {-2.5, -1.0, 7, 7}, {1.0, 1.0, 1, 0}, {2.75, 2.75, 2, 750000000}};
    for (const Case& c : cases) {
        double timeout = 99.0;
        timespec interval{7, 7};
        LinuxSocketCommon::setBlockingTimeout(c.seconds, timeout, interval);
        EXPECT_EQ(timeout, c.timeout) << c.seconds;
        EXPECT_EQ(interval.tv_sec, c.tv_sec) << c.seconds;
        EXPECT_EQ(interval.tv_nsec, c.tv_nsec) << c.seconds;
    }
}

TEST_F(RawSocket, QuietReadReturnsZeroAfterAboutOneSecond) {
    socket->clearBuffer();
    const double start = seconds_now();
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 0);
    const double waited = seconds_now() - start;
    EXPECT_GT(waited, 0.9);
    EXPECT_LT(waited, 3.0);
}

TEST_F(RawSocket, ClearBufferDiscardsEveryWaitingFrameAndDoesNotWait) {
    send_udp(4000, 10, 3);  // each datagram shows twice on lo: sent and received
    const double start = seconds_now();
    socket->clearBuffer();
    socket->clearBuffer();  // nothing waiting: returns at once
    EXPECT_LT(seconds_now() - start, 0.5);
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 0);
}

TEST_F(RawSocket, ReadsOneWholeFrameAndCutsALongerOne) {
    send_udp(4000, 10);
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 14 + 20 + 8 + 10);
    socket->clearBuffer();
    send_udp(4000, 3000);
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 1514);
    // The rest of the cut frame is gone: the next read is the next frame, the
    // same datagram as lo received it.
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 1514);
}

TEST_F(RawSocket, NonBlockingReadWithNothingWaitingFailsAndSaysSo) {
    socket->clearBuffer();
    ASSERT_TRUE(socket->disableBlocking());
    EXPECT_FALSE(socket->isBlockingEnabled());
    testing::internal::CaptureStderr();
    EXPECT_EQ(socket->read(buffer, sizeof buffer), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "LinuxSocketCommon::read: Resource temporarily unavailable\n");
    ASSERT_TRUE(socket->enableBlocking());
    EXPECT_TRUE(socket->isBlockingEnabled());
}

TEST_F(RawSocket, InterfaceNamesTheKernelDoesNotKnowAreRefused) {
    std::string name = "untouched";
    socket->getInputInterface(name);
    EXPECT_EQ(name, "lo");
    for (const std::string& bad :
         {std::string("nosuchif0"), std::string(16, 'x'), std::string(300, 'y')}) {
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_FALSE(socket->setInputInterface(bad)) << bad;
        EXPECT_EQ(errno, bad.size() > 15 ? ENAMETOOLONG : ENODEV) << bad;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller reports it";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(socket->setOutputInterface(bad)) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    }
    socket->getInputInterface(name);
    EXPECT_EQ(name, "lo");
    EXPECT_TRUE(socket->setInputInterface(""));
    socket->getInputInterface(name);
    EXPECT_EQ(name, "");
    EXPECT_TRUE(socket->setOutputInterface("lo"));
    socket->getOutputInterface(name);
    EXPECT_EQ(name, "lo");
}

// A receive failure that repeats is printed once, then once a minute at most;
// a frame received ends the streak, and another kind of failure shows at once.
TEST(ReceiveFailures, RepeatsArePrintedOnceAMinute) {
    fake_time::install(1000.0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    char buffer[64];
    timespec interval{1, 0};
    const std::string again = "LinuxSocketCommon::read: Resource temporarily unavailable\n";
    auto read_printing = [&](int fd) {
        testing::internal::CaptureStderr();
        const int result =
            LinuxSocketCommon::read(fd, buffer, sizeof buffer, 1.0, interval, nullptr, 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        return std::make_pair(result, printed);
    };
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(1, std::string()));  // no streak yet
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(-1, again));
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(-1, std::string()));
    fake_time::advance(59.5);
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(-1, std::string()));
    fake_time::advance(1.0);
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(-1, again));
    EXPECT_EQ(read_printing(-1), std::make_pair(-1, std::string("LinuxSocketCommon::read: Bad file "
                                                                "descriptor\n")));
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(-1, again));
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(1, std::string()));
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(-1, again));
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    EXPECT_EQ(read_printing(pair[0]), std::make_pair(1, std::string()));  // no streak left behind
    close(pair[0]);
    close(pair[1]);
}

// Draining stops at its budget, here after a few frames of a clock that runs
// fast; the frames left are read as usual.
TEST_F(RawSocket, DrainingEndsAtItsBudget) {
    socket->clearBuffer();
    auto read_all = [&] {
        int n = 0;
        while (socket->read(buffer, sizeof buffer) > 0) {
            ++n;
        }
        return n;
    };
    send_udp(4000, 10, 20);
    const int queued = read_all();  // the frames that many datagrams make on lo
    ASSERT_GE(queued, 40);
    send_udp(4000, 10, 20);
    // Every reading of this clock is a quarter of the budget later.
    static double now = 5000.0;
    clock_source = [] {
        now += clear_budget_seconds / 4;
        return make_timespec(now);
    };
    socket->clearBuffer();
    clock_source = read_boottime_clock;
    const int discarded = queued - read_all();
    EXPECT_GE(discarded, 3);
    EXPECT_LE(discarded, 5);
}

// A signal that comes while the drain runs stops it at once, its work left to
// the caller; once that is done, the drain goes on under the same deadline to
// the end of the queue.
TEST_F(RawSocket, DrainingStopsForASignalAndGoesOnAfterIt) {
    socket->clearBuffer();
    ASSERT_TRUE(install_signal_handlers());
    std::ostringstream log;
    logfile.stream = &log;
    send_udp(4000, 10, 20);
    raise(SIGUSR1);
    const timespec deadline = time_after(get_time(), clear_budget_seconds);
    EXPECT_FALSE(socket->clearBuffer(deadline));
    EXPECT_TRUE(signal_pending());
    EXPECT_EQ(log.str(), "");
    pollfd entry{socket->descriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 1);  // still queued
    EXPECT_TRUE(run_through_signals([&] { return socket->clearBuffer(deadline); }));
    EXPECT_NE(log.str().find("] Closing log file\n"), std::string::npos) << log.str();
    EXPECT_FALSE(signal_pending());
    EXPECT_EQ(poll(&entry, 1, 0), 0);  // nothing left queued
}

// Start-up names an interface it cannot capture on, and falls back to all.
TEST_F(RawSocket, StartUpFallsBackToAllInterfaces) {
    reset_warnings();
    edit_settings().interface_name = "nosuchif0";
    LinuxRawSocket fresh;
    testing::internal::CaptureStderr();
    set_up_packet_socket(fresh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - Cannot capture on interface 'nosuchif0': No such device, "
              "capturing on all interfaces\n");
    std::string name = "untouched";
    fresh.getInputInterface(name);
    EXPECT_EQ(name, "");
    EXPECT_FALSE(fresh.isBlockingEnabled()) << "the loop reads only after its own wait";

    // A name from a file with Windows line ends or a stray escape is shown
    // as its bytes.
    edit_settings().interface_name = "eth0\r\x1b[2J";
    LinuxRawSocket other;
    testing::internal::CaptureStderr();
    set_up_packet_socket(other);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - Cannot capture on interface 'eth0\\x0d\\x1b[2J': No such "
              "device, capturing on all interfaces\n");
}

// Start-up drains what queued before the prefilter and binds afterwards. A
// frame of another protocol among the drained ones must not narrow the bound
// socket to that protocol.
TEST_F(RawSocket, BindingAfterADrainStillTakesEveryProtocol) {
    LinuxRawSocket fresh;
    ASSERT_GE(fresh.descriptor(), 0);
    const int sender = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    to.sll_halen = 6;
    unsigned char frame[60] = {};
    frame[12] = 0x88;  // the local experimental EtherType
    frame[13] = 0xb5;
    ASSERT_EQ(sendto(sender, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof frame));
    close(sender);
    fresh.clearBuffer();
    ASSERT_TRUE(fresh.setInputInterface("lo"));
    fresh.setBlockingTimeout(1.0);
    send_udp(4000, 10);
    EXPECT_EQ(fresh.read(buffer, sizeof buffer), 14 + 20 + 8 + 10);
}

// The kernel runs the prefilter: of two datagrams queued on lo only the one to
// the listed port arrives (twice, as sent and as received), and frames queued
// before the program was attached are gone.
TEST_F(RawSocket, PrefilterKeepsOnlyFramesToListedPorts) {
    socket->clearBuffer();
    send_udp(4001, 10);
    ASSERT_TRUE(socket->attachFilter(packet_prefilter({4000}, false)));
    send_udp(4001, 10);
    send_udp(4000, 10);
    send_udp(4001, 10);
    for (int copy = 0; copy < 2; ++copy) {
        ASSERT_EQ(socket->read(buffer, sizeof buffer), 14 + 20 + 8 + 10);
        EXPECT_EQ(
            static_cast<unsigned char>(buffer[36]) << 8 | static_cast<unsigned char>(buffer[37]),
            4000);
    }
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 0);
}

// What the fake lookup reports for every name.
struct FakeInterface {
    bool present = true;
    int index = 0;
    bool up = true;
    int asked = 0;
};
FakeInterface fake_interface;
bool fake_interface_lookup(int, const std::string&, int& index, bool& up) {
    ++fake_interface.asked;
    index = fake_interface.index;
    up = fake_interface.up;
    return fake_interface.present;
}

// Bound by name, the socket tells once when its interface went away (gone,
// made again with a new index, or a read that failed with ENETDOWN or ENODEV)
// and binds again once the name is there and up; the frames then arrive.
TEST_F(RawSocket, BindsAgainWhenTheInterfaceComesBack) {
    const int lo = static_cast<int>(if_nametoindex("lo"));
    fake_interface = {true, lo, true, 0};
    interface_lookup = fake_interface_lookup;
    struct Step {
        const char* name;
        FakeInterface kernel;
        int read_error;
        InterfaceEvent event;
    };
    const Step steps[] = {
        {"bound and there", {true, lo, true}, 0, InterfaceEvent::none},
        {"another read error", {true, lo, true}, EAGAIN, InterfaceEvent::none},
        {"gone", {false, 0, false}, 0, InterfaceEvent::lost},
        {"still gone: said once", {false, 0, false}, ENETDOWN, InterfaceEvent::none},
        {"there again, but down", {true, lo, false}, 0, InterfaceEvent::none},
        {"up", {true, lo, true}, 0, InterfaceEvent::back},
        {"and watched", {true, lo, true}, 0, InterfaceEvent::none},
        {"the read says the network is down", {true, lo, true}, ENETDOWN, InterfaceEvent::lost},
        {"up again", {true, lo, true}, 0, InterfaceEvent::back},
        {"the read says no such device", {true, lo, true}, ENODEV, InterfaceEvent::lost},
        {"back", {true, lo, true}, 0, InterfaceEvent::back},
        {"made again: a new index", {true, lo + 1000, true}, 0, InterfaceEvent::lost},
        {"bound to the index that is there", {true, lo, true}, 0, InterfaceEvent::back},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        fake_interface = step.kernel;
        EXPECT_EQ(socket->checkInterface(step.read_error), step.event);
    }
    socket->clearBuffer(time_after(get_time(), 1.0));
    send_udp(4000, 10);
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 14 + 20 + 8 + 10);

    // A socket on every interface has nothing to lose.
    LinuxRawSocket all;
    ASSERT_TRUE(all.setInputInterface(""));
    fake_interface = {false, 0, false, 0};
    EXPECT_EQ(all.checkInterface(ENETDOWN), InterfaceEvent::none);
    EXPECT_EQ(fake_interface.asked, 0);
    interface_lookup = kernel_interface_lookup;
}

TEST_F(RawSocket, KernelLooksInterfacesUp) {
    int index = -1;
    bool up = false;
    ASSERT_TRUE(kernel_interface_lookup(socket->descriptor(), "lo", index, up));
    EXPECT_EQ(index, static_cast<int>(if_nametoindex("lo")));
    EXPECT_TRUE(up);
    EXPECT_FALSE(kernel_interface_lookup(socket->descriptor(), "nosuchif0", index, up));
    EXPECT_FALSE(kernel_interface_lookup(socket->descriptor(), std::string(16, 'x'), index, up));
    EXPECT_EQ(socket->checkInterface(0), InterfaceEvent::none) << "lo is there as it was";
}

TEST_F(RawSocket, KernelTakesEveryProgramTheGeneratorMakes) {
    for (const bool ipv6 : {false, true}) {
        for (std::size_t count : {0, 1, 1990, 2100}) {
            std::vector<uint16_t> list;
            for (std::size_t i = 0; i < count; ++i) list.push_back(static_cast<uint16_t>(2 * i));
            EXPECT_TRUE(socket->attachFilter(packet_prefilter(list, ipv6)))
                << count << " ports: " << strerror(errno);
        }
    }
}

TEST_F(RawSocket, RefusedProgramLeavesTheSocketAsItWas) {
    const std::vector<sock_filter> jumps_out = {BPF_JUMP(BPF_JMP | BPF_JA, 5, 0, 0),
                                                BPF_STMT(BPF_RET | BPF_K, 0)};
    errno = 0;
    EXPECT_FALSE(socket->attachFilter(jumps_out));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(socket->attachFilter({}));
    socket->clearBuffer();
    send_udp(4001, 10);
    EXPECT_GT(socket->read(buffer, sizeof buffer), 0);
}

// The daemon's set-up attaches the program for the ports read and for the IPv6
// watch as it is switched.
TEST_F(RawSocket, InstalledPrefilterFollowsThePortsAndTheIpv6Watch) {
    edit_settings().ports = {22, 80};
    for (const bool ipv6 : {false, true}) {
        edit_settings().ipv6_traffic_enabled = ipv6;
        LinuxRawSocket fresh;
        install_packet_prefilter(fresh);
        socklen_t instructions = 0;
        ASSERT_EQ(getsockopt(fresh.descriptor(), SOL_SOCKET, SO_GET_FILTER, nullptr, &instructions),
                  0);
        EXPECT_EQ(instructions, packet_prefilter(edit_settings().ports, ipv6).size())
            << "IPv6 watch " << ipv6;
    }
    EXPECT_EQ(warning_count(), 0u);
}

// A raw socket whose kernel refuses every program.
class RefusingSocket : public LinuxRawSocket {
  public:
    bool attachFilter(const std::vector<sock_filter>&) override {
        ++attempts;
        errno = ENOMEM;
        return false;
    }
    int attempts = 0;
};

TEST_F(RawSocket, PrefilterThatCannotBeAttachedIsReportedOnce) {
    reset_warnings();
    edit_settings().ports = {22};
    RefusingSocket refusing;
    ASSERT_GE(refusing.descriptor(), 0);
    testing::internal::CaptureStderr();
    install_packet_prefilter(refusing);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusing.attempts, 1);
    const std::string text =
        "Cannot attach the in-kernel packet filter: Cannot allocate memory, every frame is "
        "judged in the daemon";
    EXPECT_EQ(printed, "idlewarden: WARNING - " + text + "\n");
    ASSERT_EQ(startup_warnings().size(), 1u);
    EXPECT_EQ(startup_warnings()[0], text);
}

void ignore_signal(int) {}

TEST_F(RawSocket, ASignalDuringTheWaitEndsTheReadAtOnce) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    socket->setBlockingTimeout(5.0);
    socket->clearBuffer();
    itimerval timer{};
    timer.it_value.tv_usec = 200000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    testing::internal::CaptureStderr();
    const double start = seconds_now();
    EXPECT_EQ(socket->read(buffer, sizeof buffer), -1);
    const double waited = seconds_now() - start;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an interrupted wait is no error";
    EXPECT_LT(waited, 2.0);
    sigaction(SIGALRM, &old, nullptr);
}

TEST_F(RawSocket, ChildProcessesDoNotInheritTheSocket) {
    FILE* listing = popen("ls -l /proc/self/fd/", "r");
    ASSERT_NE(listing, nullptr);
    std::string text;
    char line[512];
    while (fgets(line, sizeof line, listing)) text += line;
    pclose(listing);
    EXPECT_NE(text.find("total"), std::string::npos) << text;
    EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
}

}  // namespace
