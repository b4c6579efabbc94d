#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/module/module_base.h"
#include "core/module/test_settings.h"
#include "core/module/waitable_flag.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/held_release.h"
#include "tests/support/watchdog.h"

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
    enum class Init { Succeed, Fail, Throw, JoinItself };
    enum class Shutdown { Succeed, Fail, Throw, ThrowOther };

    // Ends the module thread of a test that failed before its own stop or before it let init or
    // shutdown go on; that stop's outcome is what the tests check. A module thread that even this
    // cannot end is the watchdog's to report.
    ~ScriptedModule() override {
        initBlocker.set(false);
        shutdownBlocker.set(false);
        (void)stop();
    }

    std::string getName() override { return "scripted"; }

    bool init() override {
        initThread = std::this_thread::get_id();
        initBlocker.wait(false);
        if (initOutcome == Init::Throw) {
            throw std::runtime_error("init exploded");
        }
        if (initOutcome == Init::JoinItself) {
            return join();  // a thread cannot join itself
        }
        return initOutcome == Init::Succeed;
    }

    bool shutdown() override {
        shutdownThread = std::this_thread::get_id();
        stopAskedAtShutdown = stopAsked();
        shutdownEntered = true;
        shutdownBlocker.wait(false);
        ++shutdownCalls;
        if (shutdownOutcome == Shutdown::Throw) {
            throw std::runtime_error("shutdown exploded");
        }
        if (shutdownOutcome == Shutdown::ThrowOther) {
            throw 42;  // not a std::exception
        }
        return shutdownOutcome == Shutdown::Succeed;
    }

    Init initOutcome = Init::Succeed;
    Shutdown shutdownOutcome = Shutdown::Succeed;
    WaitableFlag initBlocker;      // init waits while this is true
    WaitableFlag shutdownBlocker;  // shutdown waits while this is true
    std::atomic<bool> stopAskedAtShutdown{false};
    std::thread::id initThread;
    std::thread::id shutdownThread;
    std::atomic<bool> shutdownEntered{false};
    std::atomic<int> shutdownCalls{0};

    // Whether the module has been asked to stop; a module that runs has not.
    bool stopAsked() { return stopFlag().get(); }
};

