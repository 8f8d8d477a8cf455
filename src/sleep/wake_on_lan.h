// Wake-on-LAN readiness: before a sleep, whether a magic packet could wake
// the machine through the capture interface (with "all": every interface that
// has a carrier and is a real device), and with WAKE_ON_LAN=arm switching it
// on, since many drivers clear it at resume. Read through the ethtool ioctl
// (ETHTOOL_GWOL, ETHTOOL_SWOL) and the device's power/wakeup file in sysfs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/setting_values.h"
#include "config/settings.h"
#include "sleep/wake_source.h"

// What the ethtool interface tells of one interface, as struct ethtool_wolinfo
// holds it: WAKE_* bits of the modes it supports and of those switched on.
struct WolInfo {
    uint32_t supported = 0;
    uint32_t wolopts = 0;
    unsigned char sopass[6]{};  // SecureOn password: never shown, only written back
};

// Where the ethtool calls go: the SIOCETHTOOL ioctl, or a test's stand-in.
class EthtoolSource {
  public:
    virtual ~EthtoolSource() = default;
    // False, with `error` an errno value, when the modes cannot be read.
    virtual bool get_wol(const std::string& name, WolInfo& info, int& error) = 0;
    // Switches on the modes of `info.wolopts`; false, with `error`, when refused.
    virtual bool set_wol(const std::string& name, const WolInfo& info, int& error) = 0;
};
extern EthtoolSource* ethtool_source;
EthtoolSource& ioctl_ethtool();

// The enabled modes as ethtool prints them ("g", "pumbg"), "d" for none.
std::string wol_modes_text(uint32_t wolopts);

// What was found on one interface before a sleep.
struct WolInterface {
    std::string name;
    bool readable = false;  // the modes could be read
    int error = 0;          // why not
    WolInfo info;
    std::string wakeup;     // "enabled", "disabled", or empty when sysfs has no such file
    std::string arm_error;  // why arming failed, empty when it did not
    bool magic() const;     // a magic packet can wake the machine through it
    // "g", "d, power/wakeup disabled", "not supported", "d, cannot arm: ..."
    std::string modes() const;
    std::string shown() const;  // the name, a blank and the modes: "eth0 g"
};

// An interface name that can stand in a sysfs path and an ifreq: 1 to 15
// bytes, no '/', not "." or "..".
bool usable_interface_name(std::string_view name);

// The interfaces to look at: the capture interface, or with "all" every one
// under system_paths.net_class that has a carrier and a device (so neither
// loopback nor a virtual one).
std::vector<std::string> wake_on_lan_interfaces();

// Reads the modes and power/wakeup of each interface.
std::vector<WolInterface> look_at_wake_on_lan(const std::vector<std::string>& names);

// "wake-on-LAN: eth0 g" for the Watching line and --check-config, or
// "wake-on-LAN: no interface" when there is none to look at.
std::string wake_on_lan_found_text();

struct WakeOnLanState {
    std::vector<WolInterface> last_look;  // what the last step before a sleep found
    bool armed_once = false;              // "Wake-on-LAN armed on NAME" was logged
    std::string last_warning;             // the last "not armed" warning, empty after a good look
    timespec last_warned{};               // when it was given, on the daemon's clock
};

// The step before a sleep, with WAKE_ON_LAN check or arm: looks at the
// interfaces (arming them first with arm, logging "Wake-on-LAN armed on NAME"
// the first time and whenever something had to be switched on again) and
// tells whether a magic packet could wake the machine. With off: false.
bool prepare_wake_on_lan();

// Whether, by what the interfaces show now, no magic packet could ever wake
// the machine: with check, no interface has magic-packet wake on; with arm,
// none supports it. False with off.
bool wake_on_lan_never_wakes();

// Wake-on-LAN as a wake source. Its plan is prepare_wake_on_lan's: it can
// wake the machine when an interface is ready for a magic packet; a rehearsal
// looks at nothing. With check and arm it needs a way back: when nothing
// could wake the machine (no interface ready and no wake alarm kept) it logs
// "WARNING - Wake-on-LAN is not armed on NAME (MODES), not sleeping: nothing
// could wake this machine", at most once an hour while that stays the same,
// and keeps the machine awake.
class WakeOnLanSource : public WakeSource {
  public:
    WakePlan plan(time_t now, IdleTimer& idle_since, bool rehearsal) override;
    bool allows_sleep(bool way_back) override;
    bool needs_way_back() const override;  // with check and arm
    bool may_wake() const override;        // unless wake_on_lan_never_wakes(); not with off
    void reset() override;                 // and ethtool_source back to the ioctl

    WakeOnLanState state;
};
WakeOnLanSource& wake_on_lan_source();
