// The logins that utmp records and the last input on their terminals, read as
// `w` reads them: a terminal's idle time is the time since its device's access
// time, which the kernel moves on whenever a program reads input from it (in
// steps of 8 seconds). The user check leaves out a login whose terminal has
// been idle for longer than USER_IDLE_LIMIT.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A user's login as utmp records it.
struct UtmpLogin {
    std::string line;  // the terminal below /dev: "pts/3", "tty2"; ":0" and the like name none
    std::string user;
    std::string host;  // where from, for a remote login
    pid_t pid = 0;     // the login's process; 0 or less: not known
};

// The user logins among the records of a utmp file (struct utmp, as the C
// library writes it): records of type USER_PROCESS with a user name, as
// `who` lists them. A piece of a record at the end is left out.
std::vector<UtmpLogin> parse_utmp(std::string_view bytes);

// Reads system_paths.utmp into `logins`. A utmp that does not exist records no
// login, as `who` finds; false, with errno set, when it cannot be read.
bool read_utmp(std::vector<UtmpLogin>& logins);

// Whether `pid` names a process, by a signal 0: one of another user's
// answers EPERM, and runs all the same.
bool process_running(pid_t pid);

// Whether the login's process still runs (one not known counts as running),
// by its entry under system_paths.proc or, where /proc hides it, a signal 0.
// A login whose process died without logging out, in a crash, is left over in
// utmp; `who` does not list it.
bool login_alive(const UtmpLogin& login);

// The last input on the terminal `line` ("pts/3", "tty2") below
// system_paths.dev: the access time of its device, in seconds of the wall
// clock. Nothing when the line is not a plain name below /dev (it comes from a
// file anyone with a login may have written to), names nothing there, or
// names a device other than `device` (when that is not 0).
std::optional<double> terminal_last_input(std::string_view line, uint64_t device = 0);

// The controlling terminal of a process from its /proc/PID/stat: the device
// number tty_nr, 0 for none; nothing when the text is not such a line.
//   1234 (bash) S 1200 1234 1234 34816 1234 4194560 ...
std::optional<uint64_t> parse_stat_terminal(std::string_view stat);

// The parent's pid from a /proc/PID/stat line; nothing when it has none.
std::optional<pid_t> parse_stat_parent(std::string_view stat);

// The name below /dev of a terminal's device number: "pts/N" for a
// pseudo-terminal, "ttyN" for a virtual console, "ttySN" for a serial line;
// empty for any other device.
std::string terminal_name(uint64_t device);

// The process `leader` and those below it, children first, at most
// `max_depth` generations down and `max_processes` in all, from
// system_paths.proc (each task's children file, or where the kernel has none,
// every process's parent).
std::vector<pid_t> process_tree(pid_t leader, int max_depth = 3, std::size_t max_processes = 64);

// The terminals that the processes hold as their controlling terminal, as
// names below /dev, with their device numbers; each once.
struct HeldTerminal {
    std::string name;
    uint64_t device = 0;
};
std::vector<HeldTerminal> process_terminals(const std::vector<pid_t>& processes);

// The latest input on any of the terminals of a login with these processes:
// the terminals they hold, and the utmp lines of `logins` recorded for one of
// them. Nothing when none is found.
std::optional<double> latest_terminal_input(const std::vector<pid_t>& processes,
                                            const std::vector<UtmpLogin>& logins);

// Whether the last input on a terminal was longer ago than the limit, at the
// wall-clock time `now`; an input ahead of the clock (set back since) is not.
bool terminal_idle_past(double last_input, double now, uint32_t idle_limit_minutes);

// The users that utmp lists as `who` counts them, the logins whose process
// still runs, and with a limit other than 0 without those whose terminal has
// had no input for longer than that at the wall-clock time `now` (a login
// without a terminal counts). False, with errno set, when utmp cannot be read.
bool count_utmp_users(uint32_t idle_limit_minutes, double now, unsigned int& count);
