#pragma once

#include <string>

namespace Agent {

// Where the isolation handler learns the two hosts that stay reachable while the host is
// isolated. Threads: any.
class IsolationHostSource {
public:
    // The telemetry service URL of the last registration answer; empty before the first one.
    virtual std::string telemetryUrl() const = 0;
    // The host of the stored device credential's registration server (without a port); empty
    // when it cannot be read.
    virtual std::string registrationServer() const = 0;

    // The registration service's view of both.
    static const IsolationHostSource& registration();

protected:
    ~IsolationHostSource() = default;
};

}  // namespace Agent
