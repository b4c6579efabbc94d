#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/module/module_base.h"
#include "core/module/waitable_flag.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// A module whose init and shutdown behave as the test says and record where they ran.
class ScriptedModule final : public ModuleBase {
public:
    enum class Init { Succeed, Fail, Throw };

    // Ends the module thread of a test that failed before its own stop; that stop's outcome is
    // what the tests check.
    ~ScriptedModule() override { (void)stop(); }

    std::string getName() override { return "scripted"; }

    bool init() override {
        initThread = std::this_thread::get_id();
        std::this_thread::sleep_for(initDelay);
        if (initOutcome == Init::Throw) {
            throw std::runtime_error("init exploded");
        }
        return initOutcome == Init::Succeed;
    }

    bool shutdown() override {
        shutdownThread = std::this_thread::get_id();
        shutdownBlocker.wait(false);
        ++shutdownCalls;
        return true;
    }

    Init initOutcome = Init::Succeed;
    milliseconds initDelay{0};
    WaitableFlag shutdownBlocker;  // shutdown waits while this is true
    std::thread::id initThread;
    std::thread::id shutdownThread;
    std::atomic<int> shutdownCalls{0};

    // Whether the module has been asked to stop; a module that runs has not.
    bool stopAsked() { return stopFlag().get(); }
};

TEST(WaitableFlag, WaitReturnsAtOnceWhenTheValueIsThereAndTimesOutOtherwise) {
    WaitableFlag flag;
    auto begin = Clock::now();
    EXPECT_TRUE(flag.waitFor(false, 5000));
    EXPECT_LT(elapsedMs(begin), 1000);

    begin = Clock::now();
    EXPECT_FALSE(flag.waitFor(true, 100));
    EXPECT_GE(elapsedMs(begin), 100);
}

TEST(WaitableFlag, SetFromAnotherThreadEndsTheWaitEarly) {
    WaitableFlag flag;
    const auto begin = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(50));
        flag.set(true);
    });
    EXPECT_TRUE(flag.waitFor(true, 10000));
    EXPECT_LT(elapsedMs(begin), 5000);
    setter.join();
}

TEST(ModuleBase, RunsInitAndShutdownOnItsOwnThreadAroundTheStopRequest) {
    ScriptedModule module;
    ASSERT_TRUE(module.start());
    EXPECT_NE(module.initThread, std::this_thread::get_id());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(module.shutdownCalls, 0) << "shutdown must wait for the stop request";

    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 1);
    EXPECT_EQ(module.shutdownThread, module.initThread);
    EXPECT_TRUE(module.stop()) << "a second stop finds nothing to join";
    EXPECT_EQ(module.shutdownCalls, 1);
}

TEST(ModuleBase, FailedInitShutsDownAtOnceAndStartReportsItWithoutWaitingOut) {
    for (const auto outcome : {ScriptedModule::Init::Fail, ScriptedModule::Init::Throw}) {
        ScriptedModule module;
        module.initOutcome = outcome;
        const auto begin = Clock::now();
        EXPECT_FALSE(module.start());
        EXPECT_LT(elapsedMs(begin), 2500);
        EXPECT_EQ(module.shutdownCalls, 1) << "shutdown has run before start returns";
        EXPECT_TRUE(module.stop());
        EXPECT_EQ(module.shutdownCalls, 1);
    }
}

TEST(ModuleBase, StartGivesUpAfterFiveSecondsAndStopStillEndsTheSlowModule) {
    ScriptedModule module;
    module.initDelay = milliseconds(5600);
    const auto begin = Clock::now();
    EXPECT_FALSE(module.start());
    const long waited = elapsedMs(begin);
    EXPECT_GE(waited, 4900);
    EXPECT_LT(waited, 5500);

    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 1);
}

TEST(ModuleBase, StopOfANeverStartedModuleSucceeds) {
    ScriptedModule module;
    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 0);
}

TEST(ModuleBase, StopGivesUpOnAShutdownThatDoesNotEnd) {
    ScriptedModule module;
    module.shutdownBlocker.set(true);
    ASSERT_TRUE(module.start());

    const auto begin = Clock::now();
    EXPECT_FALSE(module.stop(200));
    EXPECT_LT(elapsedMs(begin), 3000);

    module.shutdownBlocker.set(false);
    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 1);
}

TEST(ModuleBase, CanRunAgainAfterAStop) {
    ScriptedModule module;
    ASSERT_TRUE(module.start());
    ASSERT_TRUE(module.stop());
    ASSERT_TRUE(module.start());
    // The first stop's request is gone: the module runs until the second stop.
    EXPECT_FALSE(module.stopAsked());
    EXPECT_EQ(module.shutdownCalls, 1);
    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 2);
}

}  // namespace
