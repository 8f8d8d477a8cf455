#include "base/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "core/main_loop.h"
#include "fixtures.h"
#include "globals.h"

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

// The main loop: keep-alives on its passes, and the status line's text as
// the status every 30 seconds, verbose log or not.
TEST_F(Notify, MainLoopSendsStatusAndKeepAlives) {
    std::ostringstream log;
    logfile.stream = &log;
    FakeNotifySocket manager(dir.file("notify"));
    fake_time::install(1000.0);
    watchdog_seconds = 8.0;
    FakeSocket socket;
    socket.read_seconds = 1.0;
    LoopState state;
    start_loop(state);
    int passes = 0;
    std::size_t keep_alives = 0;
    Messages statuses;
    while (fake_time::now() < 1040.0) {
        run_loop_pass(state, socket);
        ++passes;
        // The socket queues only a few datagrams.
        for (const std::string& message : manager.received()) {
            if (message == "WATCHDOG=1") {
                ++keep_alives;
            } else {
                statuses.push_back(message);
            }
        }
    }
    EXPECT_EQ(statuses, Messages{"STATUS=Idle timer 0.5 / 15 min, last reset for program start"});
    // One keep-alive every two seconds of the passes, the first at once.
    EXPECT_GE(keep_alives, 19u) << passes << " passes";
    EXPECT_LE(keep_alives, 21u) << passes << " passes";
    EXPECT_EQ(log.str(), "") << "no status line without the verbose log";
}

}  // namespace
