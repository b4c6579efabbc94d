#pragma once

// A resolved-address status file (".resolved_addresses_httpclient", ".resolved_addresses_websock"):
// the host name of the last connection and the addresses it resolved to, written when they change
// and read back when a later resolution or connection fails, so that the agent can still reach its
// service through the last address that worked. The certificate is still checked against the name.
//
// Threads: any; memoryMutex_ guards what this process last wrote.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/logging/log.h"
#include "shared/result.h"

namespace Agent {
class StatusFiles;
}  // namespace Agent

namespace Agent::Comms {

class ResolvedAddressRecord {
public:
    // The trace lines of a fallback look-up, under the site's component and source id.
    struct FallbackLogLines {
        LogSite site;
        int unreadable;  // "{} {}": the read's code and message
        int otherHost;   // "{} {}": the host asked for and the recorded one
        int found;       // "host={}, ip={}"
    };

    explicit ResolvedAddressRecord(std::string fileName);
    ~ResolvedAddressRecord();

    // Writes `host` and `addresses` (joined by ",") unless they equal what this process last
    // wrote. The memory takes the new values before the write, so a failed write is not retried
    // until they change. Code 0 when written or unchanged, else the write's failure.
    Result record(const StatusFiles& files, std::string_view host, std::string_view addresses);

    // The first recorded address when the record names exactly `host`; logs why not otherwise.
    std::optional<std::string> fallbackAddress(const StatusFiles& files, std::string_view host,
                                               const FallbackLogLines& lines) const;

    // Test seam: every record of the process forgets what it last wrote, so that the next
    // connection writes its file again (into another test's root). Not for agent code.
    static void forgetWrittenForTesting();

private:
    const std::string fileName_;
    std::mutex memoryMutex_;  // guards the next two texts
    std::string lastHost_;
    std::string lastAddresses_;
};

}  // namespace Agent::Comms
