#include "sleep/wake_on_lan.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fixtures.h"
#include "report/metrics.h"
#include "sleep/sleep_states.h"

namespace {

TEST(WakeOnLanModes, AsEthtoolPrintsThem) {
    // Each flag adds one letter and no flags at all give "d". The combined cases also fix the
    // order of the letters, which does not depend on the order of the flags in the expression.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "d"},
        {WAKE_MAGIC, "g"},
        {WAKE_PHY | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST | WAKE_MAGIC, "pumbg"},
        {WAKE_ARP | WAKE_MAGICSECURE | WAKE_FILTER, "asf"},
    };
    for (const auto& [bits, text] : cases) {
        EXPECT_EQ(wol_modes_text(bits), text);
    }
    // Starts at a value other than the expected one, so the comparison shows that parsing stored
    // its result.
    WakeOnLanMode mode = WakeOnLanMode::arm;
    EXPECT_TRUE(parse_wake_on_lan_mode("check", mode));
    EXPECT_EQ(mode, WakeOnLanMode::check);
    // The match is exact: a capital letter or a trailing space is enough to be refused.
    for (const char* bad : {"", "Check", "on", "arm "}) {
        EXPECT_FALSE(parse_wake_on_lan_mode(bad, mode)) << bad;
    }
    EXPECT_TRUE(usable_interface_name("eth0"));
    EXPECT_TRUE(usable_interface_name("enp3s0f1.100"));
    // Names end up in file paths, so slashes and the dot names are refused. The last one has 16
    // characters, one more than Linux allows, since its 16-byte limit includes the terminating
    // NUL.
    for (const char* bad : {"", ".", "..", "../../power", "a/b", "sixteen-chars-xx"}) {
        EXPECT_FALSE(usable_interface_name(bad)) << bad;
    }
}

// The ethtool calls as a driver answers them; SWOL changes what GWOL says.
class FakeEthtool : public EthtoolSource {
  public:
    struct Device {
        int error = 0;  // what GWOL fails with, 0: it answers
        WolInfo info;
        int set_error = 0;  // what SWOL fails with
    };
    bool get_wol(const std::string& name, WolInfo& info, int& error) override {
        const auto found = devices.find(name);
        if (found == devices.end() || found->second.error != 0) {
            error = found == devices.end() ? ENODEV : found->second.error;
            return false;
        }
        info = found->second.info;
        return true;
    }
    bool set_wol(const std::string& name, const WolInfo& info, int& error) override {
        sets.push_back(name + " " + wol_modes_text(info.wolopts) + " " +
                       std::string(reinterpret_cast<const char*>(info.sopass), 6));
        Device& device = devices[name];
        if (device.set_error != 0) {
            error = device.set_error;
            return false;
        }
        device.info.wolopts = info.wolopts;
        return true;
    }
    std::map<std::string, Device> devices;
    std::vector<std::string> sets;
};

class WakeOnLan : public testing::Test {
  protected:
    void SetUp() override {
        logfile.stream = &log;
        log_startup_warnings();
        fake_time::install(1000.0);
        ethtool_source = &ethtool;
        system_paths.net_class = dir.path() + "/net";
        // eth0: a NIC with a carrier; eth1: one without; veth0 and lo: no device.
        make("eth0", "1\n", "disabled\n");
        make("eth1", "0\n", "enabled\n");
        make("veth0", "1\n", nullptr);
        make("lo", "1\n", nullptr);
        edit_settings().interface_name = "eth0";
        WolInfo& info = ethtool.devices["eth0"].info;
        info.supported = WAKE_PHY | WAKE_MAGIC;
        memcpy(info.sopass, "secret", 6);
        ethtool.devices["veth0"].error = EOPNOTSUPP;
    }
    void make(const std::string& name, const char* carrier, const char* wakeup) {
        const std::string at = dir.path() + "/net/" + name;
        ASSERT_EQ(system(("mkdir -p " + at).c_str()), 0);
        dir.write("net/" + name + "/carrier", carrier);
        if (wakeup != nullptr) {
            ASSERT_EQ(system(("mkdir -p " + at + "/device/power").c_str()), 0);
            dir.write("net/" + name + "/device/power/wakeup", wakeup);
        }
    }
    std::string wakeup(const std::string& name) const {
        return read_text(dir.file("net/" + name + "/device/power/wakeup"));
    }
    int count(const std::string& text) const { return occurrences(log.str(), text); }
    // Wake-on-LAN's part of the step before a sleep: its plan, then whether it
    // lets the machine sleep, a kept wake alarm (`alarm_kept`) or its own
    // readiness being a way back.
    static bool allows_sleep(bool alarm_kept) {
        WakeOnLanSource& source = wake_on_lan_source();
        IdleTimer idle_since{};
        const WakePlan plan = source.plan(0, idle_since, false);
        return source.allows_sleep(plan.can_wake || alarm_kept);
    }

