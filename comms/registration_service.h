#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/non_copyable.h"

namespace Agent::Comms {

// Registers the device with the registration server and keeps the answer's access token and
// service URLs; carries out the answer's configuration, isolation state and uninstall order.
// Threads: registerEndpoint on one thread at a time (the channel's receive thread, or the
// enrolment mode's main thread); the getters from any thread; the setters during start-up wiring,
// before any thread registers.
class RegistrationService : NonCopyable {
public:
    // Carries out an uninstall order of a registration answer.
    class UninstallHandler {
    public:
        virtual void uninstall(std::string_view reason) = 0;

    protected:
        ~UninstallHandler() = default;
    };

    // Receives the isolation state of a registration answer; setExclusions comes first.
    class IsolationStateHandler {
    public:
        virtual void setIsolationState(bool isolate, std::string_view requestId) = 0;
        virtual void setExclusions(const std::vector<std::string>& values) = 0;

    protected:
        ~IsolationStateHandler() = default;
    };

    // Receives an available update from a latest-version query.
    class UpdateHandler {
    public:
        virtual void updateAvailable(std::string_view version, std::string_view link, uint32_t size,
                                     std::string_view hash) = 0;

    protected:
        ~UpdateHandler() = default;
    };

    // The process-wide service, made on first use.
    static RegistrationService& instance();

    virtual std::string getAccessToken() = 0;

    // Registers with the server named in the device token file, else in the registration key
    // file; true when the server accepted, the answer was applied and the device token file holds
    // the credential. Logs its own failures.
    [[nodiscard]] virtual bool registerEndpoint(bool queryLatest) = 0;

    virtual std::string getTelemetryUrl() = 0;
    virtual std::string getFileRequestUrl() = 0;

    virtual void setUpdateHandler(std::shared_ptr<UpdateHandler> handler) = 0;
    virtual void setUninstallHandler(std::shared_ptr<UninstallHandler> handler) = 0;
    virtual void setIsolationStateHandler(std::shared_ptr<IsolationStateHandler> handler) = 0;

    virtual ~RegistrationService() = default;
};

}  // namespace Agent::Comms
