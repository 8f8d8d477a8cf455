// A /dev, a /proc and a utmp of a test's own, with the seams pointed at them:
// terminals whose last input the test sets, processes with their parents,
// terminals and children, and the logins utmp records.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "checks/terminals.h"
#include "fixtures.h"

class TerminalFixture {
  public:
    TerminalFixture() {
        system_paths.dev = dir.file("dev");
        system_paths.proc = dir.file("proc");
        system_paths.utmp = dir.file("utmp");
        std::filesystem::create_directories(dir.file("dev/pts"));
        std::filesystem::create_directories(dir.file("proc"));
    }

    // The terminal `line` below /dev, its last input at `last_input` (wall
    // seconds; the fixture's "device" is a plain file).
    void terminal(const std::string& line, double last_input) const {
        const std::string path = dir.write("dev/" + line, "");
        timespec times[2] = {seconds(last_input), {0, UTIME_OMIT}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    // A process with its parent and controlling terminal (a device number, 0
    // for none); with `children_files`, its task lists its children as the
    // kernel's children file does.
    void process(pid_t pid, pid_t parent, uint64_t tty, const std::vector<pid_t>& children = {},
                 bool children_files = true) const {
        const std::string base = "proc/" + std::to_string(pid);
        std::filesystem::create_directories(dir.file(base + "/task/" + std::to_string(pid)));
        dir.write(base + "/stat", std::to_string(pid) + " (a (b) c) S " + std::to_string(parent) +
                                      " " + std::to_string(pid) + " " + std::to_string(pid) + " " +
                                      std::to_string(tty) + " -1 4194560 0 0 0 0\n");
        if (children_files) {
            std::string list;
            for (const pid_t child : children) {
                list += std::to_string(child) + " ";
            }
            dir.write(base + "/task/" + std::to_string(pid) + "/children", list);
        }
    }

    // utmp with these records: a user's login for each of `logins`, and
    // records of `other_type` (a terminal's getty, a dead login) for `others`.
    void utmp(const std::vector<UtmpLogin>& logins, const std::vector<UtmpLogin>& others = {},
              short other_type = DEAD_PROCESS) const {
        std::string bytes;
        const auto add = [&bytes](const UtmpLogin& login, short type) {
            struct utmp record;
            std::memset(&record, 0, sizeof record);
            record.ut_type = type;
            record.ut_pid = login.pid;
            std::strncpy(record.ut_line, login.line.c_str(), sizeof record.ut_line);
            std::strncpy(record.ut_user, login.user.c_str(), sizeof record.ut_user);
            std::strncpy(record.ut_host, login.host.c_str(), sizeof record.ut_host);
            bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
        };
        for (const UtmpLogin& login : logins) {
            add(login, USER_PROCESS);
        }
        for (const UtmpLogin& login : others) {
            add(login, other_type);
        }
        dir.write("utmp", bytes);
    }

    static uint64_t pts(unsigned int n) { return makedev(136, n); }

    TempDir dir;

  private:
    static timespec seconds(double wall) {
        timespec t;
        t.tv_sec = static_cast<time_t>(wall);
        t.tv_nsec = static_cast<long>((wall - static_cast<double>(t.tv_sec)) * 1e9);
        return t;
    }
};
