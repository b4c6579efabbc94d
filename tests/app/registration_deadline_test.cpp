// The real agent against a registration service that drips its answer one byte at a time: each
// registration is given up at the exchange's deadline like any other transport failure, the next
// follows after the channel's usual pause, and the channel opens once the service answers again.

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/private_agent_test.h"
#include "tests/support/test_service.h"
#include "tests/support/text_count.h"

namespace {

using namespace std::chrono_literals;

class RegistrationDeadlineTest : public TestSupport::RunningServiceAgentTest {
protected:
    size_t registrations() const {
        return TestSupport::countOccurrences(service_->command("http-requests"),
                                             "/agent-register/v1/register");
    }
};

TEST_F(RegistrationDeadlineTest, DrippedRegistrationIsGivenUpAtItsDeadlineAndRetried) {
    enrol();
    const size_t enrolment = registrations();
    ASSERT_EQ(service_->command("drip POST /agent-register/v1/register 50"), "ok");

    TestSupport::AgentOptions options = agentOptions();
    options.env.push_back("OMBREL_TEST_HTTPS_DEADLINE_MS=1500");
    TestSupport::AgentProcess agent(root_, options);
    ASSERT_TRUE(agent.started());

    // A third attempt has begun: the first two each ended at their deadline.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return registrations() >= enrolment + 3; }, 30s))
        << root_.logText();
    EXPECT_EQ(service_->command("wait-channel 10"), "error timeout") << "no channel meanwhile";
    const std::string status = root_.readFile("var/status/registrationstatus");
    EXPECT_NE(status.find("error=Read registration response failed: -9 exchange deadline passed"),
              std::string::npos)
        << status;

    ASSERT_EQ(service_->command("drip POST /agent-register/v1/register 0"), "ok");
    EXPECT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0);
}

}  // namespace
