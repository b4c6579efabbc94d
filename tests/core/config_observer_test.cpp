/*
 * Tests for ConfigObserverManagerImpl, the registry that keeps ConfigObserver objects and calls
 * each one's onConfigChanged from notifyAll. They also cover how loadConfig drives that registry
 * through a ConfigProps store. RecordingObserver writes its name into a journal shared with the
 * fixture, so the order and count of notifications can be compared with ElementsAre.
 * BlockingObserver holds a notification open with two promises so another thread can try to add
 * meanwhile. The load tests bind a store to the fixture's registry, write a base file and check
 * which loads notify.
 */
#include "core/config/config_observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_loader.h"
#include "core/config/config_observer_manager_impl.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/held_release.h"
#include "tests/support/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Appends its name to a shared journal when notified; optionally throws afterwards.
class RecordingObserver : public Agent::ConfigObserver {
public:
    // The journal is held by reference and must outlive the observer. The fixture's journal_ does,
    // since observers are created per test.
    RecordingObserver(std::vector<std::string>& journal, std::string name, bool throws = false)
        : journal_(journal), name_(std::move(name)), throws_(throws) {}

    void onConfigChanged() override {
        journal_.push_back(name_);
        // The name is journaled before the throw, so a throwing observer still appears in the
        // journal.
        if (throws_) {
            throw std::runtime_error("boom from " + name_);
        }
    }

private:
    std::vector<std::string>& journal_;
    std::string name_;
    bool throws_;
};

class ConfigObserverTest : public ::testing::Test {
protected:
    std::shared_ptr<Agent::ConfigObserver> observer(const std::string& name, bool throws = false) {
        return std::make_shared<RecordingObserver>(journal_, name, throws);
    }

    std::vector<std::string> journal_;
    Agent::ConfigObserverManagerImpl registry_;
};

TEST_F(ConfigObserverTest, NotifiesInRegistrationOrderOncePerObject) {
    auto a = observer("a");
    auto b = observer("b");
    auto c = observer("c");
    registry_.add(a);
    registry_.add(b);
    registry_.add(a);
    registry_.add(c);
    registry_.add(nullptr);
    // Adding an already registered object and adding nullptr are both ignored. Each object is
    // therefore notified once, in the order of its first add.
    registry_.notifyAll();
    EXPECT_THAT(journal_, ElementsAre("a", "b", "c"));
}

TEST_F(ConfigObserverTest, RemoveKeepsTheOthersInOrder) {
    auto a = observer("a");
    auto b = observer("b");
    auto c = observer("c");
    auto d = observer("d");
    for (const auto& o : {a, b, c, d}) {
        registry_.add(o);
    }
    // Removing an object that was never added, or removing one twice, changes nothing. The rest
    // keep their relative order.
    registry_.remove(observer("never added"));
    registry_.remove(b);
    registry_.remove(b);
    registry_.notifyAll();
    EXPECT_THAT(journal_, ElementsAre("a", "c", "d"));
}

TEST_F(ConfigObserverTest, NotificationLogsTheObserverCount) {
    auto a = observer("a");
    const auto log = TestSupport::logLinesOf([&] {
        // The count is logged even when there are no observers. Adding 'a' twice still counts as
        // 1.
        registry_.notifyAll();
        registry_.add(a);
        registry_.add(a);
        registry_.notifyAll();
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "03 4815:47 0 observers")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "03 4815:47 1 observers")) << *log;
}

TEST_F(ConfigObserverTest, ThrowingObserverIsLoggedAndTheRestStillRun) {
    registry_.add(observer("a"));
    registry_.add(observer("thrower", true));
    registry_.add(observer("c"));
    registry_.notifyAll();
    // The exception does not stop the loop: 'c' is still notified after the thrower.
    EXPECT_THAT(journal_, ElementsAre("a", "thrower", "c"));

    // In a child the logger is live; a thrown exception escaping would end it abnormally.
    const auto log = TestSupport::logLinesOf([&] { registry_.notifyAll(); });
    ASSERT_TRUE(log.has_value()) << "the throwing observer ended the process";
    EXPECT_THAT(*log, HasSubstr("configuration observer failed: boom from thrower"));
}

