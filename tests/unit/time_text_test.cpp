/*
 * Checks the text made from durations and local times of day, with negative, huge and NaN input.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace {

TEST(TimeText, Durations) {
    // Fractions are cut, not rounded, and from an hour on the seconds are dropped: 3661 s is 1 h 1
    // min.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0 s"},
        {-5.0, "0 s"},
        {0.99, "0 s"},
        {59.9, "59 s"},
        {60.0, "1 min"},
        {61.0, "1 min 1 s"},
        {723.0, "12 min 3 s"},
        {1800.0, "30 min"},
        {3599.0, "59 min 59 s"},
        {3600.0, "1 h"},
        {3661.0, "1 h 1 min"},
        {17520.0, "4 h 52 min"},
        {90000.0, "25 h"},
        {1e12, "277777777 h 46 min"},
        {1e30, "277777777777 h 46 min"},  // from a damaged status file: held at 1e15 s
        {std::nan(""), "0 s"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(duration_text(seconds), text) << seconds;
    }
}

TEST(TimeText, TimeOfDayIsLocal) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Wed Dec 23 2026 01:00:00.75 UTC.
    EXPECT_EQ(time_of_day_text(1797987600.75), "02:00:00");
    // 59 s past the minute still reads 02:00: the short form doesn't round up.
    EXPECT_EQ(time_of_day_text(1797987659.0, false), "02:00");
    // Unusable times give dashes in the shape of the form asked for.
    for (const double odd : {-1.0, 1e30, std::nan("")}) {
        EXPECT_EQ(time_of_day_text(odd), "--:--:--") << odd;
        EXPECT_EQ(time_of_day_text(odd, false), "--:--") << odd;
    }
}

}  // namespace
