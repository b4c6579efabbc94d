/*
 * Keeps the process-wide list of isolation observers behind one mutex: add skips an object it
 * already holds, remove drops the first match, and notifyAll calls each observer in list order.
 */
#include "response/notify/isolation_observer_manager_impl.h"

#include <algorithm>

namespace Agent {

IsolationObserverManager& IsolationObserverManager::instance() {
    static _IsolationObserverManagerImpl manager;
    return manager;
}

void _IsolationObserverManagerImpl::add(const std::shared_ptr<IsolationStateObserver>& observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shared pointers compare by the object they point to.
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void _IsolationObserverManagerImpl::remove(
    const std::shared_ptr<IsolationStateObserver>& observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it != observers_.end()) {
        observers_.erase(it);
    }
}

void _IsolationObserverManagerImpl::notifyAll(int32_t state, std::string_view reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is held through every notify call, so an add, remove or second notifyAll from
    // another thread waits until all observers have been told.
    for (const auto& observer : observers_) {
        observer->notify(state, reason);
    }
}

}  // namespace Agent
