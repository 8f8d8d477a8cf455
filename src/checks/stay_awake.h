// Stay-awake hours: windows of local time in which the machine does not
// sleep, such as "Mon-Fri 07:30-19:00, Sat 09:00-12:00".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "config/setting_values.h"

// When the local time at `now` lies in one of the windows: the moment the
// stay-awake hours end, following windows that join on without a gap (at most
// a week on). -1 when `now` lies in none.
time_t stay_awake_until(const std::vector<StayAwakeWindow>& windows, time_t now);

// The end of the stay-awake hours as the log shows it: "19:00", or "Sat 02:00"
// when it falls on another day than `now`.
std::string stay_awake_until_text(time_t until, time_t now);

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
    WatchPlace watch_place() const override { return WatchPlace::after_wake_times; }
    // "stay-awake hours until TIME" for the hours the last round found.
    std::string reason_text() const override;
    nlohmann::json not_sleeping(double since) const override;
    Verdict round() override;
    int last_look_turn() const override { return 3; }
    Verdict last_look() override { return round(); }
    // Empties the windows and forgets what the round found.
    void reset() override;

  private:
    time_t found_until = -1;  // the end of the hours the last round found; -1: none yet
    time_t found_at = 0;      // and when it looked
};
