#pragma once

// The registration server's answer, parsed, and the status files every registration leaves
// (registrationstatus, identstatus). Threads: the registering thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/result.h"

namespace Agent::Comms {

struct RegistrationResponse {
    std::string deviceSecret;
    std::string refreshToken;
    std::string accessToken;
    std::string version;
    std::string downloadLink;
    uint32_t downloadSize = 0;
    std::string hash;
    std::string uninstallReason;
    // In answer order; the first value of a name wins when written.
    std::vector<std::pair<std::string, std::string>> identifiers;
    std::string configuration;  // base64 text of a new agent.conf
    bool isolationPresent = false;
    bool isolate = false;
    std::string requestId;
    std::vector<std::string> exclusions;
    // Service URLs of the answer; they take effect only once the whole answer is accepted.
    std::optional<std::string> telemetryUrl;
    std::optional<std::string> fileRequestUrl;
};

// Fills `out` from a strict JSON object body; false when the body is not one. The isolation
// state is taken only when `takeIsolation` (a handler is there to receive it).
[[nodiscard]] bool parseRegistrationResponse(std::string_view body, bool queryLatest,
                                             bool takeIsolation, RegistrationResponse& out);

// registrationstatus: timestamp, status, httpcode (unless -1), error (unless empty).
Result writeRegistrationStatus(bool success, int statusCode, std::string_view error);

// identstatus: timestamp, then one name=value line per identifier (first value of a name).
Result writeIdentStatus(const std::vector<std::pair<std::string, std::string>>& identifiers);

}  // namespace Agent::Comms
