#include "checks/inhibitor_check.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/warnings.h"
#include "checks/check_reports.h"

#ifdef IDLEWARDEN_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace {

#ifdef IDLEWARDEN_HAVE_SD_BUS

// The reply to ListInhibitors: a(ssssuu), what, who, why, mode, uid, pid.
// Anything else, from whoever owns the name, is refused.
int read_inhibitors(sd_bus_message* reply, std::vector<Inhibitor>& list) {
    if (!sd_bus_message_has_signature(reply, "a(ssssuu)")) {
        return -EBADMSG;
    }
    int r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    if (r < 0) {
        return r;
    }
    for (;;) {
        const char *what, *who, *why, *mode;
        uint32_t uid, pid;
        // A positive result is one struct read, 0 the end of the array. The strings point into the
        // reply and live no longer than it does.
        r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r < 0) {
            return r;
        }
        if (r == 0) {
            break;
        }
        list.push_back({what, who, why, mode, uid, pid});
    }
    return sd_bus_message_exit_container(reply);
}

#endif

// One question to logind on the shared connection, which costs the main loop
// no more than the timeout. A pending signal ends it with EINTR; it is asked
// anew once the signal's work is done.
class SystemBusInhibitors : public InhibitorSource {
  public:
    bool list_inhibitors(std::vector<Inhibitor>& list, int& error) override {
        list.clear();
        const timespec deadline = time_after(get_time(), inhibitor_call_timeout_ms / 1000.0);
        const int r = system_bus_call(list_inhibitors_method, deadline, nullptr,
                                      [&list](sd_bus_message* reply) {
#ifdef IDLEWARDEN_HAVE_SD_BUS
                                          return read_inhibitors(reply, list);
#else
                (void)reply;
                return -ENOTSUP;
#endif
                                      });
        if (r < 0) {
            error = -r;
            list.clear();
            return false;
        }
        return true;
    }
};

