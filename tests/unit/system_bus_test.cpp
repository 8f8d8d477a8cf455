#include "base/system_bus.h"

#include <gtest/gtest.h>

#ifdef IDLEWARDEN_HAVE_SD_BUS

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

// "Count" on the object at `path`; the reply's count goes to `count`.
BusQuestion count_question(const char* path, unsigned& count) {
    return {{"org.example.Peer", path, "org.example.Peer", "Count"},
            nullptr,
            [&count](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", &count); }};
}

// Paced questions are sent in their order, a few at a time, and each gets
// its own answer: an error reply fails only its question. A window of 0
// still sends one at a time.
TEST_F(SystemBus, PacedQuestionsEachGetTheirOwnAnswer) {
    for (const std::size_t window : {std::size_t{0}, std::size_t{2}, std::size_t{64}}) {
        SCOPED_TRACE(window);
        std::vector<unsigned> counts(5, 0);
        std::vector<BusQuestion> questions;
        for (unsigned& count : counts) {
            questions.push_back(count_question("/org/example/Peer", count));
        }
        questions[2].method.member = "Fail";
        ASSERT_EQ(system_bus_ask_paced(questions, time_after(get_time(), 1.0), window), 0);
        const unsigned before = window == 0 ? 0 : window == 2 ? 5 : 10;
        EXPECT_EQ(counts,
                  (std::vector<unsigned>{before + 1, before + 2, 0, before + 4, before + 5}));
        EXPECT_EQ(questions[2].result, -EACCES);
        EXPECT_EQ(questions[4].result, 0);
    }
    EXPECT_EQ(bus_peer_opens(), 1);
}

// Questions asked ahead are answered once: the ask of the same methods that
// follows takes their replies (the counts of the calls they were sent as)
// and asks nothing anew. An ask of other methods leaves them for later.
TEST_F(SystemBus, AskedAheadTheRepliesAreTakenOnce) {
    unsigned a = 0;
    unsigned b = 0;
    ASSERT_EQ(call("Count", a), 0);  // call 1
    std::vector<BusQuestion> questions = {count_question("/a", a), count_question("/b", b)};
    system_bus_ask_ahead(questions, 10.0);  // calls 2 and 3
    EXPECT_TRUE(system_bus_ahead_kept());
    unsigned other = 0;
    ASSERT_EQ(call("Count", other), 0);
    EXPECT_EQ(other, 4u);  // another method: asked anew, the batch stays
    EXPECT_TRUE(system_bus_ahead_kept());
    ASSERT_EQ(system_bus_ask(questions, time_after(get_time(), 1.0)), 0);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(questions[0].result, 0);
    EXPECT_FALSE(system_bus_ahead_kept());
    ASSERT_EQ(system_bus_ask(questions, time_after(get_time(), 1.0)), 0);
    EXPECT_EQ(a, 5u);  // taken once: now asked anew
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(bus_peer_opens(), 1);
}

// A batch older than its age limit, or one dropped, is not taken: the
// question is asked anew. So is a batch for the same methods in another order.
TEST_F(SystemBus, AskedAheadTooLongAgoOrDroppedIsAskedAnew) {
    const struct {
        const char* name;
        double max_age;
        bool drop;
        bool reversed;
    } cases[] = {
        {"too old", 0.0, false, false},
        {"dropped", 10.0, true, false},
        {"another order", 10.0, false, true},
    };
    unsigned calls = 0;
    for (const auto& c : cases) {
        unsigned a = 0;
        unsigned b = 0;
        std::vector<BusQuestion> ahead = {count_question("/a", a), count_question("/b", b)};
        system_bus_ask_ahead(ahead, c.max_age);
        calls += 2;
        if (c.drop) {
            system_bus_drop_ahead();
        }
        pause_until(time_after(get_time(), 0.002));
        std::vector<BusQuestion> questions = {count_question("/a", a), count_question("/b", b)};
        if (c.reversed) {
            std::swap(questions[0], questions[1]);
        }
        ASSERT_EQ(system_bus_ask(questions, time_after(get_time(), 1.0)), 0) << c.name;
        calls += 2;
        EXPECT_EQ(questions[0].method.path, std::string(c.reversed ? "/b" : "/a"));
        EXPECT_EQ(c.reversed ? b : a, calls - 1) << c.name;
        EXPECT_EQ(c.reversed ? a : b, calls) << c.name;
        system_bus_drop_ahead();
    }
}

// The drop of the connection ends the batch with it; the next question goes
// to a new connection.
TEST_F(SystemBus, AskedAheadEndsWithTheConnection) {
    unsigned a = 0;
    std::vector<BusQuestion> questions = {count_question("/a", a)};
    system_bus_ask_ahead(questions, 10.0);
    unsigned count = 0;
    EXPECT_EQ(call("Silent", count, 0.2), -ETIMEDOUT);
    EXPECT_FALSE(system_bus_ahead_kept());
    ASSERT_EQ(system_bus_ask(questions, time_after(get_time(), 1.0)), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(bus_peer_opens(), 2);
}

}  // namespace

#else

TEST(SystemBus, WithoutDbusEveryQuestionFails) {
    EXPECT_EQ(system_bus_call({"a.b", "/", "a.b", "C"}, timespec{}, nullptr, nullptr), -ENOTSUP);
    EXPECT_FALSE(system_bus_open());
}

#endif
