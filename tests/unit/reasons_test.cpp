#include "checks/reasons.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "base/idle_timer.h"

namespace {

// Every reason once, with a label of its own; each switched check with
// everything the loop, the configuration and the "Watching " line take from
// it.
TEST(ReasonTable, EveryEntryComplete) {
    std::set<int32_t> codes;
    std::set<std::string> labels, keys;
    for (const ReasonEntry& reason : reason_table()) {
        SCOPED_TRACE(reason.label);
        EXPECT_TRUE(codes.insert(reason.code).second);
        EXPECT_TRUE(labels.insert(reason.label).second);
        EXPECT_NE(reason.text == nullptr, reason.describe == nullptr);
        EXPECT_EQ(find_reason(reason.code), &reason);
        const SampledCheck& check = reason.check;
        EXPECT_EQ(check.enabled == nullptr, check.key == nullptr);
        if (check.step == nullptr) {
            EXPECT_EQ(check.key, nullptr);
            continue;
        }
        EXPECT_NE(check.watching, nullptr);
        if (check.key == nullptr) {
            EXPECT_EQ(check.usage, nullptr);
            continue;
        }
        EXPECT_TRUE(keys.insert(check.key).second);
        EXPECT_TRUE(std::string(check.key).ends_with("_CHECKING"));
    }
    EXPECT_EQ(codes, (std::set<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(find_reason(13), nullptr);
    EXPECT_EQ(find_reason(-1), nullptr);
}

// The round runs the checks in this order: when several find activity, the
// last one's reason is the one that stays.
TEST(ReasonTable, ChecksInTheOrderOfTheRound) {
    std::vector<int32_t> order;
    for (const ReasonEntry& reason : reason_table()) {
        if (reason.check.step != nullptr) {
            order.push_back(reason.code);
        }
    }
    EXPECT_EQ(order,
              (std::vector<int32_t>{REASON_USER_LOGGED_ON, REASON_CPU_USAGE, REASON_DISK_BANDWIDTH,
                                    REASON_NET_BANDWIDTH, REASON_OPEN_CONNECTION,
                                    REASON_SLEEP_INHIBITED, REASON_HOLD, REASON_STAY_AWAKE}));
}

}  // namespace
