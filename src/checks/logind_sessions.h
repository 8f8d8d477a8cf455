// The user check's second source: the sessions that systemd-logind keeps,
// asked over the system D-Bus (org.freedesktop.login1.Manager.ListSessions and
// each session's properties) instead of running `who` every round. A session
// whose idle hint has been set for longer than USER_IDLE_LIMIT minutes, or
// whose terminal has had no input for as long, no longer counts, so that a
// forgotten SSH login lets the machine sleep.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/warnings.h"
#include "checks/check.h"
#include "checks/terminals.h"

// A session as logind describes it.
struct Session {
    std::string id;
    std::string user;              // the user's name
    std::string seat;              // "seat0", empty for none
    std::string session_class;     // "user", "greeter", "lock-screen", "background", ...
    std::string state;             // "online", "active" or "closing"
    std::string tty;               // "tty2", "pts/0", empty for none
    bool remote = false;           // logged on from another machine
    std::string remote_host;       // where from, when known
    bool idle_hint = false;        // logind holds the session for idle
    uint64_t idle_since_usec = 0;  // since when, microseconds of the wall clock; 0: not known
    std::string type;              // "tty", "x11", "wayland", "mir", "unspecified"
    uint32_t leader = 0;           // the session's first process (sshd's, login's); 0: not known
    // The last input on the session's terminal, seconds of the wall clock
    // (the check finds it, logind does not tell it); 0: no terminal known.
    double terminal_input = 0.0;
};

// Where the sessions come from: logind, or a test's stand-in.
class SessionSource {
  public:
    virtual ~SessionSource() = default;
    // Fills `list` (emptied first) with the sessions; false, with `error` an
    // errno value, when the answer could not be had.
    virtual bool list_sessions(std::vector<Session>& list, int& error) = 0;
};

// The source the check asks; by default logind over the daemon's one
// system-bus connection. Without D-Bus support every question fails.
extern SessionSource* session_source;
SessionSource& logind_sessions();

// How long one question to logind may take, the list and every session's
// properties together, connecting included.
inline constexpr double session_question_seconds = 1.0;

// A session counts as a logged-on user when its class is a user's ("user", or
// "user-early" and "user-light", which newer logind gives root's and some
// other logins), it is not closing (logged out, with processes left behind),
// its idle hint, if any, has been set for no longer than `idle_limit_minutes`
// at `now_usec`, and its terminal, if it has one, has had input within that
// time (0: neither matters).
bool session_counts(const Session& session, uint64_t now_usec, uint32_t idle_limit_minutes);

// Finds the last input on the session's terminal, as `w` does, into its
// terminal_input: the terminal that logind names, or where it names none (an
// SSH login on logind without a terminal of its own) the terminals that the
// session's leader and the processes below it hold, and the utmp lines of
// `logins` recorded for one of them. A graphical session's terminal gets no
// input from its keyboard, and its desktop sets the idle hint: none is
// looked for there.
void find_terminal_input(Session& session, const std::vector<UtmpLogin>& logins);

// "alice on seat0, tty2", "bob from 192.0.2.7, pts/0", "carol": the user, the
// seat or the remote host, and the terminal, as they may stand in a log line.
std::string session_text(const Session& session);

// What the logind side of the user check keeps between rounds.
struct SessionCheckState {
    Session last_session;  // the session that last reset the timer; no user: none
    WarnOnce failure;      // the last question to logind failed, and said so
    // The objects of the sessions the last list named, asked about together
    // with the next list.
    std::vector<std::string> known_paths;
};

// The user check's round with USER_SOURCE=logind: a session that counts
// makes it busy and is kept in the check's sessions.last_session. When the question fails, the
// round counts the users in utmp instead (as with USER_SOURCE=who and the same idle limit): the
// first failure is reported as "Cannot ask logind for sessions: ERRNO", and the first success after
// it logs "Asking logind for sessions again". Cut short by a signal, it asks anew when called
// again.
Verdict session_round();

// How old the answers that a round asked ahead for the next may be when that
// round takes them: a check period, and the second by which a round may wait
// to share its wake-up, with a second to spare. Older ones are asked anew.
double session_answers_max_age();

// The last look before the machine is put to sleep, with USER_SOURCE=logind:
// logind is asked anew (not the answers asked ahead), and a session that
// counts makes it busy as in a round, so that a login since the last round
// keeps the machine awake; a look that a signal cut short keeps it awake as
// well. Idle otherwise, and always with the user check off or with `who` as
// its source.
Verdict sessions_at_last_look();

// What the registry's user check keeps of logind's sessions.
SessionCheckState& user_check_sessions();
