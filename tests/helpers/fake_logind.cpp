// Test helper for the end-to-end cases: a stand-in for systemd-logind on a
// private bus that the case started itself.
//
//   fake_logind LIST_FILE READY_FILE [SESSIONS_FILE]
//       connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names, owns
//       org.freedesktop.login1 and answers
//       org.freedesktop.login1.Manager.ListInhibitors on /org/freedesktop/login1
//       from LIST_FILE, read afresh for every call: one inhibitor a line,
//       "WHAT|WHO|WHY|MODE". A first line "!wrong-type" answers with an array of
//       strings in place of a(ssssuu); "!silent" answers nothing at all.
//       Creates READY_FILE once it owns the name, then serves until killed,
//       printing one line "ListInhibitors" for every call it answers.
//
//       Suspend, Hibernate, HybridSleep and SuspendThenHibernate print a line
//       with the method and its interactive flag ("Suspend interactive=false"),
//       reply, and emit PrepareForSleep(true) and then PrepareForSleep(false),
//       as logind does around a sleep; a line "!refuse-sleep" in LIST_FILE
//       makes them answer with org.freedesktop.DBus.Error.AccessDenied, and
//       while a line "!hold-wake" is in LIST_FILE, PrepareForSleep(false) is
//       held back (the file is looked at every 50 ms), as a resume that takes
//       long would hold it.
//
//       With SESSIONS_FILE, also ListSessions, and GetAll of
//       org.freedesktop.login1.Session on /org/freedesktop/login1/session/ID,
//       from that file, read afresh for every call: one session a line,
//       "ID|UID|USER|SEAT|CLASS|TTY|REMOTE_HOST|IDLE_HINT|IDLE_SINCE", and
//       optionally "|LEADER|TYPE" (ID of letters and digits, starting with a
//       letter, as it stands in the object path; IDLE_HINT "yes" or "no";
//       IDLE_SINCE in microseconds since the epoch; LEADER a pid, 0 when not
//       given; TYPE "tty" when not given, as logind gives a terminal or SSH
//       login). Each call prints a line: "ListSessions", "GetAll ID".
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_bus_service.h"

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) {
            return fields;
        }
        start = bar + 1;
    }
}

// Every call to the object comes here; a plain handler, not a vtable, so that
// a reply of the wrong type is sent as it is.
bool listed(const char* file, const std::string& wanted) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

int emit_prepare_for_sleep(sd_bus* bus, bool going) {
    return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", "b", going ? 1 : 0);
}

int sleep_request(sd_bus_message* call, const char* method, const char* file) {
    int interactive = 1;
    int r = sd_bus_message_read(call, "b", &interactive);
    if (r < 0) {
        return r;
    }
    printf("%s interactive=%s\n", method, interactive ? "true" : "false");
    fflush(stdout);
    if (listed(file, "!refuse-sleep")) {
        return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.AccessDenied",
                                          "sleeping is not allowed");
    }
    r = sd_bus_reply_method_return(call, nullptr);
    sd_bus* bus = sd_bus_message_get_bus(call);
    if (r >= 0) {
        r = emit_prepare_for_sleep(bus, true);
    }
    if (r >= 0 && listed(file, "!hold-wake")) {
        r = sd_bus_flush(bus);
        while (r >= 0 && listed(file, "!hold-wake")) {
            usleep(50000);
        }
    }
    if (r >= 0) {
        r = emit_prepare_for_sleep(bus, false);
    }
    return r < 0 ? r : 1;
}

