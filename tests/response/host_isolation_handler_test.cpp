/*
 * Drives HostIsolationHandlerImpl against a fake isolation that logs each call as a text line, and
 * against a fixed pair of hosts. It then checks the calls made, the log text and the status
 * records the sink receives. Isolating first passes on the registration server and the host taken
 * from the telemetry URL, then the exclusion ranges, then the state request. Releasing only
 * requests the state. Orders with an empty request id still run but leave no record, and refused
 * orders run nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "records/isolation_status_event_data.h"
#include "records/wire_kinds.h"
#include "response/isolation/host_isolation_handler_impl.h"
#include "response/isolation/isolation.h"
#include "response/isolation/isolation_host_source.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/recording_sink.h"

namespace {

using Agent::IsolationState;

// Keeps every call as a line and answers with the results the test sets.
class FakeIsolation final : public Agent::Isolation {
public:
    IsolationState state() const override { return IsolationState::Unknown; }
    // Logs the mode as its integer value, so an isolate request reads "state 1 ..." and a release
    // reads "state 2 ...". It answers with whatever stateResult the case set; a default Result
    // counts as success in these cases.
    Result requestState(IsolationState mode, std::string_view reason) override {
        calls.push_back("state " + std::to_string(static_cast<int>(mode)) + " " +
                        std::string(reason));
        return stateResult;
    }
    Result setExclusionRules(const std::vector<std::string>& values) override {
        std::string line = "exclusions";
        for (const auto& value : values) {
            line += " " + value;
        }
        calls.push_back(line);
        return exclusionResult;
    }
    std::vector<std::string> exclusionValues() const override { return {}; }
    void setRegistrationHost(std::string_view host) override {
        calls.push_back("registration " + std::string(host));
    }
    void setSinkHost(std::string_view host) override {
        calls.push_back("sink " + std::string(host));
    }

    // Public so each case can set the results before the handler runs and read the calls
    // afterwards.
    std::vector<std::string> calls;
    Result stateResult;
    Result exclusionResult;
};

// Hands back the URL and server given at construction, so a case can make either one empty or
// malformed.
class FixedHosts final : public Agent::IsolationHostSource {
public:
    FixedHosts(std::string url, std::string server)
        : url_(std::move(url)), server_(std::move(server)) {}
    std::string telemetryUrl() const override { return url_; }
    std::string registrationServer() const override { return server_; }

private:
    std::string url_;
    std::string server_;
};

// Yields the single isolation status record the sink holds. If there are none, several, or one of
// another kind, it records a test failure and returns null, so callers assert on null before
// dereferencing.
std::shared_ptr<abschema::IsolationStatusEventData> onlyRecord(
    const TestSupport::RecordingSink& sink) {
    const auto records = sink.records();
    if (records.size() != 1 || records[0]->asIsolationStatusEvent() == nullptr) {
        ADD_FAILURE() << records.size() << " records";
        return nullptr;
    }
    return std::static_pointer_cast<abschema::IsolationStatusEventData>(records[0]);
}

// Each case lacks one usable host: an empty URL, a bare name with no scheme, or an empty
// registration server. The order must be dropped before any isolation call and, despite its
// request id, produce no record, with each case logging its own text.
TEST(HostIsolationHandlerTest, IsolationNeedsBothHostsBeforeTheFirewallIsTouched) {
    const struct {
        std::string url;
        std::string server;
        std::string logged;
    } cases[] = {
        {"", "reg.example", ":216 failed extracting sink host from url ''"},
        {"telemetry.example", "reg.example", ":246 Code: -17 Message: "},
        {"wss://telemetry.example:8443/channel", "", ":246 Code: -18 Message: "},
    };
    for (const auto& c : cases) {
        FakeIsolation isolation;
        TestSupport::RecordingSink sink;
        const FixedHosts hosts(c.url, c.server);
        // The log check runs inside the capture; the second run below, outside it, is the one
        // whose calls and records are checked.
        const auto log = TestSupport::logLinesOf([&] {
            HostIsolationHandlerImpl(isolation, sink, hosts).isolate("why", "r-1", {"10.0.0.0/8"});
        });
        ASSERT_TRUE(log.has_value());
        EXPECT_NE(log->find(c.logged), std::string::npos) << *log;
        HostIsolationHandlerImpl(isolation, sink, hosts).isolate("why", "r-1", {"10.0.0.0/8"});
        EXPECT_TRUE(isolation.calls.empty()) << c.url;
        EXPECT_TRUE(sink.records().empty()) << c.url;
    }
}

// For each outcome, checks the exact call sequence and the single record's mode, id, status and
// error. It then repeats the order without an id to show the same calls happen with nothing sent.
TEST(HostIsolationHandlerTest, OrdersReachTheIsolationAndTheirOutcomeIsReportedWhenTheyHaveAnId) {
    const FixedHosts hosts("wss://telemetry.example:8443/channel", "reg.example");
    const struct {
        const char* name;
        bool isolate;
        std::string requestId;
        Result exclusionResult;
        Result stateResult;
        std::vector<std::string> calls;
        // Refused exclusions alone give kIsoUnsupportedOption with "refused exclusions: [1]
        // 'bad'", where 1 is the zero-based position of "bad" in the ranges sent. A failed state
        // request gives kFailed with its own message first, and any refused-exclusion text follows
        // after "; ".
        int32_t status;
        std::string error;
    } cases[] = {
        {"isolated",
         true,
         "r-1",
         Result(),
         Result(),
         {"registration reg.example", "sink telemetry.example", "exclusions 10.0.0.0/8 bad",
          "state 1 incident"},
         Wire::EventStatus::kSuccess,
         ""},
        // The host is isolated, but the service must learn that a range it sent is not open.
        {"refused ranges do not stop the isolation",
         true,
         "r-2",
         Result(Agent::kInvalidExclusions, "bad,"),
         Result(),
         {"registration reg.example", "sink telemetry.example", "exclusions 10.0.0.0/8 bad",
          "state 1 incident"},
         Wire::EventStatus::kIsoUnsupportedOption,
         "refused exclusions: [1] 'bad'"},
        {"refused ranges and a failed isolation",
         true,
         "r-2b",
         Result(Agent::kInvalidExclusions, "bad,"),
         Result(-8, "could not insert"),
         {"registration reg.example", "sink telemetry.example", "exclusions 10.0.0.0/8 bad",
          "state 1 incident"},
         Wire::EventStatus::kFailed,
         "could not insert; refused exclusions: [1] 'bad'"},
        {"failed isolation",
         true,
         "r-3",
         Result(),
         Result(-8, "could not insert"),
         {"registration reg.example", "sink telemetry.example", "exclusions 10.0.0.0/8 bad",
          "state 1 incident"},
         Wire::EventStatus::kFailed,
         "could not insert"},
        {"released",
         false,
         "r-4",
         Result(),
         Result(),
         {"state 2 incident"},
         Wire::EventStatus::kSuccess,
         ""},
        {"failed release",
         false,
         "r-5",
         Result(),
         Result(-21, "Unable to restore"),
         {"state 2 incident"},
         Wire::EventStatus::kFailed,
         "Unable to restore"},
    };
    for (const auto& c : cases) {
        FakeIsolation isolation;
        isolation.exclusionResult = c.exclusionResult;
        isolation.stateResult = c.stateResult;
        TestSupport::RecordingSink sink;
        HostIsolationHandlerImpl handler(isolation, sink, hosts);
        if (c.isolate) {
            // The "bad" range reaches setExclusionRules unfiltered, and the state request is made
            // even when that call fails.
            handler.isolate("incident", c.requestId, {"10.0.0.0/8", "bad"});
        } else {
            handler.unisolate("incident", c.requestId);
        }
        EXPECT_EQ(isolation.calls, c.calls) << c.name;
        const auto record = onlyRecord(sink);
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->getType(), Wire::RecordKind::kIsolationStatus);
        EXPECT_EQ(record->requestedMode, c.isolate ? abschema::IsolationStatusEventData::kIsolate
                                                   : abschema::IsolationStatusEventData::kDeisolate)
            << c.name;
        EXPECT_EQ(record->requestId, c.requestId) << c.name;
        EXPECT_EQ(record->status, c.status) << c.name;
        EXPECT_EQ(record->error, c.error) << c.name;
        EXPECT_EQ(record->eventTime, 0u) << c.name;

        // Without a request id the order is carried out all the same, but not reported.
        FakeIsolation quiet;
        TestSupport::RecordingSink silent;
        HostIsolationHandlerImpl unreported(quiet, silent, hosts);
        if (c.isolate) {
            unreported.isolate("incident", "", {"10.0.0.0/8", "bad"});
        } else {
            unreported.unisolate("incident", "");
        }
        EXPECT_EQ(quiet.calls, c.calls) << c.name;
        EXPECT_TRUE(silent.records().empty()) << c.name;
    }
}

// An order the channel refused touches nothing and, when it has an id, is answered with a failed
// status that says why.
TEST(HostIsolationHandlerTest, ARefusedOrderChangesNothingAndIsAnsweredAsFailed) {
    const FixedHosts hosts("wss://telemetry.example:8443/channel", "reg.example");
    for (const bool isolate : {true, false}) {
        SCOPED_TRACE(isolate);
        FakeIsolation isolation;
        TestSupport::RecordingSink sink;
        HostIsolationHandlerImpl handler(isolation, sink, hosts);
        // The call with an id yields the one record onlyRecord expects. The id-less call must add
        // none, and neither may reach the isolation.
        handler.refuse(isolate, "r-9", "no reason given");
        handler.refuse(isolate, "", "no reason given");
        EXPECT_TRUE(isolation.calls.empty());
        const auto record = onlyRecord(sink);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->requestedMode, isolate ? abschema::IsolationStatusEventData::kIsolate
                                                 : abschema::IsolationStatusEventData::kDeisolate);
        EXPECT_EQ(record->requestId, "r-9");
        EXPECT_EQ(record->status, Wire::EventStatus::kFailed);
        EXPECT_EQ(record->error, "no reason given");
    }
}

}  // namespace
