#include "sleep/wake_on_lan.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "base/text_input.h"
#include "base/warnings.h"
#include "config/settings.h"

namespace {

// The warning is repeated at most this often while it stays the same.
constexpr double warning_interval_seconds = 3600.0;

class IoctlEthtool : public EthtoolSource {
  public:
    bool get_wol(const std::string& name, WolInfo& info, int& error) override {
        ethtool_wolinfo wol{};
        wol.cmd = ETHTOOL_GWOL;
        if (!call(name, wol, error)) {
            return false;
        }
        info.supported = wol.supported;
        info.wolopts = wol.wolopts;
        memcpy(info.sopass, wol.sopass, sizeof info.sopass);
        return true;
    }
    bool set_wol(const std::string& name, const WolInfo& info, int& error) override {
        ethtool_wolinfo wol{};
        wol.cmd = ETHTOOL_SWOL;
        wol.supported = info.supported;
        wol.wolopts = info.wolopts;
        memcpy(wol.sopass, info.sopass, sizeof wol.sopass);
        return call(name, wol, error);
    }

  private:
    static bool call(const std::string& name, ethtool_wolinfo& wol, int& error) {
        if (!usable_interface_name(name)) {
            error = EINVAL;
            return false;
        }
        // Any socket carries the request to the device; a Unix one needs no
        // IP address family, which the unit does not grant.
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            return false;
        }
        ifreq request{};
        memcpy(request.ifr_name, name.data(), name.size());
        request.ifr_data = reinterpret_cast<char*>(&wol);
        const bool ok = ioctl(fd, SIOCETHTOOL, &request) == 0;
        error = ok ? 0 : errno;
        close(fd);
        return ok;
    }
};

std::string device_file(const std::string& name, const char* file) {
    return system_paths.net_class + "/" + name + "/" + file;
}

// A sysfs value without its newline: "enabled\n" gives "enabled".
std::string read_word(const std::string& path) {
    std::string text;
    if (!read_file(path, text, 64).ok()) {
        return {};
    }
    while (!text.empty() && is_space(text.back())) {
        text.pop_back();
    }
    return text;
}

WolInterface look_at(const std::string& name) {
    WolInterface found;
    found.name = name;
    // A name from the configuration stands in a path below: one that could
    // lead out of the interface's directory is not used at all.
    if (!usable_interface_name(name)) {
        found.error = EINVAL;
        return found;
    }
    found.readable = ethtool_source->get_wol(name, found.info, found.error);
    found.wakeup = read_word(device_file(name, "device/power/wakeup"));
    return found;
}

// Switches magic-packet wake on where it is off (keeping the modes that are
// on) and enables the device as a wake-up source. True when something had to
// be switched on; a refusal lands in `arm_error`.
bool arm(WolInterface& found) {
    if (!found.readable) {
        found.arm_error = strerror(found.error);
        return false;
    }
    bool changed = false;
    if ((found.info.wolopts & WAKE_MAGIC) == 0) {
        if ((found.info.supported & WAKE_MAGIC) == 0) {
            found.arm_error = "no magic-packet wake";
            return false;
        }
        WolInfo wanted = found.info;
        wanted.wolopts |= WAKE_MAGIC;
        int error = 0;
        if (!ethtool_source->set_wol(found.name, wanted, error)) {
            found.arm_error = strerror(error);
            return false;
        }
        found.info.wolopts = wanted.wolopts;
        changed = true;
    }
    if (found.wakeup == "disabled") {
        if (!write_whole_file(device_file(found.name, "device/power/wakeup"), "enabled")) {
            found.arm_error = std::string("power/wakeup: ") + strerror(errno);
            return changed;
        }
        found.wakeup = "enabled";
        changed = true;
    }
    return changed;
}

// Whether an interface under system_paths.net_class has a device behind it,
// as neither loopback nor a virtual one has.
bool any_device() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(system_paths.net_class, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code missing;
        if (usable_interface_name(name) &&
            std::filesystem::exists(device_file(name, "device"), missing)) {
            return true;
        }
    }
    return false;
}

// "eth0 g, eth1 d", or with `bracketed` "eth0 (g), eth1 (d)".
std::string joined(const std::vector<WolInterface>& look, bool bracketed) {
    std::string text;
    for (const WolInterface& found : look) {
        if (!text.empty()) {
            text += ", ";
        }
        text += bracketed ? shown_value(found.name) + " (" + found.modes() + ")" : found.shown();
    }
    return text;
}

}  // namespace

EthtoolSource& ioctl_ethtool() {
    static IoctlEthtool source;
    return source;
}

EthtoolSource* ethtool_source = &ioctl_ethtool();

WakeOnLanSource& wake_on_lan_source() {
    static WakeOnLanSource source;
    return source;
}

void WakeOnLanSource::reset() {
    state = WakeOnLanState{};
    ethtool_source = &ioctl_ethtool();
}

