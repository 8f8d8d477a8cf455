#include "core/wake_timers.h"

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/log_file.h"
#include "base/system_bus.h"
#include "base/warnings.h"
#include "checks/inhibitor_check.h"
#include "core/wake_alarm.h"
#include "globals.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace {

#ifdef IDLEWARDEN_HAVE_SD_BUS

// The reply to ListUnitsByPatterns: a(ssssssouso), of which the name, the
// active state and the object path are read.
int read_units(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& units) {
    if (!sd_bus_message_has_signature(reply, "a(ssssssouso)")) {
        return -EBADMSG;
    }
    int r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
    while (r >= 0) {
        const char *name, *description, *load, *active, *sub, *following, *path, *job_type,
            *job_path;
        uint32_t job = 0;
        // Returns a positive number for a unit read, 0 at the end of the array and a negative
        // errno on failure, so the loop ends on the last two. The strings belong to the message;
        // the name and path are copied into `units` while it is still there.
        r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                &following, &path, &job, &job_type, &job_path);
        if (r <= 0) {
            break;
        }
        // An inactive timer does not elapse.
        if (strcmp(active, "active") == 0) {
            units.emplace_back(name, path);
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// Get wraps the property in a variant, which has to be entered before the number can be read. One
// that holds another type than "t" is an error.
int read_elapse(sd_bus_message* reply, uint64_t& usec) {
    int r = sd_bus_message_enter_container(reply, 'v', "t");
    if (r >= 0) {
        r = sd_bus_message_read(reply, "t", &usec);
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// One deadline for the whole question, on the daemon's one system-bus
// connection.
class SystemBusTimers : public TimerSource {
  public:
    bool listTimers(std::vector<TimerUnit>& list, int& error) override {
        list.clear();
        const timespec deadline = time_after(get_time(), timer_question_timeout_seconds);
        std::vector<std::pair<std::string, std::string>> units;
        int r = system_bus_call(
            {"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
             "org.freedesktop.systemd1.Manager", "ListUnitsByPatterns"},
            deadline,
            [](sd_bus_message* request) {
                // The first array, the states, is empty and so filters nothing; the second holds
                // the one name pattern. Inactive timers therefore come back too, and read_units
                // drops them.
                const int r = sd_bus_message_append(request, "as", 0);
                return r < 0 ? r : sd_bus_message_append(request, "as", 1, "*.timer");
            },
            [&units](sd_bus_message* reply) { return read_units(reply, units); });
        // The first failed call ends the loop. An incomplete list could hide the earliest timer,
        // so the whole of it is thrown away below.
        for (std::size_t i = 0; r >= 0 && i < units.size(); ++i) {
            TimerUnit unit{shown_bus_text(units[i].first), 0};
            r = system_bus_call(
                {"org.freedesktop.systemd1", units[i].second.c_str(),
                 "org.freedesktop.DBus.Properties", "Get"},
                deadline,
                [](sd_bus_message* request) {
                    return sd_bus_message_append(request, "ss", "org.freedesktop.systemd1.Timer",
                                                 "NextElapseUSecRealtime");
                },
                [&unit](sd_bus_message* reply) {
                    return read_elapse(reply, unit.next_elapse_usec);
                });
            list.push_back(unit);
        }
        if (r < 0) {
            // Bus calls return errors as negative errno values; strerror in prepare_timer_wake
            // needs the positive one.
            error = -r;
            list.clear();
            return false;
        }
        return true;
    }
};

#else

class SystemBusTimers : public TimerSource {
  public:
    bool listTimers(std::vector<TimerUnit>& list, int& error) override {
        list.clear();
        error = ENOTSUP;
        return false;
    }
};

#endif

}  // namespace

TimerSource& system_bus_timers() {
    static SystemBusTimers source;
    return source;
}

TimerSource* timer_source = &system_bus_timers();
WakeTimersState wake_timers_state;

void reset_wake_timers() {
    wake_timers_state = WakeTimersState{};
    timer_source = &system_bus_timers();
}

// The result points into `list` and is good only while that list lives unchanged. Of equal elapses
// the first in the list wins.
const TimerUnit* earliest_timer(const std::vector<TimerUnit>& list) {
    const TimerUnit* earliest = nullptr;
    for (const TimerUnit& unit : list) {
        // 0 is no elapse in real time, the largest value systemd's infinity.
        if (unit.next_elapse_usec != 0 && unit.next_elapse_usec != UINT64_MAX &&
            (earliest == nullptr || unit.next_elapse_usec < earliest->next_elapse_usec)) {
            earliest = &unit;
        }
    }
    return earliest;
}

bool prepare_timer_wake(time_t now, TimerWake& wake) {
    wake = TimerWake{};
    wake_timers_state.last = TimerWake{};
    if (!wake_for_timers) {
        return true;
    }
    std::vector<TimerUnit> list;
    int error = 0;
    if (!timer_source->listTimers(list, error)) {
        if (!wake_timers_state.failing) {
            wake_timers_state.failing = true;
            report_warning(std::string("Cannot ask systemd for its timers: ") + strerror(error));
        }
        return true;
    }
    if (wake_timers_state.failing) {
        wake_timers_state.failing = false;
        logfile.write("Asking systemd for its timers again");
    }
    const TimerUnit* earliest = earliest_timer(list);
    if (earliest == nullptr) {
        return true;
    }
    const time_t due = static_cast<time_t>(earliest->next_elapse_usec / 1000000u);
    if (due - static_cast<time_t>(wake_margin) - now < static_cast<time_t>(min_sleep) * 60) {
        logfile.write(earliest->name + " is due at " + local_time_text(due) + ", not sleeping");
        wake.when = due - static_cast<time_t>(wake_margin);
        wake.name = earliest->name;
        return false;
    }
    wake.when = due - static_cast<time_t>(wake_margin);
    wake.name = earliest->name;
    wake_timers_state.last = wake;
    return true;
}
