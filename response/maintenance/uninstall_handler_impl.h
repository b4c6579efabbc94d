#pragma once

#include <string_view>

#include "comms/registration_service.h"

// Hands an uninstall order to the updater program.
class UninstallHandlerImpl final : public Agent::Comms::RegistrationService::UninstallHandler {
public:
    void uninstall(std::string_view reason) override;
};
