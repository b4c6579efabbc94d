// The test helper that runs a body in a child to capture its log lines: a check that fails in the
// body fails the test that ran it, although the body ran in another process.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/logging/log.h"
#include "tests/support/child_log_capture.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Config, 0x4815};

TEST(ChildLogCapture, AFailedCheckInTheBodyFailsTheTestWithTheLinesStillGiven) {
    EXPECT_NONFATAL_FAILURE(
        {
            const std::optional<std::string> log = TestSupport::logLinesOf([] {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:1 logged before the check");
                EXPECT_EQ(1 + 1, 3) << "a check of the body's";
            });
            EXPECT_TRUE(log && log->find("logged before the check") != std::string::npos);
        },
        "a check of the body's");
    EXPECT_NONFATAL_FAILURE((void)TestSupport::logLinesAndResultOf([]() -> std::string {
                                [] { ASSERT_TRUE(false) << "a fatal check of the body's"; }();
                                return "done";
                            }),
                            "a fatal check of the body's");
}

TEST(ChildLogCapture, ABodyWhoseChecksHoldGivesItsLinesAndResult) {
    const auto run = TestSupport::logLinesAndResultOf([] {
        EXPECT_EQ(1 + 1, 2);
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1 logged");
        return std::string("done");
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "done");
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'W', "logged")) << run->log;
}

}  // namespace
