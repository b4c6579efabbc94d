#pragma once

#include <memory>
#include <string_view>

#include "shared/non_copyable.h"

namespace Agent::Comms {

// Registers the device with the registration server and keeps the answer's tokens and URLs.
class RegistrationService : NonCopyable {
public:
    // Carries out an uninstall order of a registration answer.
    class UninstallHandler {
    public:
        virtual void uninstall(std::string_view reason) = 0;

    protected:
        ~UninstallHandler() = default;
    };

    // The process-wide service, made on first use.
    static RegistrationService& instance();

    // Registers with the server named in the device token file, else in the registration key
    // file; true when the server accepted and the answer was applied. Logs its own failures.
    virtual bool registerEndpoint(bool queryLatest) = 0;

    virtual void setUninstallHandler(std::shared_ptr<UninstallHandler> handler) = 0;

    virtual ~RegistrationService() = default;
};

}  // namespace Agent::Comms
