#include "report/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_file.h"
#include "daemon/main_loop.h"
#include "fixtures.h"
#include "config/settings.h"

namespace {

using Messages = std::vector<std::string>;

// A notification socket of the test's own: a datagram socket bound at `name`
// (a path, or "@" and an abstract name), to which notify_socket points.
class FakeNotifySocket {
  public:
    explicit FakeNotifySocket(const std::string& name) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        const socklen_t size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << name;
        notify_socket = name;
    }
    ~FakeNotifySocket() { close(fd); }
    // Every datagram that came since the last call.
    Messages received() {
        Messages out;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) >= 0;) {
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fd = -1;
};

class Notify : public testing::Test {
  protected:
    void TearDown() override {
        restore_globals();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    TempDir dir;
};

TEST_F(Notify, SendsOneDatagramToThePathOrTheAbstractName) {
    for (const std::string& name :
         {dir.file("notify"), "@idlewarden-test-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        FakeNotifySocket manager(name);
        EXPECT_TRUE(notify_service_manager("READY=1"));
        EXPECT_TRUE(notify_service_manager("STATUS=Idle timer 0.5 / 15 min"));
        EXPECT_EQ(manager.received(), (Messages{"READY=1", "STATUS=Idle timer 0.5 / 15 min"}));
    }
}

// Outside systemd, and with a name that is no socket, nothing is sent and
// nothing fails loudly.
TEST_F(Notify, WithoutASocketNothingHappens) {
    EXPECT_FALSE(notify_service_manager("READY=1"));
    for (const std::string& name : {dir.file("nobody"), dir.write("file", ""),
                                    std::string("relative"), "/" + std::string(200, 'x')}) {
        notify_socket = name;
        EXPECT_FALSE(notify_service_manager("READY=1")) << name;
    }
}

TEST_F(Notify, EnvironmentIsReadOnceAndCleared) {
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    setenv("WATCHDOG_USEC", "120000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    read_notify_environment();
    EXPECT_EQ(notify_socket, "/run/systemd/notify");
    EXPECT_EQ(watchdog_seconds, 120.0);
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(getenv("WATCHDOG_PID"), nullptr);

    const std::pair<const char*, const char*> refused[] = {
        {"120000000", "1"},  // another process's watchdog
        {"120000000", "x"},
        {"2 minutes", nullptr},
        {"", nullptr},
    };
    for (const auto& [usec, pid] : refused) {
        SCOPED_TRACE(usec);
        setenv("WATCHDOG_USEC", usec, 1);
        if (pid != nullptr) {
            setenv("WATCHDOG_PID", pid, 1);
        }
        read_notify_environment();
        EXPECT_EQ(watchdog_seconds, 0.0);
    }
    EXPECT_EQ(notify_socket, "");
}

// A keep-alive at the first pass, then whenever a quarter of the interval
// has passed.
TEST_F(Notify, WatchdogEveryQuarterOfTheInterval) {
    FakeNotifySocket manager(dir.file("notify"));
    fake_time::install(1000.0);
    notify_watchdog();
    EXPECT_EQ(manager.received(), Messages{}) << "no interval, no keep-alive";
    watchdog_seconds = 4.0;
    notify_watchdog();
    EXPECT_EQ(manager.received(), Messages{"WATCHDOG=1"});
    fake_time::set(1000.99);
    notify_watchdog();
    EXPECT_EQ(manager.received(), Messages{});
    fake_time::set(1001.0);
    notify_watchdog();
    fake_time::set(1001.5);
    notify_watchdog();
    EXPECT_EQ(manager.received(), Messages{"WATCHDOG=1"});
}

// What the service manager received, taken before every wait (the fake
// clock stands still between waits, so each came at the time taken down):
// the socket queues only a few datagrams, fewer than a long wait sends.
struct ManagerLog {
    static inline FakeNotifySocket* manager = nullptr;
    static inline WaitSource inner = nullptr;
    static inline std::vector<double> keep_alives;  // when each WATCHDOG=1 came
    static inline Messages others;

    static void take() {
        for (const std::string& message : manager->received()) {
            if (message == "WATCHDOG=1") {
                keep_alives.push_back(fake_time::now());
            } else {
                others.push_back(message);
            }
        }
    }
    static WaitResult wait(int fd, short events, double seconds) {
        take();
        return inner(fd, events, seconds);
    }
    static void install(FakeNotifySocket& socket) {
        manager = &socket;
        keep_alives.clear();
        others.clear();
        inner = wait_source;
        wait_source = wait;
    }
    // The longest time between two keep-alives.
    static double longest_gap() {
        double longest = 0.0;
        for (std::size_t i = 1; i < keep_alives.size(); ++i) {
            longest = std::max(longest, keep_alives[i] - keep_alives[i - 1]);
        }
        return longest;
    }
};

// Every wait, however long and whoever waits (logind's answer after a sleep,
// a bus call, a pause), sends the keep-alives that fall due meanwhile, a
// quarter of the interval apart, and still ends at its deadline. One due
// shortly before the deadline (up to a second, and an eighth of the interval)
// waits for it and goes with the next wait.
TEST_F(Notify, EveryWaitFeedsTheWatchdog) {
    FakeNotifySocket manager(dir.file("notify"));
    fake_time::install(1000.0);
    ManagerLog::install(manager);
    watchdog_seconds = 2.0;
    EXPECT_EQ(wait_until(-1, make_timespec(1002.0)), WaitResult::timeout);
    ManagerLog::take();
    EXPECT_EQ(fake_time::now(), 1002.0);
    EXPECT_EQ(ManagerLog::keep_alives, (std::vector<double>{1000.0, 1000.5, 1001.0, 1001.5}));
    EXPECT_TRUE(pause_until(make_timespec(1003.7)));
    ManagerLog::take();
    EXPECT_EQ(fake_time::now(), 1003.7);
    // The one due at 1003.5 waits for the deadline 0.2 s later; the next wait
    // sends it.
    EXPECT_EQ(ManagerLog::keep_alives,
              (std::vector<double>{1000.0, 1000.5, 1001.0, 1001.5, 1002.0, 1002.5, 1003.0}));
    EXPECT_EQ(wait_until(-1, make_timespec(1003.7)), WaitResult::timeout);
    ManagerLog::take();
    EXPECT_EQ(ManagerLog::keep_alives.back(), 1003.7);
}

// The main loop: keep-alives a quarter of the watchdog's interval apart (a
// little more where one waits for a deadline just after it), also when that
// is shorter than the loop's shortest wait for a frame, and
// the status line's text as the status every 30 seconds, verbose log or not.
TEST_F(Notify, MainLoopSendsStatusAndKeepAlives) {
    for (const double interval : {8.0, 2.0, 1.0}) {
        SCOPED_TRACE(interval);
        restore_globals();
        std::ostringstream log;
        logfile.stream = &log;
        FakeNotifySocket manager(dir.file("notify" + std::to_string(interval)));
        fake_time::install(1000.0);
        ManagerLog::install(manager);
        watchdog_seconds = interval;
        FakeSocket socket;
        LoopState state;
        start_loop(state);
        while (ManagerLog::others.empty() && fake_time::now() < 1100.0) {
            run_loop_pass(state, socket);
            ManagerLog::take();
        }
        EXPECT_EQ(ManagerLog::others,
                  Messages{"STATUS=Idle timer 0.5 / 15 min, last reset for program start"});
        const double quarter = interval / 4;
        EXPECT_LE(ManagerLog::longest_gap(),
                  quarter + std::min(quarter / 2, keep_alive_join_seconds));
        // The first at once, then about one for every quarter.
        const double expected = std::floor((fake_time::now() - 1000.0) / quarter) + 1;
        EXPECT_GE(static_cast<double>(ManagerLog::keep_alives.size()), expected - 1);
        EXPECT_LE(static_cast<double>(ManagerLog::keep_alives.size()), expected);
        EXPECT_EQ(log.str(), "") << "no status line without the verbose log";
    }
}

}  // namespace
