#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "response/notify/isolation_state_observer.h"

// Writes isolation state changes to every pseudo-terminal. A terminal is written to without
// waiting: one whose output is held up (flow control, a full buffer) misses the notice rather
// than holding up the isolation request.
class UserTerminalNotifier final : public Agent::IsolationStateObserver {
public:
    // `directory` holds the terminals; another one only in tests.
    explicit UserTerminalNotifier(std::string directory = "/dev/pts")
        : directory_(std::move(directory)) {}

    void notify(int32_t state, std::string_view reason) override;

private:
    const std::string directory_;
};
