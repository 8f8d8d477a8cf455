#include "base/system_bus.h"

#include <gtest/gtest.h>

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <cerrno>
#include <string>

#include "base/clock.h"
#include "bus_peer.h"

namespace {

// The peers answer "Count" with the number of calls their connection has
// had, "Fail" with an error, "Silent" not at all; "HangUp" answers and then
// closes the connection.
int answer(sd_bus_message* m, unsigned calls, bool& hang_up) {
    const std::string member = sd_bus_message_get_member(m);
    if (member == "Fail") {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "not you");
    }
    if (member == "Silent") {
        return 1;
    }
    hang_up = member == "HangUp";
    return sd_bus_reply_method_return(m, "u", calls);
}

class SystemBus : public testing::Test {
  protected:
    void SetUp() override { serve_bus_peers(answer); }
    void TearDown() override { stop_bus_peers(); }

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
    EXPECT_EQ(bus_peer_opens(), 1);
    EXPECT_TRUE(system_bus_open());
}

// An error reply is an answer: the connection that carried it stays.
TEST_F(SystemBus, ErrorReplyKeepsTheConnection) {
    unsigned count = 0;
    EXPECT_EQ(call("Fail", count), -EACCES);
    EXPECT_TRUE(system_bus_open());
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(count, 2u);  // the same peer
    EXPECT_EQ(bus_peer_opens(), 1);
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
    EXPECT_EQ(bus_peer_opens(), 1);
}

// A peer that hangs up between two questions: the next question finds the
// connection closed and opens a new one, and is answered.
TEST_F(SystemBus, ReopenedAfterTheBusHangsUp) {
    unsigned count = 0;
    ASSERT_EQ(call("HangUp", count), 0);
    join_last_bus_peer();
    ASSERT_EQ(call("Count", count), 0);
    EXPECT_EQ(count, 1u);  // a new peer
    EXPECT_EQ(bus_peer_opens(), 2);
}

// No answer in time: the question fails, and the connection is not trusted
// again.
TEST_F(SystemBus, TimeOutDropsTheConnection) {
    unsigned count = 0;
    EXPECT_EQ(call("Silent", count, 0.2), -ETIMEDOUT);
    EXPECT_FALSE(system_bus_open());
    ASSERT_EQ(call("Count", count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bus_peer_opens(), 2);
}

// A bus that cannot be reached fails each question, and is tried again each
// time, until it can be reached.
TEST_F(SystemBus, OpenedAgainAfterAFailedOpen) {
    bus_peer_open_error = ECONNREFUSED;
    unsigned count = 0;
    EXPECT_EQ(call("Count", count), -ECONNREFUSED);
    EXPECT_EQ(call("Count", count), -ECONNREFUSED);
    EXPECT_FALSE(system_bus_open());
    bus_peer_open_error = 0;
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(call("Count", count), 0);
    EXPECT_EQ(bus_peer_opens(), 3);  // the last question uses the connection the third opened
}

}  // namespace

#else

TEST(SystemBus, WithoutDbusEveryQuestionFails) {
    EXPECT_EQ(system_bus_call({"a.b", "/", "a.b", "C"}, timespec{}, nullptr, nullptr), -ENOTSUP);
    EXPECT_FALSE(system_bus_open());
}

#endif