// Blocks inside its notification until released, so that another thread can act meanwhile.
class BlockingObserver : public Agent::ConfigObserver {
public:
    void onConfigChanged() override {
        entered.set_value();
        release.get_future().wait();
    }
    std::promise<void> entered;
    std::promise<void> release;
};

TEST_F(ConfigObserverTest, ObserverAddedDuringNotificationWaitsForTheNextOne) {
    auto blocker = std::make_shared<BlockingObserver>();
    registry_.add(blocker);
    std::thread notifier([&] { registry_.notifyAll(); });
    // On timeout the blocker is released and the notifier joined before FAIL returns from the
    // test. Otherwise a still-joinable std::thread would end the process when destroyed.
    if (blocker->entered.get_future().wait_for(std::chrono::seconds(60)) !=
        std::future_status::ready) {
        blocker->release.set_value();
        notifier.join();
        FAIL() << "the notification never reached the registered observer";
    }

    auto late = observer("late");
    // The adder can sleep nowhere but on the registry's lock: seen asleep there before its add
    // returned, it waits for the running notification.
    std::promise<pid_t> adderId;
    std::atomic<bool> addReturned{false};
    std::thread adder([&] {
        adderId.set_value(TestSupport::currentThreadId());
        registry_.add(late);
        addReturned = true;
    });
    const bool addWaits =
        TestSupport::waitUntilThreadBlocks(adderId.get_future().get(), std::chrono::seconds(60)) &&
        !addReturned;
    // Release comes only after the check, so the adder is still stuck while it is being observed.
    blocker->release.set_value();
    notifier.join();
    adder.join();
    EXPECT_TRUE(addWaits) << "add must wait for the running notification";
    // 'late' was not called by the running notification, and the blocker writes nothing to the
    // journal.
    EXPECT_THAT(journal_, IsEmpty());

    // Both of the blocker's promises are already satisfied, so notifying it again would throw from
    // set_value. It is removed before the second notification.
    registry_.remove(blocker);
    registry_.notifyAll();
    EXPECT_THAT(journal_, ElementsAre("late"));
}

// A store that notifies this fixture's registry, as the process-wide store notifies the
// process-wide one.
class ConfigLoadNotificationTest : public ConfigObserverTest {
protected:
    void write(const std::string& text) { std::ofstream(base_, std::ios::trunc) << text; }
    // Only the base file is loaded, with no override.
    Result load() { return Agent::loadConfig(base_, "", store_); }

    // The base fixture, registry_ included, is built before this member, so the store can be bound
    // to it.
    ConfigProps store_{registry_};
    TestSupport::TempDir dir_;
    const std::string base_ = (dir_ / "agent.conf").string();
};

TEST_F(ConfigLoadNotificationTest, LoadsThatFillTheStoreNotifyInOrder) {
    registry_.add(observer("first"));
    registry_.add(observer("second"));

    write(R"({"tier":"h"})");
    ASSERT_EQ(load().code, 0);
    // A load that fills the store notifies every observer, in registration order.
    EXPECT_THAT(journal_, ElementsAre("first", "second"));

    journal_.clear();
    write("{}");
    ASSERT_EQ(load().code, 0);
    write("not json");
    ASSERT_EQ(load().code, -1);
    // Neither loading "{}" nor a failed load notifies anyone.
    EXPECT_THAT(journal_, IsEmpty());
}

// Observers run after the store's lock is released, so they may read it.
TEST_F(ConfigLoadNotificationTest, ObserversSeeTheNewContent) {
    class TierReader : public Agent::ConfigObserver {
    public:
        explicit TierReader(const ConfigProps& store) : store_(store) {}
        void onConfigChanged() override { seen = Agent::getConfigTier(store_); }
        int seen = -1;

    private:
        const ConfigProps& store_;
    };
    auto reader = std::make_shared<TierReader>(store_);
    registry_.add(reader);
    write(R"({"tier":"low"})");
    ASSERT_EQ(load().code, 0);
    // "low" gives tier 1. The initial -1 would remain had the observer not run.
    EXPECT_EQ(reader->seen, 1);
}

}  // namespace
