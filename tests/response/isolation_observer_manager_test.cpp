/*
 * Checks the observer registry. notifyAll with no observers does nothing. Each observer hears
 * every notice once, in the order it was added, even when added twice. Removing an observer that
 * was never added changes nothing, and removing a known one ends its notices.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "response/notify/isolation_observer_manager_impl.h"

namespace {

// Appends "<name>:<state>:<reason>" to a shared log for every notice.
class NamedObserver final : public Agent::IsolationStateObserver {
public:
    NamedObserver(std::string name, std::vector<std::string>& log)
        : name_(std::move(name)), log_(log) {}
    // All observers write to one shared log, so the test can check the order across observers as a
    // single vector.
    void notify(int32_t state, std::string_view reason) override {
        log_.push_back(name_ + ":" + std::to_string(state) + ":" + std::string(reason));
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

TEST(IsolationObserverManagerTest, TellsEachObserverOnceInRegistrationOrder) {
    Agent::_IsolationObserverManagerImpl registry;
    std::vector<std::string> log;
    registry.notifyAll(1, "nobody listens");
    EXPECT_TRUE(log.empty());

    auto a = std::make_shared<NamedObserver>("a", log);
    auto b = std::make_shared<NamedObserver>("b", log);
    registry.add(a);
    registry.add(b);
    // Another shared pointer to the same object is the same observer.
    registry.add(a->shared_from_this());
    registry.notifyAll(1, "incident");
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:incident", "b:1:incident"}));

    log.clear();
    registry.remove(std::make_shared<NamedObserver>("stranger", log));
    registry.remove(a);
    // An empty reason still gets its separator: observer "b" told state 2 logs "b:2:".
    registry.notifyAll(2, "");
    EXPECT_EQ(log, (std::vector<std::string>{"b:2:"}));
}

}  // namespace
