#include "app/isolation_notifiers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "response/notify/isolation_observer_manager.h"
#include "response/notify/syslog_notifier.h"
#include "response/notify/user_terminal_notifier.h"

namespace {

// Keeps what is registered, and tells nobody.
class RecordingRegistry final : public Agent::IsolationObserverManager {
public:
    void add(const std::shared_ptr<Agent::IsolationStateObserver>& observer) override {
        added.push_back(observer);
    }
    void remove(const std::shared_ptr<Agent::IsolationStateObserver>&) override {}
    void notifyAll(int32_t, std::string_view) override {}

    std::vector<std::shared_ptr<Agent::IsolationStateObserver>> added;
};

// An isolation is told to the system log and then to every terminal, by the objects the agent
// keeps for its whole run.
TEST(IsolationNotifiers, TheSystemLogAndTheTerminalsAreToldInThatOrder) {
    RecordingRegistry registry;
    const auto kept = Agent::registerIsolationNotifiers(registry);
    ASSERT_EQ(registry.added.size(), 2u);
    EXPECT_EQ(typeid(*registry.added[0]), typeid(SyslogNotifier));
    EXPECT_EQ(typeid(*registry.added[1]), typeid(UserTerminalNotifier));
    EXPECT_EQ(kept, registry.added);
}

}  // namespace
