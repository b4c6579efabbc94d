// The periods the channel runs on when nothing sets its own: the ones the process-wide channel is
// built with (the setting `comms.debug_audit_sent` and its default are held where the first
// acknowledgement reads it, in the channel's own tests).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "comms/server_comm_service.h"

namespace {

using namespace std::chrono_literals;
using Agent::Comms::ChannelTimings;

TEST(CommsDefaults, TheChannelRunsOnTheServicesPeriods) {
    const ChannelTimings timings;
    const struct {
        const char* what;
        std::chrono::milliseconds actual;
        std::chrono::milliseconds expected;
    } rows[] = {
        {"pause before a new connect step", timings.reconnectPause, 30s},
        {"time-out of one connect attempt", timings.connectTimeout, 10s},
        {"time-out of one frame read", timings.readTimeout, 1s},
        {"send thread's wait for work", timings.sendPoll, 1s},
        {"one pacing pause", timings.pacingStep, 1s},
        {"resend thread's first wait", timings.resendFirstWait, 60s},
        {"wait between resend passes", timings.resendCycle, 15s},
        {"pause before each entry of a pass", timings.resendEntryPause, 1s},
        // Resent when more than 60 s, that is 61 s in whole seconds, passed since its last send.
        {"age of an unacknowledged bundle that is resent", timings.resendAge, 61s},
        // One day less five minutes.
        {"age of a connection that is renewed", timings.renewAge, 86100s},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.actual.count(), row.expected.count()) << row.what;
    }
    EXPECT_EQ(timings.pacingSteps, 15) << "pacing pauses after one send";
}

}  // namespace