TEST(WaitableFlag, WaitReturnsAtOnceWhenTheValueIsThereAndTimesOutOtherwise) {
    const TestSupport::Watchdog watchdog;
    WaitableFlag flag;
    auto begin = Clock::now();
    EXPECT_TRUE(flag.waitFor(false, 5000));
    EXPECT_LT(elapsedMs(begin), 1000);

    // Sets that leave the value as it was wake the waiter; it waits out its time all the same.
    std::atomic<bool> waited{false};
    std::thread waker([&] {
        while (!waited) {
            flag.set(false);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    begin = Clock::now();
    EXPECT_FALSE(flag.waitFor(true, 300));
    EXPECT_GE(elapsedMs(begin), 300);
    waited = true;
    waker.join();
}

TEST(WaitableFlag, SetFromAnotherThreadEndsTheWaitEarly) {
    const TestSupport::Watchdog watchdog;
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

// A module's stop flag is waited for by the module thread and by its worker's pauses at once: a
// set wakes every waiter, not one of them. Both waiters are seen asleep in the wait first.
TEST(WaitableFlag, SetWakesEveryWaiter) {
    const TestSupport::Watchdog watchdog;
    WaitableFlag flag;
    constexpr int kWaitMs = 20000;
    struct Waiter {
        std::atomic<pid_t> id{0};
        std::atomic<bool> woken{false};
        std::atomic<long> waitedMs{0};
        std::thread thread;
    };
    Waiter waiters[2];
    for (Waiter& w : waiters) {
        w.thread = std::thread([&flag, &w] {
            w.id = TestSupport::currentThreadId();
            const auto begin = Clock::now();
            w.woken = flag.waitFor(true, kWaitMs);
            w.waitedMs = elapsedMs(begin);
        });
    }
    for (Waiter& w : waiters) {
        ASSERT_TRUE(TestSupport::waitUntil([&] { return w.id != 0; }, milliseconds(10000)));
        EXPECT_TRUE(TestSupport::waitUntilThreadBlocks(w.id, milliseconds(10000)));
    }
    flag.set(true);
    for (Waiter& w : waiters) {
        w.thread.join();
        EXPECT_TRUE(w.woken);
        EXPECT_LT(w.waitedMs, kWaitMs / 2) << "woken by the set, not by the time-out";
    }
}

TEST(ModuleBase, RunsInitAndShutdownOnItsOwnThreadAroundTheStopRequest) {
    const TestSupport::Watchdog watchdog;
    ScriptedModule module;
    const auto begin = Clock::now();
    ASSERT_TRUE(module.start());
    EXPECT_LT(elapsedMs(begin), 2500) << "a successful init is reported, not waited out";
    EXPECT_NE(module.initThread, std::this_thread::get_id());
    EXPECT_FALSE(module.start()) << "a second start while the first thread runs";

    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 1);
    EXPECT_TRUE(module.stopAskedAtShutdown) << "shutdown must wait for the stop request";
    EXPECT_EQ(module.shutdownThread, module.initThread);
    EXPECT_TRUE(module.stop()) << "a second stop finds nothing to join";
    EXPECT_EQ(module.shutdownCalls, 1);
}

// start() answers a failed init once the shutdown that follows it has returned, not before: the
// caller stops what it started next, which a module still shutting down on its own would race.
// The shutdown is held until the caller is seen waiting in start(), so an answer given before the
// shutdown returned finds it not done, however quick the shutdown would have been.
TEST(ModuleBase, FailedInitShutsDownAtOnceAndStartReportsItWithoutWaitingOut) {
    const TestSupport::Watchdog watchdog;
    // An init that joins its own thread reports the failed join's false. A shutdown that throws
    // after a failed init has ended too.
    const std::pair<ScriptedModule::Init, ScriptedModule::Shutdown> cases[] = {
        {ScriptedModule::Init::Fail, ScriptedModule::Shutdown::Succeed},
        {ScriptedModule::Init::Throw, ScriptedModule::Shutdown::Succeed},
        {ScriptedModule::Init::JoinItself, ScriptedModule::Shutdown::Succeed},
        {ScriptedModule::Init::Fail, ScriptedModule::Shutdown::Throw},
        {ScriptedModule::Init::Fail, ScriptedModule::Shutdown::ThrowOther},
    };
    for (const auto& [init, shutdown] : cases) {
        ScriptedModule module;
        module.initOutcome = init;
        module.shutdownOutcome = shutdown;
        module.shutdownBlocker.set(true);
        const pid_t caller = TestSupport::currentThreadId();
        std::atomic<bool> callerSeenWaiting{false};
        std::thread releaser([&] {
            if (TestSupport::waitUntil([&] { return module.shutdownEntered.load(); },
                                       milliseconds(10000))) {
                callerSeenWaiting =
                    TestSupport::waitUntilThreadBlocks(caller, milliseconds(10000));
            }
            module.shutdownBlocker.set(false);
        });
        const auto begin = Clock::now();
        const bool started = module.start();
        const int shutdownsWhenAnswered = module.shutdownCalls;
        const long waited = elapsedMs(begin);
        releaser.join();
        EXPECT_FALSE(started);
        EXPECT_LT(waited, 2500);
        EXPECT_TRUE(callerSeenWaiting) << "start() did not wait for the shutdown";
        EXPECT_EQ(shutdownsWhenAnswered, 1) << "start() answered before the shutdown returned";
        EXPECT_TRUE(module.stop());
        EXPECT_EQ(module.shutdownCalls, 1);
    }
}

// The init goes on past the five seconds for as long as the test holds it, so that start() can
// only have given up on it; once it succeeds the module runs like any other until stopped.
TEST(ModuleBase, StartGivesUpAfterFiveSecondsAndStopStillEndsTheSlowModule) {
    const TestSupport::Watchdog watchdog;
    ScriptedModule module;
    module.initBlocker.set(true);
    const auto begin = Clock::now();
    EXPECT_FALSE(module.start());
    const long waited = elapsedMs(begin);
    EXPECT_EQ(ModuleBase::kStartWaitMs, 5000);
    EXPECT_GE(waited, ModuleBase::kStartWaitMs) << "the whole of the wait";
    EXPECT_LT(waited, 30000);

    module.initBlocker.set(false);
    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 1);
    EXPECT_TRUE(module.stopAskedAtShutdown) << "a late init runs until the stop request";
}

TEST(ModuleBase, StopOfANeverStartedModuleSucceeds) {
    const TestSupport::Watchdog watchdog;
    ScriptedModule module;
    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 0);
}

TEST(ModuleBase, StopGivesUpOnAShutdownThatDoesNotEnd) {
    const TestSupport::Watchdog watchdog;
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

// Each failure of the framework makes its own error line. The thread that cannot be made comes of
// a process limit that a user other than root is held to. Whatever failed, the module thread has
// ended by the stop, and the stop says so at once: a shutdown that failed or threw is over, not
// hung, and the program's exit status tells the two apart.
TEST(ModuleBase, EachFailureLogsItsErrorLine) {
    const TestSupport::Watchdog watchdog;
    const struct {
        const char* name;
        ScriptedModule::Init init;
        ScriptedModule::Shutdown shutdown;
        bool noThreads;
        const char* line;
        bool started;
    } cases[] = {
        {"thread not made", ScriptedModule::Init::Succeed, ScriptedModule::Shutdown::Succeed, true,
         " 01 4fd2:53 startup ", false},
        {"join fails", ScriptedModule::Init::JoinItself, ScriptedModule::Shutdown::Succeed, false,
         " 01 4fd2:92 ", false},
        {"init fails", ScriptedModule::Init::Fail, ScriptedModule::Shutdown::Succeed, false,
         " 01 4fd2:113 module init failed", false},
        {"init throws", ScriptedModule::Init::Throw, ScriptedModule::Shutdown::Succeed, false,
         " 01 4fd2:133 init exploded", false},
        {"shutdown fails", ScriptedModule::Init::Succeed, ScriptedModule::Shutdown::Fail, false,
         " 01 4fd2:142 module shutdown", true},
        {"shutdown throws", ScriptedModule::Init::Succeed, ScriptedModule::Shutdown::Throw, false,
         " 01 4fd2:150 shutdown exploded", true},
        {"shutdown throws something else", ScriptedModule::Init::Succeed,
         ScriptedModule::Shutdown::ThrowOther, false, " 01 4fd2:150 unknown exception", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = TestSupport::logLinesAndResultOf([&c]() -> std::string {
            if (c.noThreads) {
                const rlimit none{0, 0};
                if (::setresgid(65534, 65534, 65534) != 0 ||
                    ::setresuid(65534, 65534, 65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
                    return "no limit";
                }
            }
            ScriptedModule module;
            module.initOutcome = c.init;
            module.shutdownOutcome = c.shutdown;
            const bool started = module.start();
            const auto begin = Clock::now();
            const bool stopped = module.stop();
            return std::string(started ? "started" : "not started") +
                   (stopped && elapsedMs(begin) < 2500 ? ", stopped at once" : ", not stopped");
        });
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', c.line)) << run->log;
        EXPECT_EQ(run->result,
                  std::string(c.started ? "started" : "not started") + ", stopped at once");
    }
}

// A second run starts with nothing of the first: neither its stop request nor its end, so that
// a second stop still gives up on a shutdown that does not end (here held until the stop has
// answered, or for five seconds when the stop waits for it instead).
TEST(ModuleBase, CanRunAgainAfterAStop) {
    const TestSupport::Watchdog watchdog;
    ScriptedModule module;
    ASSERT_TRUE(module.start());
    ASSERT_TRUE(module.stop());
    ASSERT_TRUE(module.start());
    // The first stop's request is gone: the module runs until the second stop.
    EXPECT_FALSE(module.stopAsked());
    EXPECT_EQ(module.shutdownCalls, 1);

    module.shutdownBlocker.set(true);
    std::atomic<bool> stopAnswered{false};
    std::thread releaser([&] {
        (void)TestSupport::waitUntil([&] { return stopAnswered.load(); }, milliseconds(5000));
        module.shutdownBlocker.set(false);
    });
    const bool gaveUp = !module.stop(200);
    stopAnswered = true;
    releaser.join();
    EXPECT_TRUE(gaveUp) << "the second stop did not wait for its own shutdown";
    EXPECT_TRUE(module.stop());
    EXPECT_EQ(module.shutdownCalls, 2);
}

// A module whose shutdown ends only after its stop gave up on it is a thread still to be joined:
// its destructor joins it, where destroying a thread that can be joined would end the program.
// The shutdown touches nothing of the module, which is being destroyed around it.
TEST(ModuleBase, DestructorJoinsTheThreadAStopGaveUpOn) {
    const TestSupport::Watchdog watchdog;
    static WaitableFlag held;
    class HeldModule final : public ModuleBase {
    public:
        std::string getName() override { return "held"; }
        bool init() override { return true; }
        bool shutdown() override {
            held.wait(false);
            return true;
        }
    };
    const auto run = TestSupport::logLinesAndResultOf([]() -> std::string {
        held.set(true);
        std::string result;
        {
            HeldModule module;
            if (!module.start()) {
                return "not started";
            }
            result = module.stop(100) ? "stopped" : "given up";
            held.set(false);
        }
        return result + ", destroyed";
    });
    ASSERT_TRUE(run.has_value()) << "the child did not end normally";
    EXPECT_EQ(run->result, "given up, destroyed");
}

// The settings shorten the real agent's periods in end-to-end tests; a text that is not a whole
// number above zero and within the bound must leave the agent's own period in place.
TEST(TestSettings, MillisecondsTakeOnlyAWholeNumberAboveZeroWithinTheBound) {
    constexpr const char* kVariable = "OMBREL_TEST_SETTINGS_PROBE_MS";
    const std::pair<const char*, std::optional<long>> cases[] = {
        {"250", 250},         {"1000", 1000},        {"1001", std::nullopt}, {"0", std::nullopt},
        {"-5", std::nullopt}, {"12x", std::nullopt}, {"x", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        ASSERT_EQ(::setenv(kVariable, text, 1), 0);
        const auto value = TestSettings::milliseconds(kVariable, milliseconds(1000));
        EXPECT_EQ(value.has_value(), expected.has_value()) << '"' << text << '"';
        if (value && expected) {
            EXPECT_EQ(value->count(), *expected) << text;
        }
    }
    ASSERT_EQ(::unsetenv(kVariable), 0);
    EXPECT_FALSE(TestSettings::milliseconds(kVariable, milliseconds(1000)).has_value());
}

TEST(TestSettings, NamesOnlyTheExactValue) {
    constexpr const char* kVariable = "OMBREL_TEST_SETTINGS_PROBE_NAME";
    ASSERT_EQ(::unsetenv(kVariable), 0);
    EXPECT_FALSE(TestSettings::names(kVariable, "Process")) << "unset";
    ASSERT_EQ(::setenv(kVariable, "Process", 1), 0);
    EXPECT_TRUE(TestSettings::names(kVariable, "Process"));
    EXPECT_FALSE(TestSettings::names(kVariable, "Proc"));
    EXPECT_FALSE(TestSettings::names(kVariable, "Processes"));
    ASSERT_EQ(::unsetenv(kVariable), 0);
}

}  // namespace
