/*
 * Turns the service's isolate, unisolate and refusal commands into calls on Isolation, and reports
 * each outcome as an isolation status record. isolate first resolves the sink host from the
 * telemetry URL and then the registration server. If either is missing, it stops with only a log
 * entry. Otherwise it hands both hosts and the exclusion list to Isolation and then requests the
 * Isolated state. A record goes to the telemetry sink only when the request carried an id.
 */
#include "response/isolation/host_isolation_handler_impl.h"

#include <memory>
#include <optional>
#include <utility>

#include "comms/url/url_parts.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "records/isolation_status_event_data.h"
#include "records/wire_kinds.h"
#include "response/isolation/exclusion_rules.h"
#include "response/isolation/isolation.h"
#include "response/isolation/isolation_host_source.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Core, 0xb359};

// With an empty request id nothing is posted, not even a failure; the id is written into the
// record just before posting.
void postIfRequested(TelemetrySink& sink,
                     const std::shared_ptr<abschema::IsolationStatusEventData>& record,
                     std::string_view requestId) {
    if (requestId.empty()) {
        return;
    }
    record->requestId = std::string(requestId);
    sink.postTelemetry(record);
}

// What the service is told of exclusion values the isolation refused.
std::string refusedExclusions(const Result& excluded, const std::vector<std::string>& values) {
    std::string text = Agent::describeRefusedExclusions(values);
    if (text.empty()) {
        // Refused for a reason other than the form of a value: pass that on, made safe.
        text = "refused exclusions: " + Agent::escapeForLog(excluded.message);
    }
    return text;
}

}  // namespace

void HostIsolationHandlerImpl::isolate(std::string_view reason, std::string_view requestId,
                                       const std::vector<std::string>& exclusions) {
    // The record starts as success; the branches below can only downgrade it.
    auto record = std::make_shared<abschema::IsolationStatusEventData>();
    record->requestedMode = abschema::IsolationStatusEventData::kIsolate;
    record->status = Wire::EventStatus::kSuccess;

    const std::string telemetryUrl = hosts_.telemetryUrl();
    const std::optional<std::string> sinkHost = Agent::Comms::hostFromUrl(telemetryUrl);
    Result outcome;
    std::string registrationServer;
    // A missing host ends the request before anything changes, and no record is posted even when a
    // request id was given.
    if (!sinkHost) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:216 failed extracting sink host from url '{}'",
                   Agent::escapeForLog(telemetryUrl));
        outcome = Result(Agent::kSinkHostMissing, "");
    } else {
        registrationServer = hosts_.registrationServer();
        if (registrationServer.empty()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:223 Registration Url not found");
            outcome = Result(Agent::kRegistrationHostMissing, "");
        } else {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:229 Registration URL: '{}' Sink URL: '{}'",
                       Agent::escapeForLog(registrationServer), Agent::escapeForLog(*sinkHost));
        }
    }
    if (!outcome.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:246 Code: {} Message: {}", outcome.code,
                   outcome.message);
        return;
    }

    // The hosts are set before the request because Isolation checks them only when it applies
    // isolation. On a host that is already isolated, the new hosts wait for the next isolation.
    isolation_.setRegistrationHost(registrationServer);
    isolation_.setSinkHost(*sinkHost);
    // Exclusions are set even if isolation later fails, and a refused value does not stop the
    // isolation; on an isolated host the valid values take effect at once.
    const Result excluded = isolation_.setExclusionRules(exclusions);
    std::string refused;
    if (!excluded.ok()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:256 Code: {} Message: {}", excluded.code,
                   Agent::escapeForLog(excluded.message));
        refused = refusedExclusions(excluded, exclusions);
    }

    const Result isolated = isolation_.requestState(Agent::IsolationState::Isolated, reason);
    if (!isolated.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:262 Code: {} Message: {}", isolated.code,
                   Agent::escapeForLog(isolated.message));
        // The error holds the isolation failure first, then any refused exclusions after "; ",
        // e.g. "missing /sbin/iptables; refused exclusions: [1] 'x'".
        record->status = Wire::EventStatus::kFailed;
        record->error = isolated.message;
        if (!refused.empty()) {
            record->error.append("; ").append(refused);
        }
    } else {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:268  Reason: {}", Agent::escapeForLog(reason));
        if (!refused.empty()) {
            // The host is isolated, but ranges the service asked to keep open are closed: plain
            // success would tell it they are open.
            record->status = Wire::EventStatus::kIsoUnsupportedOption;
            record->error = std::move(refused);
        }
    }
    postIfRequested(sink_, record, requestId);
}

void HostIsolationHandlerImpl::unisolate(std::string_view reason, std::string_view requestId) {
    auto record = std::make_shared<abschema::IsolationStatusEventData>();
    record->requestedMode = abschema::IsolationStatusEventData::kDeisolate;
    record->status = Wire::EventStatus::kSuccess;

    const Result lifted = isolation_.requestState(Agent::IsolationState::Unisolated, reason);
    if (!lifted.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:288 Code: {} Message: {}", lifted.code,
                   Agent::escapeForLog(lifted.message));
        record->status = Wire::EventStatus::kFailed;
        record->error = lifted.message;
    } else {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:294 Reason: {}", Agent::escapeForLog(reason));
    }
    postIfRequested(sink_, record, requestId);
}

// Reports a command that was not carried out. The isolation state is not touched, and `why` is
// escaped before it goes into the record.
void HostIsolationHandlerImpl::refuse(bool isolate, std::string_view requestId,
                                      std::string_view why) {
    auto record = std::make_shared<abschema::IsolationStatusEventData>();
    record->requestedMode = isolate ? abschema::IsolationStatusEventData::kIsolate
                                    : abschema::IsolationStatusEventData::kDeisolate;
    record->status = Wire::EventStatus::kFailed;
    record->error = Agent::escapeForLog(why);
    postIfRequested(sink_, record, requestId);
}
