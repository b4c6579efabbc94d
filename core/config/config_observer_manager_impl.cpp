/*
 * Keeps the process-wide list of configuration observers in a vector under one mutex, rejecting
 * duplicates by object address on add and calling the entries in order on notifyAll. The lock is
 * held for the whole notification, so observers run one after another and no add or remove
 * interleaves with a pass.
 */
#include "core/config/config_observer_manager_impl.h"

#include <algorithm>
#include <exception>

#include "core/logging/log.h"

namespace Agent {

namespace {
constexpr LogSite kLog{LogComponent::Config, 0x4815};
}  // namespace

ConfigObserverManager& ConfigObserverManager::instance() {
    static ConfigObserverManagerImpl registry;
    return registry;
}

void ConfigObserverManagerImpl::add(const std::shared_ptr<ConfigObserver>& observer) noexcept {
    // Checked before locking; because a null observer never enters the list, notifyAll calls
    // through every entry without a null test.
    if (!observer) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const bool known = std::any_of(observers_.begin(), observers_.end(), [&](const auto& entry) {
        return entry.get() == observer.get();
    });
    if (!known) {
        observers_.push_back(observer);
    }
}

void ConfigObserverManagerImpl::remove(const std::shared_ptr<ConfigObserver>& observer) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    // add keeps addresses unique, so at most one entry matches.
    const auto it = std::find_if(observers_.begin(), observers_.end(),
                                 [&](const auto& entry) { return entry.get() == observer.get(); });
    if (it != observers_.end()) {
        observers_.erase(it);
    }
}

void ConfigObserverManagerImpl::notifyAll() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:47 {} observers", observers_.size());
    for (const auto& observer : observers_) {
        // One failing observer must neither end the agent nor keep the others from their update.
        try {
            observer->onConfigChanged();
        } catch (const std::exception& e) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:58 configuration observer failed: {}", e.what());
        } catch (...) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:60 configuration observer failed");
        }
    }
}

}  // namespace Agent
