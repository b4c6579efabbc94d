// The main of every test program. Before each test a listener puts the process-wide state of the
// agent's code back as a new process has it, so that a test passes alone (as ctest runs it), after
// any other test of its program and in any order: the budget of limited log lines, what the
// clients last wrote of their peers' addresses, and the mark of a registered device.

#include <gtest/gtest.h>

#include "comms/enrolment_credentials.h"
#include "comms/url/resolved_address_record.h"
#include "core/logging/log_rate_limit.h"

namespace {

class ProcessStateReset final : public ::testing::EmptyTestEventListener {
public:
    // Runs before the test's fixture is made.
    void OnTestStart(const ::testing::TestInfo&) override {
        Agent::resetLogRateLimitsForTesting();
        Agent::Comms::ResolvedAddressRecord::forgetWrittenForTesting();
        Agent::Comms::forgetDeviceRegisteredForTesting();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The listeners own what they are given.
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
    return RUN_ALL_TESTS();
}