std::string wol_modes_text(uint32_t wolopts) {
    // ethtool's letters, in its order.
    static const std::pair<uint32_t, char> letters[] = {
        {WAKE_PHY, 'p'}, {WAKE_UCAST, 'u'}, {WAKE_MCAST, 'm'},       {WAKE_BCAST, 'b'},
        {WAKE_ARP, 'a'}, {WAKE_MAGIC, 'g'}, {WAKE_MAGICSECURE, 's'}, {WAKE_FILTER, 'f'},
    };
    std::string text;
    for (const auto& [bit, letter] : letters) {
        if ((wolopts & bit) != 0) {
            text += letter;
        }
    }
    return text.empty() ? "d" : text;
}

bool WolInterface::magic() const {
    return readable && (info.wolopts & WAKE_MAGIC) != 0 && wakeup != "disabled";
}

std::string WolInterface::shown() const {
    return shown_value(name) + " " + modes();
}

std::string WolInterface::modes() const {
    std::string text;
    if (!readable) {
        text += error == EOPNOTSUPP ? std::string("not supported") : std::string(strerror(error));
    } else {
        text += wol_modes_text(info.wolopts);
        if (wakeup == "disabled") {
            text += ", power/wakeup disabled";
        }
    }
    if (!arm_error.empty()) {
        text += ", cannot arm: " + arm_error;
    }
    return text;
}

bool usable_interface_name(std::string_view name) {
    return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string_view::npos &&
           name != "." && name != "..";
}

std::vector<std::string> wake_on_lan_interfaces() {
    if (!settings().interface_name.empty()) {
        return {settings().interface_name};
    }
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(system_paths.net_class, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code missing;
        // Loopback and virtual interfaces have no device behind them.
        if (!usable_interface_name(name) ||
            !std::filesystem::exists(device_file(name, "device"), missing) ||
            read_word(device_file(name, "carrier")) != "1") {
            continue;
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<WolInterface> look_at_wake_on_lan(const std::vector<std::string>& names) {
    std::vector<WolInterface> look;
    for (const std::string& name : names) {
        look.push_back(look_at(name));
    }
    return look;
}

std::string wake_on_lan_found_text() {
    const std::vector<WolInterface> look = look_at_wake_on_lan(wake_on_lan_interfaces());
    return "wake-on-LAN: " + (look.empty() ? std::string("no interface") : joined(look, false));
}

bool prepare_wake_on_lan() {
    WakeOnLanState& state = wake_on_lan_source().state;
    state.last_look.clear();
    if (settings().wake_on_lan == WakeOnLanMode::off) {
        return false;
    }
    state.last_look = look_at_wake_on_lan(wake_on_lan_interfaces());
    bool ready = false;
    for (WolInterface& found : state.last_look) {
        if (settings().wake_on_lan == WakeOnLanMode::arm) {
            const bool changed = arm(found);
            if (found.magic() && (changed || !state.armed_once)) {
                logfile.write("Wake-on-LAN armed on " + shown_value(found.name));
                state.armed_once = true;
            }
        }
        ready = ready || found.magic();
    }
    return ready;
}

WakePlan WakeOnLanSource::plan(time_t, IdleTimer&, bool rehearsal) {
    WakePlan plan;
    if (!rehearsal) {
        plan.can_wake = prepare_wake_on_lan();
    }
    return plan;
}

bool WakeOnLanSource::allows_sleep(bool way_back) {
    if (settings().wake_on_lan == WakeOnLanMode::off || way_back) {
        state.last_warning.clear();
        return true;
    }
    const std::string where = !state.last_look.empty() ? joined(state.last_look, true)
                              : any_device() ? std::string("any interface (none has a carrier)")
                                             : std::string(
                                                   "any interface (this machine has no interface "
                                                   "that can wake it)");
    const std::string warning =
        "Wake-on-LAN is not armed on " + where + ", not sleeping: nothing could wake this machine";
    const timespec now = get_time();
    if (warning != state.last_warning ||
        seconds_between(now, state.last_warned) >= warning_interval_seconds) {
        report_warning(warning);
        state.last_warning = warning;
        state.last_warned = now;
    }
    return false;
}

bool wake_on_lan_never_wakes() {
    if (settings().wake_on_lan == WakeOnLanMode::off) {
        return false;
    }
    for (const WolInterface& found : look_at_wake_on_lan(wake_on_lan_interfaces())) {
        // Arming switches on what the interface supports.
        const bool armable = settings().wake_on_lan == WakeOnLanMode::arm && found.readable &&
                             (found.info.supported & WAKE_MAGIC) != 0;
        if (found.magic() || armable) {
            return false;
        }
    }
    return true;
}

bool WakeOnLanSource::needs_way_back() const {
    return settings().wake_on_lan != WakeOnLanMode::off;
}

bool WakeOnLanSource::may_wake() const {
    return settings().wake_on_lan != WakeOnLanMode::off && !wake_on_lan_never_wakes();
}
