#pragma once

#include <cstdint>
#include <string_view>

#include "response/notify/isolation_state_observer.h"

// Writes isolation state changes to syslog.
class SyslogNotifier final : public Agent::IsolationStateObserver {
public:
    void notify(int32_t state, std::string_view reason) override;
};
