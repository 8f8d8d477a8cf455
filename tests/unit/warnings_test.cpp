#include "base/warnings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures.h"
#include "base/log_file.h"

class WarningsTest : public ::testing::Test {
  protected:
    void SetUp() override { restore_globals(); }
    void TearDown() override { restore_globals(); }
};

// Start-up warnings go to standard error at once and into the log, in order,
// only when start-up says so; later ones go straight into the log.
TEST_F(WarningsTest, KeptUntilStartUpLogsThem) {
    std::ostringstream log;
    logfile.stream = &log;
    testing::internal::CaptureStderr();
    report_warning("first");
    report_error("broken");
    report_warning("second");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "idlewarden: WARNING - first\nidlewarden: ERROR - broken\n"
              "idlewarden: WARNING - second\n");
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(warning_count(), 2u);

    log_startup_warnings();
    const std::string logged = log.str();
    const auto first = logged.find("] WARNING - first\n");
    const auto error = logged.find("] ERROR - broken\n");
    const auto second = logged.find("] WARNING - second\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, error);
    EXPECT_LT(error, second);

    testing::internal::CaptureStderr();
    report_warning("later");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(log.str().find("] WARNING - later\n"), std::string::npos);
    EXPECT_EQ(warning_count(), 3u);
}
