#include "checks/logind_sessions.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/system_bus.h"
#include "base/time_text.h"
#include "checks/check_reports.h"
#include "checks/inhibitor_check.h"
#include "config/settings.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace {

SessionCheckState& kept() {
    return user_check_sessions();
}

#ifdef IDLEWARDEN_HAVE_SD_BUS

// A session of the list, and the object that tells the rest about it.
struct Listed {
    Session session;
    std::string path;
};

// The reply to ListSessions: a(susso), id, uid, user name, seat, object path.
int read_sessions(sd_bus_message* reply, std::vector<Listed>& list) {
    if (!sd_bus_message_has_signature(reply, "a(susso)")) {
        return -EBADMSG;
    }
    int r = sd_bus_message_enter_container(reply, 'a', "(susso)");
    while (r >= 0) {
        const char *id, *user, *seat, *path;
        uint32_t uid = 0;
        r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
        if (r <= 0) {
            break;
        }
        Listed listed;
        listed.session.id = id;
        listed.session.user = user;
        listed.session.seat = seat;
        listed.path = path;
        list.push_back(std::move(listed));
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// One property's value, when its variant holds `type`; any other is skipped.
int read_string(sd_bus_message* reply, const char* contents, std::string& value) {
    if (strcmp(contents, "s") != 0) {
        return sd_bus_message_skip(reply, "v");
    }
    const char* text = nullptr;
    const int r = sd_bus_message_read(reply, "v", "s", &text);
    if (r >= 0) {
        value = text;
    }
    return r;
}

int read_bool(sd_bus_message* reply, const char* contents, bool& value) {
    if (strcmp(contents, "b") != 0) {
        return sd_bus_message_skip(reply, "v");
    }
    int flag = 0;
    const int r = sd_bus_message_read(reply, "v", "b", &flag);
    if (r >= 0) {
        value = flag != 0;
    }
    return r;
}

// The reply to GetAll on org.freedesktop.login1.Session: a{sv}. Properties
// that the check does not use, or of another type than logind gives them, are
// skipped.
int read_properties(sd_bus_message* reply, Session& session) {
    if (!sd_bus_message_has_signature(reply, "a{sv}")) {
        return -EBADMSG;
    }
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (r >= 0) {
        r = sd_bus_message_enter_container(reply, 'e', "sv");
        if (r <= 0) {
            break;
        }
        const char* name = nullptr;
        char type = 0;
        const char* contents = nullptr;
        r = sd_bus_message_read(reply, "s", &name);
        if (r >= 0) {
            r = sd_bus_message_peek_type(reply, &type, &contents);
        }
        if (r < 0) {
            break;
        }
        const std::string_view property = name;
        if (property == "Class") {
            r = read_string(reply, contents, session.session_class);
        } else if (property == "State") {
            r = read_string(reply, contents, session.state);
        } else if (property == "TTY") {
            r = read_string(reply, contents, session.tty);
        } else if (property == "RemoteHost") {
            r = read_string(reply, contents, session.remote_host);
        } else if (property == "Remote") {
            r = read_bool(reply, contents, session.remote);
        } else if (property == "IdleHint") {
            r = read_bool(reply, contents, session.idle_hint);
        } else if (property == "IdleSinceHint" && strcmp(contents, "t") == 0) {
            r = sd_bus_message_read(reply, "v", "t", &session.idle_since_usec);
        } else if (property == "Type") {
            r = read_string(reply, contents, session.type);
        } else if (property == "Leader" && strcmp(contents, "u") == 0) {
            r = sd_bus_message_read(reply, "v", "u", &session.leader);
        } else {
            r = sd_bus_message_skip(reply, "v");
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(reply);
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

const BusMethod list_sessions_method = {"org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "ListSessions"};

// A question about the properties of the session at `path`.
BusQuestion properties_question(const std::string& path, const BusRead& read) {
    return {{"org.freedesktop.login1", path.c_str(), "org.freedesktop.DBus.Properties", "GetAll"},
            [](sd_bus_message* request) {
                return sd_bus_message_append(request, "s", "org.freedesktop.login1.Session");
            },
            read};
}

// The list, then each session's properties, all within one deadline on the
// daemon's one system-bus connection. The sessions of the last list are
// asked about together with the list, so that a round with the same sessions
// costs one wait; a session that is new in the list is asked about after it.
// A session that ended between the list and the question about it (logind no
// longer knows its object) is left out.
class LogindSessions : public SessionSource {
  public:
    bool list_sessions(std::vector<Session>& list, int& error) override {
        list.clear();
        const timespec deadline = time_after(get_time(), session_question_seconds);
        std::vector<Listed> listed;
        enum class Known { not_asked, answered, gone };
        std::vector<Known> known;
        // The reply about `path`, for the session of the list at that path;
        // a session that has left the list meanwhile is passed over.
        const auto answer = [&](const std::string& path, int result) {
            for (std::size_t i = 0; i < listed.size(); ++i) {
                if (listed[i].path == path) {
                    known[i] = result == -EBADR || result == -ENXIO ? Known::gone : Known::answered;
                    return result == -EBADR || result == -ENXIO ? 0 : result;
                }
            }
            return 0;
        };
        const auto read_for = [&listed](const std::string& path) -> BusRead {
            return [&listed, path](sd_bus_message* reply) {
                for (Listed& one : listed) {
                    if (one.path == path) {
                        return read_properties(reply, one.session);
                    }
                }
                return 0;
            };
        };
        std::vector<BusQuestion> questions;
        questions.push_back({list_sessions_method, nullptr, [&](sd_bus_message* reply) {
                                 const int r = read_sessions(reply, listed);
                                 known.assign(listed.size(), Known::not_asked);
                                 return r;
                             }});
        const std::vector<std::string> earlier = kept().known_paths;
        for (const std::string& path : earlier) {
            questions.push_back(properties_question(path, read_for(path)));
        }
        // The inhibitor check's question of the round comes along: one wait
        // for both checks.
        const bool along = inhibitor_question_rides_along();
        if (along) {
            questions.push_back(inhibitor_round_question());
        }
        int r = system_bus_ask(questions, deadline);
        if (along && r >= 0) {
            note_inhibitor_answer(questions.back().result);
        }
        r = r < 0 ? r : questions[0].result;
        for (std::size_t i = 0; r >= 0 && i < earlier.size(); ++i) {
            r = answer(earlier[i], questions[i + 1].result);
        }
        // The sessions that are new in the list.
        std::vector<BusQuestion> later;
        std::vector<std::string> later_paths;
        for (std::size_t i = 0; r >= 0 && i < listed.size(); ++i) {
            if (known[i] == Known::not_asked) {
                later_paths.push_back(listed[i].path);
                later.push_back(properties_question(listed[i].path, read_for(listed[i].path)));
            }
        }
        if (r >= 0 && !later.empty()) {
            r = system_bus_ask(later, deadline);
            for (std::size_t i = 0; r >= 0 && i < later.size(); ++i) {
                r = answer(later_paths[i], later[i].result);
            }
        }
        kept().known_paths.clear();
        if (r < 0) {
            error = -r;
            return false;
        }
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (known[i] == Known::answered) {
                kept().known_paths.push_back(listed[i].path);
                list.push_back(std::move(listed[i].session));
            }
        }
        ask_next_round_ahead();
        return true;
    }

  private:
    // The next round's questions go out now. Their replies wait on the
    // connection until that round takes them, so that the round has no wait
    // of its own and the daemon wakes once for it, not twice.
    static void ask_next_round_ahead() {
        std::vector<BusQuestion> questions = {{list_sessions_method, nullptr, nullptr}};
        for (const std::string& path : kept().known_paths) {
            questions.push_back(properties_question(path, nullptr));
        }
        if (inhibitor_question_rides_along()) {
            questions.push_back({list_inhibitors_method, nullptr, nullptr});
        }
        system_bus_ask_ahead(questions, session_answers_max_age());
    }
};

#else

class LogindSessions : public SessionSource {
  public:
    bool list_sessions(std::vector<Session>& list, int& error) override {
        list.clear();
        error = ENOTSUP;
        return false;
    }
};

#endif

bool is_user_class(std::string_view session_class) {
    return session_class == "user" || session_class == "user-early" ||
           session_class == "user-light";
}

uint64_t wall_clock_usec() {
    const double now = wall_clock_now();
    return now > 0 ? static_cast<uint64_t>(now * 1e6) : 0;
}

}  // namespace

SessionSource& logind_sessions() {
    static LogindSessions source;
    return source;
}

SessionSource* session_source = &logind_sessions();

bool session_counts(const Session& session, uint64_t now_usec, uint32_t idle_limit_minutes) {
    if (!is_user_class(session.session_class) || session.state == "closing") {
        return false;
    }
    if (idle_limit_minutes == 0) {
        return true;
    }
    // logind sets no idle hint for a session without a terminal of its own,
    // as SSH logins are on many systems: their terminal's last input tells.
    if (session.terminal_input > 0 &&
        terminal_idle_past(session.terminal_input, static_cast<double>(now_usec) / 1e6,
                           idle_limit_minutes)) {
        return false;
    }
    // An idle hint without a time, or with one ahead of the clock (which has
    // been set back since), cannot be shown to have lasted: it counts.
    if (!session.idle_hint || session.idle_since_usec == 0 || now_usec < session.idle_since_usec) {
        return true;
    }
    return now_usec - session.idle_since_usec <= uint64_t{idle_limit_minutes} * 60 * 1000000;
}

void find_terminal_input(Session& session, const std::vector<UtmpLogin>& logins) {
    session.terminal_input = 0.0;
    if (session.type == "x11" || session.type == "wayland" || session.type == "mir") {
        return;
    }
    std::optional<double> input;
    if (!session.tty.empty()) {
        input = terminal_last_input(session.tty);
    } else if (session.leader != 0) {
        input = latest_terminal_input(process_tree(static_cast<pid_t>(session.leader)), logins);
    }
    // A time before the epoch is taken for none.
    session.terminal_input = input && *input > 0 ? *input : 0.0;
}

std::string session_text(const Session& session) {
    std::string text = shown_bus_text(session.user);
    if (session.remote && !session.remote_host.empty()) {
        text += " from " + shown_bus_text(session.remote_host);
    } else if (!session.seat.empty()) {
        text += " on " + shown_bus_text(session.seat);
    }
    if (!session.tty.empty()) {
        text += ", " + shown_bus_text(session.tty);
    }
    return text;
}

double session_answers_max_age() {
    return static_cast<double>(settings().busy_check_period) + 2.0;
}

namespace {

// A round whose question to logind failed counts the users in utmp, so that
// a logind that cannot answer is not taken for nobody logged on.
Verdict count_utmp_instead() {
    unsigned int count = 0;
    if (!count_utmp_users(settings().user_idle_limit, wall_clock_now(), count)) {
        return Verdict::idle;
    }
    check_value("user", "", count);
    if (count == 0) {
        return Verdict::idle;
    }
    kept().last_session = Session{};
    return Verdict::busy;
}

Verdict look_for_sessions() {
    std::vector<Session> list;
    int error = 0;
    if (!session_source->list_sessions(list, error)) {
        if (error == EINTR) {
            return Verdict::cut_short;
        }
        const std::string text = std::string("Cannot ask logind for sessions: ") + strerror(error);
        check_failed("user", text);
        kept().failure.warn(text);
        return count_utmp_instead();
    }
    if (kept().failure.recovered()) {
        logfile.write("Asking logind for sessions again");
    }
    const uint64_t now = wall_clock_usec();
    const Session* first = nullptr;
    unsigned int count = 0;
    std::optional<std::vector<UtmpLogin>> logins;  // read once, when a session needs it
    for (Session& session : list) {
        if (settings().user_idle_limit != 0 && is_user_class(session.session_class) &&
            session.state != "closing") {
            if (!logins && session.tty.empty() && session.leader != 0) {
                logins.emplace();
                read_utmp(*logins);  // without it the terminals the processes hold still tell
            }
            find_terminal_input(session, logins ? *logins : std::vector<UtmpLogin>{});
        }
        if (session_counts(session, now, settings().user_idle_limit)) {
            ++count;
            if (first == nullptr) {
                first = &session;
            }
        }
    }
    check_value("user", "", count);
    if (first != nullptr) {
        kept().last_session = *first;
        check_culprit("user", session_text(*first));
        return Verdict::busy;
    }
    return Verdict::idle;
}

}  // namespace

Verdict session_round() {
    return look_for_sessions();
}

Verdict sessions_at_last_look() {
    if (!settings().user_check_enabled || settings().user_source != UserSource::logind) {
        return Verdict::idle;
    }
    system_bus_drop_ahead();
    // Cut short, the loop does the signal's work and looks again.
    return look_for_sessions();
}
