#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comms/server_comm_service.h"

class TelemetrySink;

namespace Agent {
class Isolation;
class IsolationHostSource;
}  // namespace Agent

// Carries out the service's isolation commands on the host and reports each outcome that has a
// request id as an isolation status record.
// Threads: called on the server channel's order worker, one call at a time.
class HostIsolationHandlerImpl final
    : public Agent::Comms::ServerCommService::HostIsolationHandler {
public:
    HostIsolationHandlerImpl(Agent::Isolation& isolation, TelemetrySink& sink,
                             const Agent::IsolationHostSource& hosts)
        : isolation_(isolation), sink_(sink), hosts_(hosts) {}

    void isolate(std::string_view reason, std::string_view requestId,
                 const std::vector<std::string>& exclusions) override;
    void unisolate(std::string_view reason, std::string_view requestId) override;
    void refuse(bool isolate, std::string_view requestId, std::string_view why) override;

private:
    Agent::Isolation& isolation_;
    TelemetrySink& sink_;
    const Agent::IsolationHostSource& hosts_;
};
