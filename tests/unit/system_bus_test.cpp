#include "base/system_bus.h"

#include <gtest/gtest.h>

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace {

// A peer at the other end of a socket pair, served in a thread of its own:
// "Count" answers with the number of calls it has had, "Fail" with an error,
// "Silent" not at all, and "HangUp" answers and then closes the connection.
struct Peer {
    int fd = -1;
    std::atomic<unsigned> calls{0};
    bool hang_up = false;
    std::thread thread;
};

int serve(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Peer& peer = *static_cast<Peer*>(userdata);
    const unsigned calls = ++peer.calls;
    const std::string member = sd_bus_message_get_member(m);
    if (member == "Fail") {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "not you");
    }
    if (member == "Silent") {
        return 1;
    }
    peer.hang_up = member == "HangUp";
    return sd_bus_reply_method_return(m, "u", calls);
}

void run_peer(Peer* peer) {
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, peer->fd, peer->fd) < 0 ||
        sd_id128_randomize(&id) < 0 || sd_bus_set_server(bus, 1, id) < 0 ||
        sd_bus_add_fallback(bus, nullptr, "/", serve, peer) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    while (!peer->hang_up) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            break;  // the daemon's side closed
        }
        if (r == 0 && sd_bus_wait(bus, 100 * 1000) < 0) {
            break;
        }
    }
    sd_bus_flush_close_unref(bus);
}

// What the opener seam did: how often it was called, and whether it fails.
std::vector<std::unique_ptr<Peer>> peers;
int opens = 0;
int open_error = 0;

int open_peer(sd_bus** out) {
    ++opens;
    if (open_error != 0) {
        return -open_error;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return -errno;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = pair[1];
    peer->thread = std::thread(run_peer, peer.get());
    peers.push_back(std::move(peer));
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) {
        r = sd_bus_set_fd(bus, pair[0], pair[0]);
    }
    if (r >= 0) {
        r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *out = bus;
    return 0;
}

class SystemBus : public testing::Test {
  protected:
    void SetUp() override {
        opens = 0;
        open_error = 0;
        system_bus_opener = open_peer;
    }
    void TearDown() override {
        reset_system_bus();  // the peers see their connection close and end
        for (auto& peer : peers) {
            if (peer->thread.joinable()) {
                peer->thread.join();
            }
        }
        peers.clear();
    }

    // Calls `member`; the reply's count goes to `count`.
    static int call(const char* member, unsigned& count, double seconds = 1.0) {
        return system_bus_call(
            {"org.example.Peer", "/org/example/Peer", "org.example.Peer", member},
            time_after(get_time(), seconds), nullptr,
            [&count](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", &count); });
    }
};

TEST_F(SystemBus, OpenedOnceAcrossQuestions) {
    EXPECT_FALSE(system_bus_open());
    for (unsigned round = 1; round <= 3; ++round) {
        unsigned count = 0;
        ASSERT_EQ(call("Count", count), 0);
        EXPECT_EQ(count, round);  // the same peer answers every time
    }
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(system_bus_open());
}

// A failed call is not trusted again, even when the bus answered it: the
// next question opens a new connection.
TEST_F(SystemBus, ErrorReplyDropsTheConnection) {
    unsigned count = 0;
    EXPECT_EQ(call("Fail", count), -EACCES);
    EXPECT_FALSE(system_bus_open());
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(count, 1u);  // a new peer
    EXPECT_EQ(opens, 2);
}

// A reply that the reader refuses leaves the connection open too.
TEST_F(SystemBus, RefusedReplyKeepsTheConnection) {
    const int r = system_bus_call({"org.example.Peer", "/", "org.example.Peer", "Count"},
                                  time_after(get_time(), 1.0), nullptr,
                                  [](sd_bus_message*) { return -EBADMSG; });
    EXPECT_EQ(r, -EBADMSG);
    EXPECT_TRUE(system_bus_open());
    unsigned count = 0;
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(opens, 1);
}

// A peer that hangs up between two questions: the next question finds the
// connection closed and opens a new one, and is answered.
TEST_F(SystemBus, ReopenedAfterTheBusHangsUp) {
    unsigned count = 0;
    ASSERT_EQ(call("HangUp", count), 0);
    peers.back()->thread.join();
    ASSERT_EQ(call("Count", count), 0);
    EXPECT_EQ(count, 1u);  // a new peer
    EXPECT_EQ(opens, 2);
}

// No answer in time: the question fails, and the connection is not trusted
// again.
TEST_F(SystemBus, TimeOutDropsTheConnection) {
    unsigned count = 0;
    EXPECT_EQ(call("Silent", count, 0.2), -ETIMEDOUT);
    EXPECT_FALSE(system_bus_open());
    ASSERT_EQ(call("Count", count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(opens, 2);
}

// A bus that cannot be reached fails each question, and is tried again each
// time, until it can be reached.
TEST_F(SystemBus, OpenedAgainAfterAFailedOpen) {
    open_error = ECONNREFUSED;
    unsigned count = 0;
    EXPECT_EQ(call("Count", count), -ECONNREFUSED);
    EXPECT_EQ(call("Count", count), -ECONNREFUSED);
    EXPECT_FALSE(system_bus_open());
    open_error = 0;
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(opens, 3);  // the last question uses the connection the third opened
}

}  // namespace

#else

TEST(SystemBus, WithoutDbusEveryQuestionFails) {
    EXPECT_EQ(system_bus_call({"a.b", "/", "a.b", "C"}, timespec{}, nullptr, nullptr), -ENOTSUP);
    EXPECT_FALSE(system_bus_open());
}

#endif
