#pragma once

// The notifiers that tell the host's people of an isolation change.

#include <memory>
#include <vector>

namespace Agent {

class IsolationObserverManager;
class IsolationStateObserver;

// Makes the system-log notifier and the terminal notifier and registers them with `observers`, in
// that order. Returns them, so that the caller holds them for as long as the agent runs.
std::vector<std::shared_ptr<IsolationStateObserver>> registerIsolationNotifiers(
    IsolationObserverManager& observers);

}  // namespace Agent
