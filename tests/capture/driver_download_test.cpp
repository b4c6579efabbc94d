// The capture-driver download through the HTTPS client, against the local test service.

#include <gtest/gtest.h>

#include "capture/driver/kernel_module_ops.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/local_service_test.h"

namespace {

class DriverDownloadTest : public TestSupport::LocalServiceTest {};

// An empty string is the only failure signal from download, so each refused or failed case is told
// apart by its logged error line.
TEST_F(DriverDownloadTest, DownloadGivesTheBodyOfAnAcceptedAnswerOnly) {
    const KernelModuleOps ops;
    const std::string body = ops.download(service().httpsUrl("/download/70000"));
    ASSERT_EQ(body.size(), 70000u);
    // The service's body puts i mod 251 at byte i, so the last byte must be 221, which catches
    // truncated or shifted bodies.
    EXPECT_EQ(static_cast<unsigned char>(body[69999]), 69999u % 251);

    // Only 200 gives the body: another success is refused like a failure.
    for (const int status : {404, 201}) {
        const std::string refused = service().httpsUrl("/status/" + std::to_string(status));
        // The download runs inside the log capture; its body size comes back as text, so "0" means
        // an empty result.
        const auto logged = TestSupport::logLinesAndResultOf(
            [&ops, &refused] { return std::to_string(ops.download(refused).size()); });
        ASSERT_TRUE(logged);
        EXPECT_EQ(logged->result, "0") << status;
        // The rejection line names the status twice, here 404 or 201.
        EXPECT_TRUE(TestSupport::hasLogLine(
            logged->log, 'E',
            "08 15c70:177 Agent driver download request rejected: " + std::to_string(status) +
                " status " + std::to_string(status)))
            << logged->log;
    }

    const std::string unreachable = "https://nowhere.vellacourts.com/driver.ko";
    const auto failed = TestSupport::logLinesAndResultOf(
        [&ops, &unreachable] { return std::to_string(ops.download(unreachable).size()); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, "0");
    // An unreachable host also gives an empty body, logged as a connect failure with code -4 and
    // the quoted URL.
    EXPECT_TRUE(TestSupport::hasLogLine(
        failed->log, 'E',
        "08 15c70:147 Connect failed 'https://nowhere.vellacourts.com/driver.ko': -4"))
        << failed->log;
}

}  // namespace
