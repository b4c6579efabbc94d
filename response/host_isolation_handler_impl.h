#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comms/server_comm_service.h"

// Carries out the service's isolation commands on the host and reports the outcome.
class HostIsolationHandlerImpl final : public Agent::Comms::ServerCommService::HostIsolationHandler {
public:
    void isolate(std::string_view reason, std::string_view requestId,
                 const std::vector<std::string>& exclusions) override;
    void unisolate(std::string_view reason, std::string_view requestId) override;
};
