// The sleep-inhibitor check: the locks that programs take with systemd-logind
// ("systemd-inhibit --what=sleep ...") so that the machine does not sleep under
// a backup, an upgrade or a long build. Writing the power state file directly
// would bypass them, so the daemon asks logind for its list over the system
// D-Bus (org.freedesktop.login1.Manager.ListInhibitors).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_bus.h"
#include "base/warnings.h"
#include "checks/check.h"
#include "config/settings.h"

// A lock that systemd-logind holds for a program ("systemd-inhibit").
struct Inhibitor {
    std::string what;  // colon-separated: sleep, idle, shutdown, handle-power-key, ...
    std::string who;   // the program, as it named itself
    std::string why;   // its reason
    std::string mode;  // "block" or "delay"
    uint32_t uid = 0;
    uint32_t pid = 0;
};

// What the check keeps between rounds.
struct InhibitorCheckState {
    Inhibitor last_inhibitor;  // the inhibitor that last reset the timer
    WarnOnce failure;          // the last question to logind failed, and said so
    // The answer that the round's question brought when another check of the
    // round asked it along with its own (see inhibitor_round_question): the
    // round's check takes it instead of asking again.
    bool answered_along = false;
    timespec answered_at{};
    int answer_error = 0;  // 0, or the errno value of the question that failed
    std::vector<Inhibitor> answer;
};

// Where the list of inhibitors comes from: logind, or a test's stand-in.
class InhibitorSource {
  public:
    virtual ~InhibitorSource() = default;
    // Fills `list` (emptied first) with the inhibitors; false, with `error` an
    // errno value, when the answer could not be had.
    virtual bool list_inhibitors(std::vector<Inhibitor>& list, int& error) = 0;
};

// The source the check asks; by default logind, over the daemon's one
// system-bus connection. Without D-Bus support every question fails.
extern InhibitorSource* inhibitor_source;
InhibitorSource& system_bus_inhibitors();

// How long one question to logind may take, connecting included.
inline constexpr unsigned int inhibitor_call_timeout_ms = 1000;

// An inhibitor in "block" mode whose colon-separated `what` names "sleep" or
// "idle" keeps the machine awake; "delay" locks and other kinds do not.
bool blocks_sleep(const Inhibitor& inhibitor);

// The first inhibitor of `list` that blocks sleep, or null.
const Inhibitor* first_sleep_blocker(const std::vector<Inhibitor>& list);

// Whether the round's question about the inhibitors should ride along with
// another check's questions to logind: the check is on and asks logind over
// the system bus (not a test's stand-in).
bool inhibitor_question_rides_along();

// The question about the inhibitors: logind's ListInhibitors.
inline constexpr BusMethod list_inhibitors_method = {
    "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
    "ListInhibitors"};

// The round's question about the inhibitors, to be asked with others; once
// it is answered, note_inhibitor_answer takes its result, and the round's
// check uses that answer if it is at most inhibitor_answer_fresh_seconds old.
BusQuestion inhibitor_round_question();
void note_inhibitor_answer(int result);
inline constexpr double inhibitor_answer_fresh_seconds = 2.0;

// Asks inhibitor_source. `yes` when an inhibitor blocks sleep; it is copied to
// `found`. A question that fails counts as no inhibitor: the first failure is
// reported as "Cannot ask logind for sleep inhibitors: ERRNO", and the first
// success after it logs "Asking logind for sleep inhibitors again". A question
// that a pending signal cut short (EINTR) is no failure: `cut_short`.
// With `take_answer`, a fresh answer that rode along with another check's
// questions stands in for the question.
enum class SleepBlock { no, yes, cut_short };
SleepBlock sleep_blocked(Inhibitor& found, bool take_answer = false);

// The sleep-inhibitor check. Its round: an inhibitor that blocks sleep makes
// it busy and is kept in state.last_inhibitor. Its last look, the first
// before the machine is put to sleep, is for a lock taken since the last
// round: when one blocks sleep (and the check is enabled), it logs "Sleep
// inhibited by WHO (WHY), not sleeping" and is busy. A look that a signal cut
// short keeps the machine awake as well, without a word: the loop does the
// signal's work and looks again on its next pass.
class InhibitorCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_SLEEP_INHIBITED; }
    const char* label() const override { return "sleep_inhibited"; }
    const char* name() const override { return "inhibitor"; }
    SampledCheck switch_key() const override;
    bool enabled() const override;
    std::string watching() const override { return "sleep-inhibitor check"; }
    std::string reason_text() const override;
    nlohmann::json reset_details() const override;
    nlohmann::json not_sleeping(double since) const override;
    Verdict round() override;
    int last_look_turn() const override { return 0; }
    Verdict last_look() override;
    // Nothing found or failed yet, and logind as the source.
    void reset() override;

    InhibitorCheckState state;
};

// "sleep inhibited by WHO (WHY)"
std::string sleep_inhibited_text(const Inhibitor& inhibitor);

// Text from the bus as it may stand in a log line: escaped as shown_value
// does (control characters, line separators and bidirectional overrides
// become \xNN byte by byte), and anything beyond max_shown_bus_text bytes is cut, at a character's
// start, and marked with "...".
std::string shown_bus_text(std::string_view text);
inline constexpr std::size_t max_shown_bus_text = 200;

// The registry's InhibitorCheck, which keeps its state.
InhibitorCheck& the_inhibitor_check();
