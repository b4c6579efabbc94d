#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "response/notify/isolation_observer_manager.h"

namespace Agent {

// Threads: any; the mutex guards the list and is held while the observers are told, so an
// observer must not call back into the registry.
class _IsolationObserverManagerImpl final : public IsolationObserverManager {
public:
    void add(const std::shared_ptr<IsolationStateObserver>& observer) override;
    // Removes the first entry holding the same object; an unknown observer changes nothing.
    void remove(const std::shared_ptr<IsolationStateObserver>& observer) override;
    void notifyAll(int32_t state, std::string_view reason) override;

private:
    std::mutex mutex_;  // guards observers_ and is held while they are told
    std::vector<std::shared_ptr<IsolationStateObserver>> observers_;
};

}  // namespace Agent
