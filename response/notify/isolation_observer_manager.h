#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "response/notify/isolation_state_observer.h"

namespace Agent {

// The registry of isolation-state observers.
// Threads: any; one mutex guards the list and is held while the observers are told.
class IsolationObserverManager {
public:
    // The process-wide registry, made on first use.
    static IsolationObserverManager& instance();

    // Appends the observer unless the same object is registered already.
    virtual void add(const std::shared_ptr<IsolationStateObserver>& observer) = 0;
    virtual void remove(const std::shared_ptr<IsolationStateObserver>& observer) = 0;
    // Tells every observer, in registration order.
    virtual void notifyAll(int32_t state, std::string_view reason) = 0;

    virtual ~IsolationObserverManager() = default;
};

}  // namespace Agent
