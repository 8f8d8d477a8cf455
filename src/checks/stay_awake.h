// Stay-awake hours: windows of local time in which the machine does not
// sleep, such as "Mon-Fri 07:30-19:00, Sat 09:00-12:00".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"

// One window: the days on which it starts and its times of day in minutes
// after midnight. A window whose end is earlier than its start runs across
// midnight into the next day.
struct StayAwakeWindow {
    uint8_t days = 0x7f;  // bit 0 Monday ... bit 6 Sunday
    int start = 0;        // minute of the day, 0 to 1439
    int end = 0;          // minute of the day, 0 to 1439, never equal to start
    bool operator==(const StayAwakeWindow&) const = default;
};

// Windows separated by commas. Each is "HH:MM-HH:MM", optionally after the
// days it starts on: a day ("Sat"), a range ("Mon-Fri", also across the week's
// end: "Fri-Mon") or several of them separated by commas ("Mon,Wed 08:00-10:00"
// or "Sat, Sun 10:00-12:00"). Day names are the first three letters of the
// English ones, in any case. The good windows are appended to `windows`, in
// list order; each piece that is none is appended to `malformed`.
void parse_stay_awake(std::string_view text, std::vector<StayAwakeWindow>& windows,
                      std::vector<std::string>& malformed);

// The windows as the configuration would write them.
std::string stay_awake_text(const std::vector<StayAwakeWindow>& windows);

// When the local time at `now` lies in one of the windows: the moment the
// stay-awake hours end, following windows that join on without a gap (at most
// a week on). -1 when `now` lies in none.
time_t stay_awake_until(const std::vector<StayAwakeWindow>& windows, time_t now);

// The end of the stay-awake hours as the log shows it: "19:00", or "Sat 02:00"
// when it falls on another day than `now`.
std::string stay_awake_until_text(time_t until, time_t now);

// The windows in force (STAY_AWAKE), in list order.
extern std::vector<StayAwakeWindow> stay_awake_windows;

// The stay-awake check: inside the stay-awake hours at the wall-clock time
// it is busy, and the status line ends in "stay-awake hours until TIME". It
// joins the last look.
class StayAwakeCheck : public Check {
  public:
    ResetReason reason() const override { return REASON_STAY_AWAKE; }
    const char* label() const override { return "stay_awake"; }
    const char* name() const override { return "stay_awake"; }
    bool enabled() const override { return true; }
    bool watches() const override;
    std::string watching() const override;
    WatchPlace watchPlace() const override { return WatchPlace::after_wake_times; }
    // "stay-awake hours until TIME" for the hours the last round found.
    std::string reasonText() const override;
    nlohmann::json notSleeping(double since) const override;
    Verdict round() override;
    int lastLookTurn() const override { return 3; }
    Verdict lastLook() override { return round(); }
    // Empties the windows and forgets what the round found.
    void reset() override;

  private:
    time_t foundUntil = -1;  // the end of the hours the last round found; -1: none yet
    time_t foundAt = 0;      // and when it looked
};