    std::ostringstream log;
    TempDir dir;
    FakeEthtool ethtool;
};

TEST_F(WakeOnLan, InterfacesToLookAt) {
    EXPECT_EQ(wake_on_lan_interfaces(), std::vector<std::string>{"eth0"});
    edit_settings().interface_name =
        "";  // all: a device with a carrier, neither loopback nor virtual
    EXPECT_EQ(wake_on_lan_interfaces(), std::vector<std::string>{"eth0"});
    make("eth2", "1\n", "enabled\n");
    EXPECT_EQ(wake_on_lan_interfaces(), (std::vector<std::string>{"eth0", "eth2"}));
    system_paths.net_class = dir.file("none");
    EXPECT_EQ(wake_on_lan_interfaces(), std::vector<std::string>{});
}

TEST_F(WakeOnLan, FoundTextForTheWatchingLine) {
    ethtool.devices["eth0"].info.wolopts = WAKE_MAGIC;
    dir.write("net/eth0/device/power/wakeup", "enabled\n");
    EXPECT_EQ(wake_on_lan_found_text(), "wake-on-LAN: eth0 g");
    ethtool.devices["eth0"].info.wolopts = 0;
    dir.write("net/eth0/device/power/wakeup", "disabled\n");
    EXPECT_EQ(wake_on_lan_found_text(), "wake-on-LAN: eth0 d, power/wakeup disabled");
    edit_settings().interface_name = "veth0";
    EXPECT_EQ(wake_on_lan_found_text(), "wake-on-LAN: veth0 not supported");
    edit_settings().interface_name = "../../power";  // never part of a path
    EXPECT_EQ(wake_on_lan_found_text(), "wake-on-LAN: ../../power Invalid argument");
    edit_settings().interface_name = "";
    system_paths.net_class = dir.file("none");
    EXPECT_EQ(wake_on_lan_found_text(), "wake-on-LAN: no interface");
}

// An interface's name is shown as every other name is: a control or a byte
// that is not UTF-8 as \xNN, in the "Watching " line's part and the warning.
TEST_F(WakeOnLan, NamesAreShownEscaped) {
    edit_settings().interface_name = "e\x1b[1m\xff";
    EXPECT_EQ(wake_on_lan_found_text(), "wake-on-LAN: e\\x1b[1m\\xff No such device");
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count("] WARNING - Wake-on-LAN is not armed on e\\x1b[1m\\xff (No such device), "
                    "not sleeping"),
              1)
        << log.str();
}

TEST_F(WakeOnLan, CheckNeedsMagicPacketAndPowerWakeup) {
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    struct Case {
        const char* name;
        uint32_t wolopts;
        const char* wakeup;
        bool ready;
    };
    const Case cases[] = {
        {"magic packet, wakeup enabled", WAKE_MAGIC, "enabled\n", true},
        {"magic packet and more", WAKE_PHY | WAKE_MAGIC, "enabled\n", true},
        {"magic packet, wakeup disabled", WAKE_MAGIC, "disabled\n", false},
        {"only PHY", WAKE_PHY, "enabled\n", false},
        {"off", 0, "enabled\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ethtool.devices["eth0"].info.wolopts = c.wolopts;
        dir.write("net/eth0/device/power/wakeup", c.wakeup);
        EXPECT_EQ(prepare_wake_on_lan(), c.ready);
        EXPECT_EQ(wakeup("eth0"), c.wakeup);  // check changes nothing
    }
    EXPECT_TRUE(ethtool.sets.empty());
    EXPECT_EQ(log.str(), "");
    edit_settings().wake_on_lan = WakeOnLanMode::off;
    ethtool.devices["eth0"].info.wolopts = WAKE_MAGIC;
    EXPECT_FALSE(prepare_wake_on_lan());  // off looks at nothing
}

TEST_F(WakeOnLan, NotArmedIsWarnedOnceAnHourUntilItChanges) {
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    const std::string warning =
        "] WARNING - Wake-on-LAN is not armed on eth0 (d, power/wakeup disabled), not sleeping: "
        "nothing could wake this machine\n";
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count(warning), 1) << log.str();
    fake_time::advance(3599);
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count(warning), 1);
    fake_time::advance(1);
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count(warning), 2);
    // A change is told at once.
    dir.write("net/eth0/device/power/wakeup", "enabled\n");
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count("not armed on eth0 (d), not sleeping"), 1);
    // A kept wake alarm is a way back.
    EXPECT_TRUE(allows_sleep(true));
    // Every interface is named; none at all is said so.
    edit_settings().interface_name = "";
    make("eth2", "1\n", "enabled\n");
    ethtool.devices["eth2"].error = EOPNOTSUPP;
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count("not armed on eth0 (d), eth2 (not supported), not sleeping"), 1) << log.str();
    // Off never refuses.
    edit_settings().wake_on_lan = WakeOnLanMode::off;
    EXPECT_TRUE(allows_sleep(false));
}

