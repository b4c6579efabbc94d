#include "response/isolation/registration_host_source.h"

#include "comms/enrolment_credentials.h"
#include "comms/registration_service.h"
#include "core/paths/agent_paths.h"

namespace Agent {

std::string RegistrationHostSource::telemetryUrl() const { return registration_.getTelemetryUrl(); }

std::string RegistrationHostSource::registrationServer() const {
    // The credential may name the server with its port ("host:8443", "[2001:db8::1]:443"); the
    // firewall's allow rule wants the host alone.
    return std::string(Comms::serverHost(Comms::registeredServer(paths_)));
}

const IsolationHostSource& IsolationHostSource::registration() {
    static const RegistrationHostSource source(Comms::RegistrationService::instance(),
                                               AgentPaths::instance());
    return source;
}

}  // namespace Agent
