#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "comms/http_client.h"
#include "comms/registration_service.h"
#include "core/status/status_file.h"

class AgentPaths;

namespace Agent {
class Clock;
}  // namespace Agent

namespace Agent::Comms {

struct RegistrationResponse;

// The registration service over the enrolment and status files of `paths`, dated by `clock`,
// exchanging with the server over clients of `clients`.
// Threads: as RegistrationService; urlMutex_ guards the texts that the getters return.
class _RegistrationServiceImpl final : public RegistrationService {
public:
    _RegistrationServiceImpl(const AgentPaths& paths, const Clock& clock,
                             HttpClientFactory clients);

    std::string getAccessToken() override;
    bool registerEndpoint(bool queryLatest) override;
    std::string getTelemetryUrl() override;
    std::string getFileRequestUrl() override;
    void setUpdateHandler(std::shared_ptr<UpdateHandler> handler) override;
    void setUninstallHandler(std::shared_ptr<UninstallHandler> handler) override;
    void setIsolationStateHandler(std::shared_ptr<IsolationStateHandler> handler) override;

private:
    void applyConfiguration(const RegistrationResponse& response);
    void applyIsolationState(const RegistrationResponse& response);
    void handleUninstall(const RegistrationResponse& response);
    void checkUpdate(const RegistrationResponse& response);
    [[nodiscard]] bool writeDeviceToken(const std::string& server, const std::string& secret);

    const AgentPaths& paths_;
    const Clock& clock_;
    const HttpClientFactory clients_;
    const StatusFiles statusFiles_;
    std::shared_mutex urlMutex_;  // guards the next three texts
    std::string telemetryUrl_;
    std::string fileRequestUrl_;
    std::string accessToken_;
    std::string deviceSecret_;  // registering thread only
    std::shared_ptr<UpdateHandler> updateHandler_;
    std::shared_ptr<UninstallHandler> uninstallHandler_;
    std::shared_ptr<IsolationStateHandler> isolationStateHandler_;
};

}  // namespace Agent::Comms
