// The channel's periods as the agent runs them: the process-wide channel takes ChannelTimings as
// they are made, so every period that no other test holds at its own value is written out here.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "comms/server_comm_service.h"

namespace {

using Agent::Comms::ChannelTimings;
using namespace std::chrono_literals;

TEST(ChannelTimings, DefaultPeriodsAreTheServicesOwn) {
    const ChannelTimings timings;
    const struct {
        const char* name;
        std::chrono::milliseconds actual;
        std::chrono::milliseconds expected;
    } cases[] = {
        {"wait for a connection to open", timings.connectTimeout, 10s},
        {"wait for a service frame", timings.readTimeout, 1s},
        {"send thread's look while disconnected or idle", timings.sendPoll, 1s},
        {"one pacing pause of a backlog", timings.pacingStep, 1s},
        {"resend thread's first wait", timings.resendFirstWait, 60s},
        {"wait between resend passes", timings.resendCycle, 15s},
        {"pause before each unacknowledged bundle", timings.resendEntryPause, 1s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    EXPECT_EQ(timings.pacingSteps, 15) << "a backlog leaves one bundle per 15 s";
}

}  // namespace
