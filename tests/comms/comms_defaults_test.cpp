// The periods the channel runs on when nothing sets its own: the ones the process-wide channel is
// built with (the setting `comms.debug_audit_sent` and its default are held where the first
// acknowledgement reads it, in the channel's own tests); and the deadlines of an HTTPS exchange,
// whose timing tests only bound them from both sides.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "comms/http_client.h"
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

TEST(CommsDefaults, EachPhaseOfAnHttpsExchangeHasItsOwnDeadline) {
    using Agent::Comms::HttpClient;
    using Agent::Comms::HttpDeadlines;
    const HttpDeadlines built;
    // What a client made without deadlines of its own gets, unless start-up set others.
    const HttpDeadlines given = HttpClient::defaultDeadlines();
    const struct {
        const char* what;
        std::chrono::milliseconds HttpDeadlines::*deadline;
        std::chrono::milliseconds expected;
    } rows[] = {
        {"TCP connect", &HttpDeadlines::tcpConnect, 10s},
        {"TLS handshake", &HttpDeadlines::tlsHandshake, 10s},
        {"proxy tunnel request", &HttpDeadlines::proxyTunnel, 10s},
        {"request write or answer read without progress", &HttpDeadlines::idle, 30s},
        {"wait for the peer's close alert", &HttpDeadlines::tlsClose, 3s},
        {"whole exchange", &HttpDeadlines::exchange, 60s},
        {"more for the exchange per MiB moved", &HttpDeadlines::exchangePerMiB, 8s},
    };
    for (const auto& row : rows) {
        EXPECT_EQ((built.*row.deadline).count(), row.expected.count()) << row.what;
        EXPECT_EQ((given.*row.deadline).count(), row.expected.count()) << row.what;
    }
}

}  // namespace