int list_inhibitors(sd_bus_message* call, void* userdata, sd_bus_error*) {
    for (const char* method : {"Suspend", "Hibernate", "HybridSleep", "SuspendThenHibernate"}) {
        if (sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", method)) {
            return sleep_request(call, method, static_cast<const char*>(userdata));
        }
    }
    if (!sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "ListInhibitors")) {
        return 0;
    }
    printf("ListInhibitors\n");  // one line a call, for the case to count
    fflush(stdout);
    std::ifstream in(static_cast<const char*>(userdata));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    if (!lines.empty() && lines[0] == "!silent") {
        return 1;  // no reply: the caller's time limit must end the call
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) {
        return r;
    }
    if (!lines.empty() && lines[0] == "!wrong-type") {
        r = sd_bus_message_append(reply, "as", 2, "sleep", "block");
    } else {
        r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
        for (const std::string& line : lines) {
            std::vector<std::string> f = split(line);
            f.resize(4);
            if (r >= 0) {
                r = sd_bus_message_append(reply, "(ssssuu)", f[0].c_str(), f[1].c_str(),
                                          f[2].c_str(), f[3].c_str(), 0u,
                                          static_cast<uint32_t>(getpid()));
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    return send_reply(reply, r);
}

// The sessions file as last read; read again once it has changed, so that a
// case with a thousand sessions does not have it read a thousand times a round.
const std::vector<std::vector<std::string>>& read_sessions(const char* file) {
    static std::vector<std::vector<std::string>> sessions;
    static timespec read_mtime{-1, 0};
    static off_t read_size = -1;
    struct stat info {};
    const bool have = stat(file, &info) == 0;
    if (have && info.st_mtim.tv_sec == read_mtime.tv_sec &&
        info.st_mtim.tv_nsec == read_mtime.tv_nsec && info.st_size == read_size) {
        return sessions;
    }
    sessions.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            std::vector<std::string> f = split(line);
            f.resize(11);
            if (f[10].empty()) {
                f[10] = "tty";
            }
            sessions.push_back(f);
        }
    }
    read_mtime = have ? info.st_mtim : timespec{-1, 0};
    read_size = have ? info.st_size : -1;
    return sessions;
}

const std::string manager_path = "/org/freedesktop/login1";
const std::string session_prefix = manager_path + "/session/";

int list_sessions(sd_bus_message* call, const char* file) {
    printf("ListSessions\n");
    fflush(stdout);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(susso)");
    }
    for (const std::vector<std::string>& f : read_sessions(file)) {
        const std::string path = session_prefix + f[0];
        if (r >= 0) {
            r = sd_bus_message_append(reply, "(susso)", f[0].c_str(),
                                      static_cast<uint32_t>(strtoul(f[1].c_str(), nullptr, 10)),
                                      f[2].c_str(), f[3].c_str(), path.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    return send_reply(reply, r);
}

int session_properties(sd_bus_message* call, const std::string& id, const char* file) {
    printf("GetAll %s\n", id.c_str());
    fflush(stdout);
    for (const std::vector<std::string>& f : read_sessions(file)) {
        if (f[0] != id) {
            continue;
        }
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0) {
            r = sd_bus_message_append(
                reply, "a{sv}", 11, "Id", "s", f[0].c_str(), "Name", "s", f[2].c_str(), "Class",
                "s", f[4].c_str(), "State", "s", "active", "TTY", "s", f[5].c_str(), "RemoteHost",
                "s", f[6].c_str(), "Remote", "b", !f[6].empty(), "IdleHint", "b", f[7] == "yes",
                "IdleSinceHint", "t", static_cast<uint64_t>(strtoull(f[8].c_str(), nullptr, 10)),
                "Leader", "u", static_cast<uint32_t>(strtoul(f[9].c_str(), nullptr, 10)), "Type",
                "s", f[10].c_str());
        }
        return send_reply(reply, r);
    }
    return sd_bus_reply_method_errorf(call, "org.freedesktop.login1.NoSuchSession",
                                      "No session '%s' known", id.c_str());
}

struct Files {
    const char* inhibitors;
    const char* sessions;  // null: sessions are not answered
};

// The manager's object and, with sessions, the sessions' objects below it.
int answer(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    const Files& files = *static_cast<const Files*>(userdata);
    const std::string path = sd_bus_message_get_path(call);
    if (path == manager_path) {
        if (files.sessions &&
            sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "ListSessions")) {
            return list_sessions(call, files.sessions);
        }
        return list_inhibitors(call, const_cast<char*>(files.inhibitors), error);
    }
    if (files.sessions && path.rfind(session_prefix, 0) == 0 &&
        sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "GetAll")) {
        return session_properties(call, path.substr(session_prefix.size()), files.sessions);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: fake_logind LIST_FILE READY_FILE [SESSIONS_FILE]\n");
        return 2;
    }
    Files files{argv[1], argc == 4 ? argv[3] : nullptr};
    return serve_on_system_bus("fake_logind", "org.freedesktop.login1", manager_path.c_str(), true,
                               answer, &files, argv[2]);
}
