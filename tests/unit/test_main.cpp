/*
 * Runs the unit tests, restoring the globals before each test's fixture is built, so changes don't
 * carry over.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

class RestoreGlobals : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { restore_globals(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    restore_globals();
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    // The listener list takes ownership of the object.
    listeners.Append(new RestoreGlobals);
    return RUN_ALL_TESTS();
}
