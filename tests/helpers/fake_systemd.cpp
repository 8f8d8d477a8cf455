// Test helper for the end-to-end cases: a stand-in for systemd's manager on a
// private bus that the case started itself.
//
//   fake_systemd LIST_FILE READY_FILE
//       connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names, owns
//       org.freedesktop.systemd1 and answers
//       org.freedesktop.systemd1.Manager.ListUnitsByPatterns from LIST_FILE,
//       read afresh for every call of the manager: one timer a line,
//       "NAME|ELAPSE" with the next elapse in seconds since the epoch (the
//       timer is active), or "NAME|ELAPSE|STATE|SUB_STATE" with the state of
//       the unit it starts (NAME with ".service" for ".timer"; "inactive" and
//       "dead" when not given), which ListUnitsByNames tells. A line
//       "job|UNIT|TYPE|STATE" is a job that ListJobs lists. Each timer's object
//       answers org.freedesktop.DBus.Properties.Get of
//       org.freedesktop.systemd1.Timer NextElapseUSecRealtime, and GetAll of
//       that interface (NextElapseUSecRealtime, Unit, LastTriggerUSec), from
//       the list as the last call of the manager read it. Creates READY_FILE
//       once it owns the name, then serves until killed, printing one line,
//       the method's name, for every call it answers.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fake_bus_service.h"

namespace {

struct Timer {
    std::string name;
    uint64_t elapse_usec = 0;
    std::string path;
    std::string unit;
    std::string state = "inactive";
    std::string sub_state = "dead";
};

struct Job {
    std::string unit;
    std::string type;
    std::string state;
};

struct Systemd {
    std::vector<Timer> timers;
    std::map<std::string, std::size_t> by_path;
    std::map<std::string, std::size_t> by_unit;  // the first timer of each unit
    std::vector<Job> jobs;
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = line.find('|', from);
        parts.push_back(line.substr(from, bar - from));
        if (bar == std::string::npos) {
            return parts;
        }
        from = bar + 1;
    }
}

std::string unit_path(const std::string& name) {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path) < 0) {
        return {};
    }
    std::string text = path;
    free(path);
    return text;
}

void read_list(const char* file, Systemd& systemd) {
    systemd = Systemd{};
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> parts = fields(line);
        if (parts.size() == 4 && parts[0] == "job") {
            systemd.jobs.push_back({parts[1], parts[2], parts[3]});
            continue;
        }
        if (parts.size() != 2 && parts.size() != 4) {
            continue;
        }
        Timer timer;
        timer.name = parts[0];
        timer.elapse_usec = std::stoull(parts[1]) * 1000000u;
        timer.path = unit_path(timer.name);
        timer.unit = timer.name.substr(0, timer.name.rfind('.')) + ".service";
        if (parts.size() == 4) {
            timer.state = parts[2];
            timer.sub_state = parts[3];
        }
        if (timer.path.empty()) {
            continue;
        }
        systemd.by_path[timer.path] = systemd.timers.size();
        systemd.by_unit.emplace(timer.unit, systemd.timers.size());
        systemd.timers.push_back(timer);
    }
}

int list_units(sd_bus_message* call, const std::vector<Timer>& timers) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    }
    for (const Timer& timer : timers) {
        if (r >= 0) {
            r = sd_bus_message_append(reply, "(ssssssouso)", timer.name.c_str(), "a timer",
                                      "loaded", "active", "waiting", "", timer.path.c_str(), 0u, "",
                                      "/");
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    return send_reply(reply, r);
}

// The units that the call names, each as the first timer that starts it
// shows it.
int list_units_by_names(sd_bus_message* call, const Systemd& systemd) {
    char** names = nullptr;
    int r = sd_bus_message_read_strv(call, &names);
    sd_bus_message* reply = nullptr;
    if (r >= 0) {
        r = sd_bus_message_new_method_return(call, &reply);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    }
    for (char** name = names; r >= 0 && name != nullptr && *name != nullptr; ++name) {
        const auto found = systemd.by_unit.find(*name);
        if (found != systemd.by_unit.end()) {
            const Timer& timer = systemd.timers[found->second];
            const std::string path = unit_path(timer.unit);
            r = sd_bus_message_append(reply, "(ssssssouso)", timer.unit.c_str(), "a service",
                                      "loaded", timer.state.c_str(), timer.sub_state.c_str(), "",
                                      path.c_str(), 0u, "", "/");
        }
    }
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        free(*name);
    }
    free(names);
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    return send_reply(reply, r);
}

int list_jobs(sd_bus_message* call, const std::vector<Job>& jobs) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(usssoo)");
    }
    uint32_t id = 100;
    for (const Job& job : jobs) {
        const std::string path = "/org/freedesktop/systemd1/job/" + std::to_string(++id);
        const std::string unit = unit_path(job.unit);
        if (r >= 0) {
            r = sd_bus_message_append(reply, "(usssoo)", id, job.unit.c_str(), job.type.c_str(),
                                      job.state.c_str(), path.c_str(), unit.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    return send_reply(reply, r);
}

int get_property(sd_bus_message* call, const Systemd& systemd, bool all) {
    const auto found = systemd.by_path.find(sd_bus_message_get_path(call));
    if (found == systemd.by_path.end()) {
        return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownObject",
                                          "no such unit");
    }
    const Timer& timer = systemd.timers[found->second];
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0 && all) {
        r = sd_bus_message_append(reply, "a{sv}", 3, "Unit", "s", timer.unit.c_str(),
                                  "NextElapseUSecRealtime", "t", timer.elapse_usec,
                                  "LastTriggerUSec", "t", uint64_t{0});
    } else if (r >= 0) {
        r = sd_bus_message_append(reply, "v", "t", timer.elapse_usec);
    }
    return send_reply(reply, r);
}

int handle(sd_bus_message* call, void* userdata, sd_bus_error*) {
    static Systemd systemd;
    const char* file = static_cast<const char*>(userdata);
    const char* member = sd_bus_message_get_member(call);
    if (sd_bus_message_is_method_call(call, "org.freedesktop.systemd1.Manager", nullptr)) {
        read_list(file, systemd);
        printf("%s\n", member);
        fflush(stdout);
        if (strcmp(member, "ListUnitsByPatterns") == 0) {
            return list_units(call, systemd.timers);
        }
        if (strcmp(member, "ListUnitsByNames") == 0) {
            return list_units_by_names(call, systemd);
        }
        if (strcmp(member, "ListJobs") == 0) {
            return list_jobs(call, systemd.jobs);
        }
        return 0;
    }
    if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get") ||
        sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "GetAll")) {
        printf("%s\n", member);
        fflush(stdout);
        return get_property(call, systemd, strcmp(member, "GetAll") == 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fake_systemd LIST_FILE READY_FILE\n");
        return 2;
    }
    return serve_on_system_bus("fake_systemd", "org.freedesktop.systemd1",
                               "/org/freedesktop/systemd1", true, handle, argv[1], argv[2]);
}
