#pragma once

#include <string>

#include "response/isolation/isolation_host_source.h"

class AgentPaths;

namespace Agent {

namespace Comms {
class RegistrationService;
}  // namespace Comms

// The hosts of the live registration: the telemetry URL of the registration service's last
// answer and the server of the stored device credential, read afresh on every call so that a
// later registration or re-enrolment is seen. Threads: any.
class RegistrationHostSource final : public IsolationHostSource {
public:
    RegistrationHostSource(Comms::RegistrationService& registration, const AgentPaths& paths)
        : registration_(registration), paths_(paths) {}

    std::string telemetryUrl() const override;
    std::string registrationServer() const override;

private:
    Comms::RegistrationService& registration_;
    const AgentPaths& paths_;
};

}  // namespace Agent
