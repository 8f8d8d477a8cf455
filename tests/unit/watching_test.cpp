#include "report/watching.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "checks/stay_awake.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

TEST(WatchingLine, SaysWhatKeepsTheMachineAwake) {
    struct WatchingCase {
        const char* name;
        std::function<void()> set;
        std::string expected;
        bool socket_open = true;
    };
    const WatchingCase cases[] = {
        {"built-in settings", [] {},
         "Watching no ports on eth0; check period 10 s; idle timeout 15 min; sleep state freeze"},
        {"ports in file order on every interface",
         [] {
             edit_settings().ports = {22, 445, 22};
             edit_settings().interface_name.clear();
             edit_settings().sleep_state_inuse = 1;
         },
         "Watching ports 22 445 22 on all interfaces; check period 10 s; idle timeout 15 min; "
         "sleep state mem"},
        {"every check with its threshold and names",
         [] {
             edit_settings().ports = {22};
             edit_settings().user_check_enabled = edit_settings().cpu_check_enabled =
                 edit_settings().disk_check_enabled = edit_settings().net_check_enabled = true;
             edit_settings().cpu_usage_threshold = 7;
             edit_settings().disk_usage_threshold = 8;
             edit_settings().net_usage_threshold = 9000;
             edit_settings().disks.emplace("sdb");
             edit_settings().disks.emplace("nvme0n1");
             edit_settings().interfaces.emplace("lo");
             edit_settings().interfaces.emplace("eth0");
             edit_settings().busy_check_period = 0;
             edit_settings().idle_timeout = 0;
         },
         "Watching ports 22 on eth0; user check; CPU check above 7 %; disk check above 8 % on "
         "nvme0n1 sdb; network check above 9000 bytes/s on eth0 lo; check period 0 s; idle "
         "timeout 0 min; sleep state freeze"},
        {"the three watches",
         [] {
             edit_settings().ports = {22};
             edit_settings().ipv6_traffic_enabled = edit_settings().connection_check_enabled =
                 edit_settings().inhibitor_check_enabled = true;
             edit_settings().net_check_enabled = true;
         },
         "Watching ports 22 on eth0; IPv6 traffic; network check above 1000000 bytes/s on no "
         "interfaces; open-connection check; sleep-inhibitor check; check period 10 s; idle "
         "timeout 15 min; sleep state freeze"},
        {"checks with empty lists",
         [] {
             edit_settings().disk_check_enabled = edit_settings().net_check_enabled = true;
             edit_settings().idle_timeout = 4294967295u;
         },
         "Watching no ports on eth0; disk check above 5 % on no disks; network check above "
         "1000000 bytes/s on no interfaces; check period 10 s; idle timeout 4294967295 min; "
         "sleep state freeze"},
        {"wake times and a dry run",
         [] {
             edit_settings().wake_times = {{3, 0}, {12, 30}};
             edit_settings().dry_run = true;
         },
         "Watching no ports on eth0; check period 10 s; idle timeout 15 min; sleep state freeze; "
         "wake at 03:00 12:30; dry run"},
        {"holds and stay-awake hours after the wake times",
         [] {
             edit_settings().wake_times = {{3, 0}};
             edit_settings().hold_dir = "/run/idlewarden/holds";
             edit_settings().stay_awake_windows = {{0x1f, 7 * 60 + 30, 19 * 60}};
             edit_settings().wakeup_handshake_enabled = edit_settings().dry_run = true;
         },
         "Watching no ports on eth0; check period 10 s; idle timeout 15 min; sleep state freeze; "
         "wake at 03:00; holds in /run/idlewarden/holds; stay awake Mon-Fri 07:30-19:00; wake-up "
         "handshake; dry run"},
        {"no packet socket",
         [] {
             edit_settings().ports = {22, 445};
         },
         "Watching ports 22 445 (no packet socket: traffic not watched); check period 10 s; idle "
         "timeout 15 min; sleep state freeze",
         false},
        {"names listed but the check off",
         [] {
             edit_settings().disks.emplace("sda");
             edit_settings().interfaces.emplace("eth0");
         },
         "Watching no ports on eth0; check period 10 s; idle timeout 15 min; sleep state freeze"},
    };
    for (const WatchingCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore_globals();
        supported_sleep_states = {"freeze", "mem"};
        edit_settings().sleep_state_inuse = 0;
        c.set();
        EXPECT_EQ(watching_line(c.socket_open), c.expected);
    }
}

}  // namespace