// Whether the colon-separated `list` holds `word` as a whole item. For "shutdown:sleep" and
// "sleep", the first pass compares "shutdown" and drops 9 characters, the second matches. An empty
// list holds nothing.
bool names(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        if (list.substr(0, colon) == word) {
            return true;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        list.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

// Built on first use, so the initializer of inhibitor_source below gets a finished object. The
// address stays the same, which inhibitor_question_rides_along relies on.
InhibitorSource& system_bus_inhibitors() {
    static SystemBusInhibitors source;
    return source;
}

InhibitorSource* inhibitor_source = &system_bus_inhibitors();
namespace {

InhibitorCheckState& kept() {
    return the_inhibitor_check().state;
}

}  // namespace

void InhibitorCheck::reset() {
    state = InhibitorCheckState{};
    inhibitor_source = &system_bus_inhibitors();
}

SampledCheck InhibitorCheck::switch_key() const {
    return {.enabled = &Settings::inhibitor_check_enabled,
            .key = "INHIBITOR_CHECKING",
            .key_place = KeyPlace::after_ipv6_traffic,
            .unavailable = have_dbus_support ? nullptr : "built without D-Bus support",
            .usage =
                "a logind lock (systemd-inhibit --what=sleep or\n"
                "idle, mode block) keeps the machine awake"};
}

bool InhibitorCheck::enabled() const {
    return settings().inhibitor_check_enabled;
}

std::string InhibitorCheck::reason_text() const {
    return sleep_inhibited_text(state.last_inhibitor);
}

nlohmann::json InhibitorCheck::reset_details() const {
    return {{"who", state.last_inhibitor.who}, {"why", state.last_inhibitor.why}};
}

nlohmann::json InhibitorCheck::not_sleeping(double since) const {
    const Inhibitor& lock = state.last_inhibitor;
    return {{"reason", "sleep_inhibited"},
            {"text", sleep_inhibited_text(lock)},
            {"who", lock.who},
            {"why", lock.why},
            {"since", since}};
}

// An inhibitor whose mode is not exactly "block", such as "delay", does not keep the machine
// awake.
bool blocks_sleep(const Inhibitor& inhibitor) {
    return inhibitor.mode == "block" &&
           (names(inhibitor.what, "sleep") || names(inhibitor.what, "idle"));
}

const Inhibitor* first_sleep_blocker(const std::vector<Inhibitor>& list) {
    for (const Inhibitor& inhibitor : list) {
        if (blocks_sleep(inhibitor)) {
            return &inhibitor;
        }
    }
    return nullptr;
}

bool inhibitor_question_rides_along() {
    return have_dbus_support && settings().inhibitor_check_enabled &&
           inhibitor_source == &system_bus_inhibitors();
}

BusQuestion inhibitor_round_question() {
    kept().answered_along = false;
    kept().answer.clear();
    return {list_inhibitors_method, nullptr, [](sd_bus_message* reply) {
#ifdef IDLEWARDEN_HAVE_SD_BUS
                return read_inhibitors(reply, kept().answer);
#else
                (void)reply;
                return -ENOTSUP;
#endif
            }};
}

void note_inhibitor_answer(int result) {
    kept().answered_along = true;
    kept().answered_at = get_time();
    kept().answer_error = result < 0 ? -result : 0;
    if (result < 0) {
        kept().answer.clear();
    }
}

namespace {

// The answer that rode along in this round, taken once; false when there is
// none that is fresh.
bool take_answer_along(std::vector<Inhibitor>& list, int& error, bool& answered) {
    InhibitorCheckState& state = kept();
    if (!state.answered_along) {
        return false;
    }
    state.answered_along = false;
    const double age = seconds_between(get_time(), state.answered_at);
    if (age < 0 || age > inhibitor_answer_fresh_seconds) {
        return false;
    }
    list = std::move(state.answer);
    state.answer.clear();
    error = state.answer_error;
    answered = error == 0;
    return true;
}

}  // namespace

SleepBlock sleep_blocked(Inhibitor& found, bool take_answer) {
    std::vector<Inhibitor> list;
    int error = 0;
    bool answered = false;
    if (!(take_answer && take_answer_along(list, error, answered))) {
        answered = inhibitor_source->list_inhibitors(list, error);
    }
    if (!answered) {
        if (error == EINTR) {
            return SleepBlock::cut_short;
        }
        check_failed("inhibitor",
                     std::string("Cannot ask logind for sleep inhibitors: ") + strerror(error));
        kept().failure.warn(std::string("Cannot ask logind for sleep inhibitors: ") +
                            strerror(error));
        return SleepBlock::no;
    }
    if (kept().failure.recovered()) {
        logfile.write("Asking logind for sleep inhibitors again");
    }
    const Inhibitor* blocker = first_sleep_blocker(list);
    if (blocker == nullptr) {
        return SleepBlock::no;
    }
    found = *blocker;
    return SleepBlock::yes;
}

Verdict InhibitorCheck::round() {
    Inhibitor found;
    const SleepBlock block = sleep_blocked(found, true);
    if (block == SleepBlock::yes) {
        state.last_inhibitor = found;
        check_culprit("inhibitor", sleep_inhibited_text(found));
        return Verdict::busy;
    }
    return block == SleepBlock::cut_short ? Verdict::cut_short : Verdict::idle;
}

Verdict InhibitorCheck::last_look() {
    if (!settings().inhibitor_check_enabled) {
        return Verdict::idle;
    }
    Inhibitor found;
    const SleepBlock block = sleep_blocked(found);
    if (block != SleepBlock::yes) {
        // Cut short, the question is asked again on the loop's next pass.
        return block == SleepBlock::cut_short ? Verdict::cut_short : Verdict::idle;
    }
    state.last_inhibitor = found;
    logfile.write("Sleep inhibited by " + shown_bus_text(found.who) + " (" +
                  shown_bus_text(found.why) + "), not sleeping");
    return Verdict::busy;
}

std::string sleep_inhibited_text(const Inhibitor& inhibitor) {
    return "sleep inhibited by " + shown_bus_text(inhibitor.who) + " (" +
           shown_bus_text(inhibitor.why) + ")";
}

std::string shown_bus_text(std::string_view text) {
    // The cut is found in the text before anything is escaped, so that it never
    // lands inside an escape; a cut inside a character drops the whole of it
    // (UTF-8 continuation bytes are 10xxxxxx).
    std::size_t keep = text.size();
    if (keep > max_shown_bus_text) {
        keep = max_shown_bus_text;
        // text[keep] is the first byte to be cut off. With a limit of 5 and a two-byte character
        // in bytes 4 and 5, it is a continuation byte, so `keep` falls to 4 and the character goes
        // entirely.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) {
            --keep;
        }
    }
    std::string out = shown_value(text.substr(0, keep));
    // Compares lengths before escaping, as escapes can make `out` longer than the text even when
    // nothing was cut.
    if (keep < text.size()) {
        out += "...";
    }
    return out;
}
