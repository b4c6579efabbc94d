// The main of every test program. Before each test a listener puts the process-wide state of the
// agent's code back as a new process has it, so that a test passes alone (as ctest runs it), after
// any other test of its program and in any order: the budget of limited log lines, what the
// clients last wrote of their peers' addresses, the mark of a registered device, and the network
// namespace (a test that isolates a host does so in a namespace of its own, which would otherwise
// stay the process's, firewall and all, for every test after it).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "comms/enrolment_credentials.h"
#include "comms/url/resolved_address_record.h"
#include "core/logging/log_rate_limit.h"

namespace {

class ProcessStateReset final : public ::testing::EmptyTestEventListener {
public:
    ProcessStateReset()
        : startNetwork_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
    ~ProcessStateReset() override {
        if (startNetwork_ >= 0) {
            ::close(startNetwork_);
        }
    }

    // Runs before the test's fixture is made, on the thread that runs the tests.
    void OnTestStart(const ::testing::TestInfo&) override {
        if (startNetwork_ >= 0) {
            (void)::setns(startNetwork_, CLONE_NEWNET);
        }
        Agent::resetLogRateLimitsForTesting();
        Agent::Comms::ResolvedAddressRecord::forgetWrittenForTesting();
        Agent::Comms::forgetDeviceRegisteredForTesting();
    }

private:
    const int startNetwork_;  // the network namespace the tests started in
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The listeners own what they are given.
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
    return RUN_ALL_TESTS();
}