// With no interface to look at, the warning says why: cables out, or no
// network device at all (a machine with loopback and virtual ones only).
TEST_F(WakeOnLan, NothingToLookAtSaysWhy) {
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    edit_settings().interface_name = "";
    dir.write("net/eth0/carrier", "0\n");
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count("] WARNING - Wake-on-LAN is not armed on any interface (none has a carrier), "
                    "not sleeping: nothing could wake this machine\n"),
              1)
        << log.str();
    ASSERT_EQ(system(("rm -r " + dir.file("net/eth0") + " " + dir.file("net/eth1")).c_str()), 0);
    EXPECT_FALSE(allows_sleep(false));
    EXPECT_EQ(count("] WARNING - Wake-on-LAN is not armed on any interface (this machine has no "
                    "interface that can wake it), not sleeping: nothing could wake this machine\n"),
              1)
        << log.str();
    EXPECT_EQ(count("none has a carrier"), 1) << "said only while it is so";
}

// Whether --check-config can tell that no magic packet will ever wake the
// machine: with check, an interface must have it on; with arm, support it.
TEST_F(WakeOnLan, NeverWakes) {
    struct Case {
        const char* name;
        WakeOnLanMode mode;
        uint32_t supported;
        uint32_t wolopts;
        const char* wakeup;
        bool never;
    };
    const Case cases[] = {
        {"check, magic packet on", WakeOnLanMode::check, WAKE_MAGIC, WAKE_MAGIC, "enabled\n",
         false},
        {"check, magic packet off", WakeOnLanMode::check, WAKE_MAGIC, 0, "enabled\n", true},
        {"check, power/wakeup off", WakeOnLanMode::check, WAKE_MAGIC, WAKE_MAGIC, "disabled\n",
         true},
        {"arm, supported", WakeOnLanMode::arm, WAKE_MAGIC, 0, "disabled\n", false},
        {"arm, not supported", WakeOnLanMode::arm, WAKE_PHY, 0, "enabled\n", true},
        {"off", WakeOnLanMode::off, 0, 0, "enabled\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        edit_settings().wake_on_lan = c.mode;
        ethtool.devices["eth0"].info.supported = c.supported;
        ethtool.devices["eth0"].info.wolopts = c.wolopts;
        dir.write("net/eth0/device/power/wakeup", c.wakeup);
        EXPECT_EQ(wake_on_lan_never_wakes(), c.never);
    }
    EXPECT_TRUE(ethtool.sets.empty()) << "only looks";
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    edit_settings().interface_name = "veth0";
    EXPECT_TRUE(wake_on_lan_never_wakes());
}

TEST_F(WakeOnLan, ArmSwitchesMagicPacketOnAndKeepsOtherModes) {
    edit_settings().wake_on_lan = WakeOnLanMode::arm;
    ethtool.devices["eth0"].info.wolopts = WAKE_PHY;
    EXPECT_TRUE(prepare_wake_on_lan());
    // The modes already on stay, and the SecureOn password goes back as it was.
    EXPECT_EQ(ethtool.sets, std::vector<std::string>{"eth0 pg secret"});
    EXPECT_EQ(wakeup("eth0"), "enabled");
    EXPECT_EQ(count("] Wake-on-LAN armed on eth0\n"), 1);
    EXPECT_EQ(log.str().find("secret"), std::string::npos);

    // Nothing to do: no call, no line.
    EXPECT_TRUE(prepare_wake_on_lan());
    EXPECT_EQ(ethtool.sets.size(), 1u);
    EXPECT_EQ(count("armed on"), 1);

    // The driver cleared both at resume: armed again, and said so.
    ethtool.devices["eth0"].info.wolopts = 0;
    dir.write("net/eth0/device/power/wakeup", "disabled\n");
    EXPECT_TRUE(prepare_wake_on_lan());
    EXPECT_EQ(count("] Wake-on-LAN armed on eth0\n"), 2);
    EXPECT_EQ(wakeup("eth0"), "enabled");
}

TEST_F(WakeOnLan, ArmedAlreadyIsSaidTheFirstTime) {
    edit_settings().wake_on_lan = WakeOnLanMode::arm;
    ethtool.devices["eth0"].info.wolopts = WAKE_MAGIC;
    dir.write("net/eth0/device/power/wakeup", "enabled\n");
    EXPECT_TRUE(prepare_wake_on_lan());
    EXPECT_TRUE(ethtool.sets.empty());
    EXPECT_EQ(count("] Wake-on-LAN armed on eth0\n"), 1);
}

TEST_F(WakeOnLan, ArmThatFailsFallsBackToTheCheck) {
    edit_settings().wake_on_lan = WakeOnLanMode::arm;
    struct Case {
        const char* name;
        uint32_t supported;
        int set_error;
        const char* modes;
    };
    const Case cases[] = {
        {"refused", WAKE_MAGIC, EPERM,
         "d, power/wakeup disabled, cannot arm: Operation not permitted"},
        {"no magic packet", WAKE_PHY, 0,
         "d, power/wakeup disabled, cannot arm: no magic-packet wake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.str("");
        wake_on_lan_source().reset();
        ethtool_source = &ethtool;
        ethtool.devices["eth0"].info.supported = c.supported;
        ethtool.devices["eth0"].set_error = c.set_error;
        const bool ready = prepare_wake_on_lan();
        EXPECT_FALSE(ready);
        EXPECT_FALSE(wake_on_lan_source().allows_sleep(ready));
        EXPECT_EQ(
            count(std::string("Wake-on-LAN is not armed on eth0 (") + c.modes + "), not sleeping"),
            1)
            << log.str();
        EXPECT_EQ(count("armed on eth0\n"), 0);
    }
    // Not supported at all (a veth): nothing to arm.
    edit_settings().interface_name = "veth0";
    EXPECT_FALSE(prepare_wake_on_lan());
    EXPECT_FALSE(wake_on_lan_source().allows_sleep(false));
    EXPECT_EQ(count("not armed on veth0 (not supported, cannot arm: Operation not supported)"), 1)
        << log.str();
}

// Through the suspend sequence: no sleep without a way back, a sleep with one.
TEST_F(WakeOnLan, SuspendSequenceSleepsOnlyWithAWayBack) {
    system_paths.power_state = dir.write("state", "freeze mem disk\n");
    supported_sleep_states = {"freeze", "mem", "disk"};
    edit_settings().sleep_state_inuse = 1;
    edit_settings().wake_on_lan = WakeOnLanMode::check;
    FakeSocket socket;
    IdleTimer idle_since = idle_timer_at(5.0);
    const double wall = 1797987600.0;
    wall_clock_source = [](timeval* now) {
        now->tv_sec = 1797987600;
        now->tv_usec = 0;
        return 0;
    };
    EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));  // put off, not failed
    EXPECT_EQ(read_text(system_paths.power_state), "freeze mem disk\n");
    EXPECT_EQ(timespec_to_double(idle_since), 1000.0);
    EXPECT_EQ(count("Timer expired"), 0);
    // The timer restarts for a reason of its own, which the status line names.
    EXPECT_EQ(idle_since.reason, REASON_SLEEP_REFUSED);
    EXPECT_EQ(reason_text(idle_since), "sleep refused (nothing could wake this machine)");
    EXPECT_EQ(sleep_refusal.since, wall);
    // Refused again later: counted, and still refused since the first time.
    wall_clock_source = [](timeval* now) {
        now->tv_sec = 1797987600 + 1800;
        now->tv_usec = 0;
        return 0;
    };
    fake_time::advance(1800.0);
    EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));
    EXPECT_EQ(sleep_refusal.since, wall);
    EXPECT_EQ(metrics_counters.sleep_refusals,
              (std::map<std::string, uint64_t>{{"nothing_can_wake", 2}}));
    EXPECT_EQ(idle_since.counts[REASON_SLEEP_REFUSED], 2u);

    ethtool.devices["eth0"].info.wolopts = WAKE_MAGIC;
    dir.write("net/eth0/device/power/wakeup", "enabled\n");
    EXPECT_TRUE(suspend_sequence(idle_since, socket, "program start"));
    EXPECT_EQ(read_text(system_paths.power_state), "mem");
    EXPECT_EQ(idle_since.reason, REASON_IDLE_TIMER_EXPIRATION);
    EXPECT_EQ(sleep_refusal.why, SleepRefusal::none) << "a sleep ends the refusal";
}

}  // namespace
