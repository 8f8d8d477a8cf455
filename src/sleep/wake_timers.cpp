#include "sleep/wake_timers.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/system_bus.h"
#include "base/time_text.h"
#include "base/warnings.h"
#include "checks/inhibitor_check.h"
#include "config/settings.h"
#include "sleep/wake_alarm.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace {

WakeTimersState& timers_state() {
    return wake_timers_source().state;
}

#ifdef IDLEWARDEN_HAVE_SD_BUS

// A unit as ListUnitsByPatterns and ListUnitsByNames list it.
struct ListedUnit {
    std::string name;
    std::string active_state;
    std::string sub_state;
    std::string path;
};

// The reply to ListUnitsByPatterns or ListUnitsByNames: a(ssssssouso), of
// which the name, the active and sub state and the object path are read.
//   ("backup.timer", "Nightly backup", "loaded", "active", "waiting", "",
//    "/org/freedesktop/systemd1/unit/backup_2etimer", 0, "", "/")
int read_units(sd_bus_message* reply, std::vector<ListedUnit>& units) {
    if (!sd_bus_message_has_signature(reply, "a(ssssssouso)")) {
        return -EBADMSG;
    }
    int r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
    while (r >= 0) {
        const char *name, *description, *load, *active, *sub, *following, *path, *job_type,
            *job_path;
        uint32_t job = 0;
        r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                &following, &path, &job, &job_type, &job_path);
        if (r <= 0) {
            break;
        }
        units.push_back({name, active, sub, path});
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// The reply to ListJobs: a(usssoo), the id, unit, type, state and the job's
// and the unit's object paths.
//   (1234, "backup.service", "start", "running", "/org/freedesktop/systemd1/job/1234",
//    "/org/freedesktop/systemd1/unit/backup_2eservice")
int read_jobs(sd_bus_message* reply, std::vector<SystemdJob>& jobs) {
    if (!sd_bus_message_has_signature(reply, "a(usssoo)")) {
        return -EBADMSG;
    }
    int r = sd_bus_message_enter_container(reply, 'a', "(usssoo)");
    while (r >= 0) {
        uint32_t id = 0;
        const char *unit, *type, *state, *job_path, *unit_path;
        r = sd_bus_message_read(reply, "(usssoo)", &id, &unit, &type, &state, &job_path,
                                &unit_path);
        if (r <= 0) {
            break;
        }
        jobs.push_back({unit, type, state});
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// The reply to GetAll of org.freedesktop.systemd1.Timer: a{sv}, of which
// NextElapseUSecRealtime (t) and Unit (s) are read.
//   {"Unit": <"backup.service">, "NextElapseUSecRealtime": <uint64 1797994800000000>, ...}
int read_timer(sd_bus_message* reply, TimerUnit& timer) {
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (r >= 0) {
        r = sd_bus_message_enter_container(reply, 'e', "sv");
        if (r <= 0) {
            break;
        }
        const char* property = nullptr;
        r = sd_bus_message_read(reply, "s", &property);
        if (r >= 0 && strcmp(property, "NextElapseUSecRealtime") == 0) {
            r = sd_bus_message_read(reply, "v", "t", &timer.next_elapse_usec);
        } else if (r >= 0 && strcmp(property, "Unit") == 0) {
            const char* unit = nullptr;
            r = sd_bus_message_read(reply, "v", "s", &unit);
            if (r >= 0) {
                timer.unit = unit;
            }
        } else if (r >= 0) {
            r = sd_bus_message_skip(reply, "v");
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(reply);
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

constexpr const char* systemd = "org.freedesktop.systemd1";
constexpr const char* systemd_path = "/org/freedesktop/systemd1";
constexpr const char* manager = "org.freedesktop.systemd1.Manager";

// The question, in three steps on the daemon's one system-bus connection:
// the timers, then each timer's elapse and unit (a few dozen asked at a
// time), then the states of those units and systemd's jobs. One deadline for
// all of it, which grows with the number of timers.
class SystemBusTimers : public TimerSource {
  public:
    bool list_timers(std::vector<TimerUnit>& list, std::vector<SystemdJob>& jobs,
                     int& error) override {
        list.clear();
        jobs.clear();
        const timespec start = get_time();
        std::vector<ListedUnit> timers;
        int r = system_bus_call(
            {systemd, systemd_path, manager, "ListUnitsByPatterns"},
            time_after(start, timer_question_timeout_seconds),
            [](sd_bus_message* request) {
                const int r = sd_bus_message_append(request, "as", 0);
                return r < 0 ? r : sd_bus_message_append(request, "as", 1, "*.timer");
            },
            [&timers](sd_bus_message* reply) { return read_units(reply, timers); });
        // An inactive timer does not elapse.
        std::erase_if(timers,
                      [](const ListedUnit& timer) { return timer.active_state != "active"; });
        const timespec deadline = time_after(
            start, timer_question_timeout_seconds +
                       timer_question_seconds_per_timer * static_cast<double>(timers.size()));
        std::vector<TimerUnit> found(timers.size());
        if (r >= 0) {
            std::vector<BusQuestion> questions;
            questions.reserve(timers.size());
            for (std::size_t i = 0; i < timers.size(); ++i) {
                found[i].name = shown_bus_text(timers[i].name);
                questions.push_back(
                    {{systemd, timers[i].path.c_str(), "org.freedesktop.DBus.Properties", "GetAll"},
                     [](sd_bus_message* request) {
                         return sd_bus_message_append(request, "s",
                                                      "org.freedesktop.systemd1.Timer");
                     },
                     [&found, i](sd_bus_message* reply) { return read_timer(reply, found[i]); }});
            }
            r = system_bus_ask_paced(questions, deadline, timer_questions_in_flight);
            // A timer that went away since the list, or that systemd would not
            // describe, is one less to wake for; the others still count. When
            // none can be described, the question failed.
            int refused = 0;
            for (std::size_t i = 0; r >= 0 && i < found.size(); ++i) {
                if (questions[i].result >= 0) {
                    list.push_back(std::move(found[i]));
                } else if (refused == 0) {
                    refused = questions[i].result;
                }
            }
            if (r >= 0 && list.empty() && refused < 0) {
                r = refused;
            }
        }
        if (r >= 0) {
            r = ask_units_and_jobs(list, jobs, deadline);
        }
        if (r < 0) {
            error = -r;
            list.clear();
            jobs.clear();
            return false;
        }
        return true;
    }

  private:
    // Asked after the timers: a timer that elapsed since its own answer has
    // its unit's job in the queue by now.
    static int ask_units_and_jobs(std::vector<TimerUnit>& list, std::vector<SystemdJob>& jobs,
                                  const timespec& deadline) {
        std::vector<std::string> names;
        std::set<std::string_view> named;
        for (const TimerUnit& timer : list) {
            if (!timer.unit.empty() && named.insert(timer.unit).second) {
                names.push_back(timer.unit);
            }
        }
        std::vector<ListedUnit> units;
        std::vector<BusQuestion> questions = {
            {{systemd, systemd_path, manager, "ListJobs"}, nullptr, [&jobs](sd_bus_message* reply) {
                 return read_jobs(reply, jobs);
             }}};
        if (!names.empty()) {
            questions.push_back(
                {{systemd, systemd_path, manager, "ListUnitsByNames"},
                 [&names](sd_bus_message* request) {
                     int r = sd_bus_message_open_container(request, 'a', "s");
                     for (std::size_t i = 0; r >= 0 && i < names.size(); ++i) {
                         r = sd_bus_message_append(request, "s", names[i].c_str());
                     }
                     return r < 0 ? r : sd_bus_message_close_container(request);
                 },
                 [&units](sd_bus_message* reply) { return read_units(reply, units); }});
        }
        int r = system_bus_ask(questions, deadline);
        for (std::size_t i = 0; r >= 0 && i < questions.size(); ++i) {
            r = questions[i].result;
        }
        std::map<std::string_view, const ListedUnit*> by_name;
        for (const ListedUnit& unit : units) {
            by_name.emplace(unit.name, &unit);
        }
        for (TimerUnit& timer : list) {
            const auto unit = by_name.find(timer.unit);
            if (unit != by_name.end()) {
                timer.unit_state = unit->second->active_state;
                timer.unit_sub_state = unit->second->sub_state;
            }
        }
        return r;
    }
};

#else

class SystemBusTimers : public TimerSource {
  public:
    bool list_timers(std::vector<TimerUnit>& list, std::vector<SystemdJob>& jobs,
                     int& error) override {
        list.clear();
        jobs.clear();
        error = ENOTSUP;
        return false;
    }
};

#endif

// The state of a unit at work as a word: "activating", "running"...
std::string work_word(const std::string& active_state, const std::string& sub_state) {
    return active_state == "active" ? sub_state : active_state;
}

// The work that a timer started, or that systemd has queued, keeps the
// machine awake: its line, and the idle timer restarts for it.
void hold_for_job(const std::string& unit, const std::string& line, IdleTimer& idle_since) {
    timers_state().last_job = shown_bus_text(unit);
    logfile.write(line + ", not sleeping");
    reset_idle_timer(idle_since, REASON_SYSTEMD_JOB, timers_state().last_job);
}

bool job_at_work(const std::vector<TimerUnit>& list, const std::vector<SystemdJob>& jobs,
                 IdleTimer& idle_since) {
    for (const TimerUnit& timer : list) {
        if (!timer.unit.empty() && unit_at_work(timer.unit_state, timer.unit_sub_state)) {
            hold_for_job(timer.unit,
                         "Systemd job " + shown_bus_text(timer.unit) + " of " + timer.name +
                             " is " +
                             shown_bus_text(work_word(timer.unit_state, timer.unit_sub_state)),
                         idle_since);
            return true;
        }
    }
    for (const SystemdJob& job : jobs) {
        if (starts_unit(job)) {
            hold_for_job(job.unit,
                         "Systemd job " + shown_bus_text(job.unit) + " is queued (" +
                             shown_bus_text(job.type) + ", " + shown_bus_text(job.state) + ")",
                         idle_since);
            return true;
        }
    }
    return false;
}

// Whether the machine was woken by the alarm set for a timer, or is awake
// at its time.
bool woken_for_awaited(time_t now) {
    const AwaitedTimer& awaited = timers_state().awaited;
    return !awaited.name.empty() && wake_alarm_set_for == awaited.when && now >= awaited.when;
}

// After a wake by the alarm set for a timer, while systemd cannot be asked:
// the machine stays awake for the timer until its elapse is
// timer_wait_limit_seconds past, since it cannot tell whether its work began.
bool awaited_timer_pending(time_t now, IdleTimer& idle_since) {
    const AwaitedTimer& awaited = timers_state().awaited;
    if (!woken_for_awaited(now) || now >= awaited.elapse + timer_wait_limit_seconds) {
        return false;
    }
    const std::string unit = awaited.unit.empty() ? awaited.name : awaited.unit;
    hold_for_job(unit,
                 "Cannot tell whether " + awaited.name + " has started " + shown_bus_text(unit),
                 idle_since);
    return true;
}

// A timer due soon, or overdue, keeps the machine awake for it: its line,
// and the timer goes into `wake` for the caller to refuse the sleep for it.
void hold_for_due(const std::string& name, time_t due, TimerWake& wake) {
    logfile.write(name + " is due at " + local_time_text(due) + ", not sleeping");
    wake.when = due - static_cast<time_t>(settings().wake_margin);
    wake.name = name;
}

// After a wake for a timer, the machine stays awake until systemd shows that
// timer elapsed (its next elapse moved on; the job that it started is then at
// work or done), however short MIN_SLEEP is. Once it has, or when the timer
// is gone, it is no longer waited for.
bool awaited_timer_due(const std::vector<TimerUnit>& list, time_t now, TimerWake& wake) {
    if (!woken_for_awaited(now)) {
        return false;
    }
    const AwaitedTimer& awaited = timers_state().awaited;
    for (const TimerUnit& timer : list) {
        if (timer.name == awaited.name &&
            static_cast<time_t>(timer.next_elapse_usec / 1000000u) == awaited.elapse) {
            hold_for_due(awaited.name, awaited.elapse, wake);
            return true;
        }
    }
    timers_state().awaited = AwaitedTimer{};
    return false;
}

}  // namespace

TimerSource& system_bus_timers() {
    static SystemBusTimers source;
    return source;
}

TimerSource* timer_source = &system_bus_timers();

WakeTimersSource& wake_timers_source() {
    static WakeTimersSource source;
    return source;
}

WakePlan WakeTimersSource::plan(time_t now, IdleTimer& idle_since, bool rehearsal) {
    WakePlan plan;
    if (rehearsal) {
        return plan;
    }
    TimerWake wake;
    if (!prepare_timer_wake(now, wake, idle_since)) {
        plan.stay_awake = true;
        if (!wake.name.empty()) {
            // A timer is due soon: stay awake for it.
            plan.refusal = SleepRefusal::timer_due;
            plan.refusal_text =
                wake.name + " is due at " +
                time_of_day_text(static_cast<double>(wake.when + settings().wake_margin), false);
        }
        return plan;  // or the work of a timer goes on: stay awake for it
    }
    plan.when = wake.when;
    plan.for_what = wake.name;
    return plan;
}

bool WakeTimersSource::may_wake() const {
    return settings().wake_for_timers;
}

PlannedWake WakeTimersSource::planned(time_t now) const {
    return state.last.when > now ? PlannedWake{state.last.when, state.last.name} : PlannedWake{};
}

void WakeTimersSource::reset() {
    state = WakeTimersState{};
    timer_source = &system_bus_timers();
}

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

bool unit_at_work(const std::string& active_state, const std::string& sub_state) {
    return active_state == "activating" || active_state == "deactivating" ||
           active_state == "reloading" || sub_state == "running";
}

bool starts_unit(const SystemdJob& job) {
    return job.type == "start" || job.type == "restart";
}

bool prepare_timer_wake(time_t now, TimerWake& wake, IdleTimer& idle_since) {
    wake = TimerWake{};
    timers_state().last = TimerWake{};
    if (!settings().wake_for_timers) {
        return true;
    }
    std::vector<TimerUnit> list;
    std::vector<SystemdJob> jobs;
    int error = 0;
    if (!timer_source->list_timers(list, jobs, error)) {
        if (error == EINTR) {
            return false;  // asked again once the signal's work is done
        }
        timers_state().failure.warn(std::string("Cannot ask systemd for its timers: ") +
                                    strerror(error));
        return !awaited_timer_pending(now, idle_since);
    }
    if (timers_state().failure.recovered()) {
        logfile.write("Asking systemd for its timers again");
    }
    if (job_at_work(list, jobs, idle_since) || awaited_timer_due(list, now, wake)) {
        return false;
    }
    const TimerUnit* earliest = earliest_timer(list);
    if (earliest == nullptr) {
        return true;
    }
    const time_t due = static_cast<time_t>(earliest->next_elapse_usec / 1000000u);
    if (due - static_cast<time_t>(settings().wake_margin) - now <
        static_cast<time_t>(settings().min_sleep) * 60) {
        hold_for_due(earliest->name, due, wake);
        return false;
    }
    wake.when = due - static_cast<time_t>(settings().wake_margin);
    wake.name = earliest->name;
    timers_state().last = wake;
    timers_state().awaited = {wake.name, wake.when, due, earliest->unit};
    return true;
}
