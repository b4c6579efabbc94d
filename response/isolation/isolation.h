#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace Agent {

// The host's isolation state, also the mode of a request and the number the observers are told.
enum class IsolationState : uint8_t {
    Unknown = 0,  // nothing applied since the object was made
    Isolated = 1,
    Unisolated = 2,
};

// Result codes a caller tells apart.
constexpr int32_t kIsolationUnknownMode = -5;
constexpr int32_t kSinkHostMissing = -17;
constexpr int32_t kRegistrationHostMissing = -18;
constexpr int32_t kInvalidExclusions = -19;

// Cuts the host off the network behind firewall rules that leave the agent's own traffic and the
// configured exclusion ranges open, and lifts that again.
// Threads: requests come from one thread at a time (the server channel's order worker); the
// process-wide object lifts an isolation still in force on the exiting thread.
class Isolation {
public:
    // The process-wide object, made on first use and destroyed at exit.
    static Isolation& instance();

    virtual IsolationState state() const = 0;
    // Brings the host into `mode`; success at once when it is in that state already.
    [[nodiscard]] virtual Result requestState(IsolationState mode, std::string_view reason) = 0;
    // Keeps the valid CIDR values, split by family; while isolated the live rules follow the
    // change at once. kInvalidExclusions with every invalid value followed by a comma when some
    // were refused.
    [[nodiscard]] virtual Result setExclusionRules(const std::vector<std::string>& values) = 0;
    // The IPv4 values, then the IPv6 values.
    virtual std::vector<std::string> exclusionValues() const = 0;
    // The hosts that stay reachable while isolated; checked only when isolation is applied.
    virtual void setRegistrationHost(std::string_view host) = 0;
    virtual void setSinkHost(std::string_view host) = 0;

    virtual ~Isolation() = default;
};

}  // namespace Agent
