/*
 * Creates the system-log and terminal notifiers, adds each to the observer manager, and returns
 * the shared pointers so the caller keeps both alive.
 */
#include "app/isolation_notifiers.h"

#include "response/notify/isolation_observer_manager.h"
#include "response/notify/syslog_notifier.h"
#include "response/notify/user_terminal_notifier.h"

namespace Agent {

std::vector<std::shared_ptr<IsolationStateObserver>> registerIsolationNotifiers(
    IsolationObserverManager& observers) {
    std::vector<std::shared_ptr<IsolationStateObserver>> notifiers{
        std::make_shared<SyslogNotifier>(), std::make_shared<UserTerminalNotifier>()};
    for (const auto& notifier : notifiers) {
        observers.add(notifier);
    }
    return notifiers;
}

}  // namespace Agent
