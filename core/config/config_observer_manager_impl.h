/*
 * Implements the observer registry as a mutex-guarded vector of shared owners, so registered
 * observers stay alive until removed.
 */
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/config/config_observer.h"
#include "shared/non_copyable.h"

namespace Agent {

class ConfigObserverManagerImpl : public ConfigObserverManager, private NonCopyable {
public:
    ConfigObserverManagerImpl() = default;

    void add(const std::shared_ptr<ConfigObserver>& observer) noexcept override;
    void remove(const std::shared_ptr<ConfigObserver>& observer) noexcept override;
    void notifyAll() noexcept override;

private:
    std::mutex lock_;  // guards observers_; held for each whole operation, notification included
    // Owns a share of each observer; insertion order is notification order.
    std::vector<std::shared_ptr<ConfigObserver>> observers_;
};

}  // namespace Agent
