#pragma once

// Parts of the agent that derive state from the configuration register a ConfigObserver and are
// called after every load that fills the store. Observers get no arguments: each reads the keys
// it needs through the store's getters.

#include <memory>

namespace Agent {

class ConfigObserver : public std::enable_shared_from_this<ConfigObserver> {
public:
    virtual ~ConfigObserver() = default;

    // Runs on the loading thread with the registry's mutex held: it may read the store and take
    // locks of its own, but must not add, remove or notify observers.
    virtual void onConfigChanged() = 0;
};

// Threads: add and remove from any thread; notifyAll on the loading thread (the main thread, or
// the server channel's receive thread after a registration answer), under the registry's mutex.
class ConfigObserverManager {
public:
    virtual ~ConfigObserverManager() = default;

    // The process-wide registry, created on first use.
    static ConfigObserverManager& instance();

    // Registers an observer once (the same object added twice stays one entry). A null pointer is
    // ignored.
    virtual void add(const std::shared_ptr<ConfigObserver>& observer) noexcept = 0;

    // Unregisters that object; the others keep their order. Unknown observers are ignored.
    virtual void remove(const std::shared_ptr<ConfigObserver>& observer) noexcept = 0;

    // Calls every observer in registration order on the calling thread. An observer that throws is
    // logged and the rest are still called.
    virtual void notifyAll() noexcept = 0;
};

}  // namespace Agent
