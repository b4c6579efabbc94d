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

namespace Agent {
class Clock;
class StatusFiles;
}  // namespace Agent

namespace Agent::Comms {

// Bounds of an answer, each fitting its use. A value over its bound refuses the whole answer
// (logged with the member's name), so nothing of it takes effect.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;  // the body; a pushed agent.conf comes in it
// access_token, refresh_token: the access token travels in the channel's opening request, whose
// header a service takes only up to a few KiB.
inline constexpr size_t kMaxTokenBytes = 4096;
// service URLs and the download link.
inline constexpr size_t kMaxUrlBytes = 2048;
// device_secret (it must fit .device.tok beside the server), identifier names and values,
// request_id, the uninstall reason, version and hash.
inline constexpr size_t kMaxIdentifierBytes = 256;
// One exclusion value: an address or address/prefix of either family.
inline constexpr size_t kMaxExclusionBytes = 64;

// Checks one text of an answer against the bound of its use; false after a warning naming it.
[[nodiscard]] bool withinBound(const char* name, size_t bytes, size_t bound);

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

// Fills `out` from a strict JSON object body; false when the body is not one, or when a value is
// over its bound (after a warning naming the member). The isolation state is taken only when
// `takeIsolation` (a handler is there to receive it).
[[nodiscard]] bool parseRegistrationResponse(std::string_view body, bool queryLatest,
                                             bool takeIsolation, RegistrationResponse& out);

// registrationstatus in `files`: timestamp (seconds of `clock`), status, httpcode (unless -1),
// error (unless empty). Code 0, or -1 after a warning when it cannot be written.
Result writeRegistrationStatus(const StatusFiles& files, const Clock& clock, bool success,
                               int statusCode, std::string_view error);
// The same without a status code.
Result writeRegistrationStatus(const StatusFiles& files, const Clock& clock, bool success,
                               std::string_view error);

// identstatus: timestamp, then one name=value line per identifier (first value of a name).
Result writeIdentStatus(const StatusFiles& files, const Clock& clock,
                        const std::vector<std::pair<std::string, std::string>>& identifiers);

}  // namespace Agent::Comms
