// The capture tier: which observers get which event types, and which system calls the capture
// asks for, before and after the configured tier changes.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/driver/linux_driver_controls.h"
#include "capture/process/capture_exec_history.h"
#include "capture/publisher/capture_driver_open.h"
#include "capture/publisher/event_interest.h"
#include "capture/publisher/sinsp_event_publisher.h"
#include "core/config/config_observer.h"
#include "core/config/config_props.h"
#include "core/paths/agent_paths.h"
#include "tests/support/agent_process.h"
#include "tests/support/bpf_support.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/held_release.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

// The library's list of state calls as this program sees it: the library's own answer, once the
// test's number of asks have been refused (-1: every ask). The link puts it in the library's place
// (tests/CMakeLists.txt).
namespace {
std::atomic<int> stateCallAsksRefused{0};
}  // namespace

extern "C" int __real_scap_get_modifies_state_ppm_sc(uint8_t ppm_sc_array[PPM_SC_MAX]);
extern "C" int __wrap_scap_get_modifies_state_ppm_sc(uint8_t ppm_sc_array[PPM_SC_MAX]);

int __wrap_scap_get_modifies_state_ppm_sc(uint8_t ppm_sc_array[PPM_SC_MAX]) {
    int refused = stateCallAsksRefused.load();
    while (refused != 0) {
        if (refused < 0 || stateCallAsksRefused.compare_exchange_weak(refused, refused - 1)) {
            return SCAP_FAILURE;
        }
    }
    return __real_scap_get_modifies_state_ppm_sc(ppm_sc_array);
}

namespace {

using falco::PublisherSetup;
using falco::SinspEventPublisher;
using TestSupport::RecordingObserver;
using TestSupport::SyntheticCapture;
using namespace std::chrono_literals;

std::set<uint32_t> stateCalls() {
    uint8_t flags[PPM_SC_MAX] = {};
    EXPECT_EQ(scap_get_modifies_state_ppm_sc(flags), SCAP_SUCCESS);
    std::set<uint32_t> codes;
    for (uint32_t code = 0; code < PPM_SC_MAX; ++code) {
        if (flags[code] != 0) {
            codes.insert(code);
        }
    }
    return codes;
}

TEST(CaptureTier, SyscallsForEventsFollowTheLibraryTables) {
    const std::set<uint32_t> state = stateCalls();
    ASSERT_FALSE(state.empty());
    ASSERT_EQ(state.count(PPM_SC_EXECVE), 1u) << "execve keeps the process table";
    ASSERT_EQ(state.count(PPM_SC_GETCWD), 0u);

    struct Case {
        const char* name;
        std::set<int> events;
        bool forRemoval;
        bool withStateCalls;
        std::set<uint32_t> expected;
    };
    std::set<uint32_t> stateAndGetcwd = state;
    stateAndGetcwd.insert(PPM_SC_GETCWD);
    const Case cases[] = {
        {"no events, with state calls", {}, false, true, state},
        {"no events, without state calls", {}, false, false, {}},
        {"enter and exit of one call",
         {PPME_SYSCALL_GETCWD_E, PPME_SYSCALL_GETCWD_X},
         false,
         false,
         {PPM_SC_GETCWD}},
        {"a state call is left to the open",
         {PPME_SYSCALL_EXECVE_19_X, PPME_SYSCALL_GETCWD_X},
         false,
         false,
         {PPM_SC_GETCWD}},
        {"the open adds the state calls", {PPME_SYSCALL_GETCWD_X}, false, true, stateAndGetcwd},
        {"state calls are never switched off", {PPME_SYSCALL_GETCWD_X}, true, true, {}},
        {"a removal",
         {PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_EXECVE_19_X},
         true,
         false,
         {PPM_SC_GETCWD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<uint32_t> out{PPM_SC_FLOCK};  // emptied first
        falco::syscallsForEvents(c.events, c.forRemoval, c.withStateCalls, out);
        EXPECT_EQ(out, c.expected);
    }
}

// Only the types whose interest changed count: one wanted before and after, or never, neither.
TEST(CaptureTier, AChangeOfInterestNamesOnlyTheTypesThatChanged) {
    const falco::InterestChange change =
        falco::compareInterest({false, true, true, false, true}, {true, true, false, false});
    EXPECT_EQ(change.added, (std::set<int>{0}));
    EXPECT_EQ(change.removed, (std::set<int>{2})) << "type 4 lies beyond the shorter list";
}

TEST(CaptureTier, SwitchedOffCallsExcludeWhatAWantedTypeStillNeeds) {
    struct Case {
        const char* name;
        falco::InterestChange change;
        std::set<int> wantedNow;
        std::set<uint32_t> on;
        std::set<uint32_t> off;
    };
    const Case cases[] = {
        {"unchanged tier", {}, {PPME_SYSCALL_GETCWD_X}, {}, {}},
        {"the last type of a call goes",
         {{}, {PPME_SYSCALL_GETCWD_X}},
         {PPME_SYSCALL_FLOCK_X},
         {},
         {PPM_SC_GETCWD}},
        {"an added type shares the call",
         {{PPME_SYSCALL_GETCWD_E}, {PPME_SYSCALL_GETCWD_X}},
         {PPME_SYSCALL_GETCWD_E},
         {PPM_SC_GETCWD},
         {}},
        {"a type that stays wanted shares the call",
         {{}, {PPME_SYSCALL_GETCWD_X}},
         {PPME_SYSCALL_GETCWD_E},
         {},
         {}},
        {"state calls stay on", {{}, {PPME_SYSCALL_EXECVE_19_X}}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const falco::SyscallSwitches switches = falco::syscallSwitchesFor(c.change, c.wantedNow);
        EXPECT_EQ(switches.on, c.on);
        EXPECT_EQ(switches.off, c.off);
    }
}

// When the library cannot name the calls that keep the process and file tables, a change of
// interest switches every call on and none off, as any call switched off might be one of them. So
// too when the library answers again only after the removal was weighed (the calls still needed
// are asked last, third). The answer, once had, is kept for the life of the process: each case
// runs in a fresh run of this program (gtest's threadsafe death-test style executes it anew).
TEST(CaptureTier, WithTheStateCallsUnknownEveryCallGoesOnAndNoneOff) {
    struct Case {
        const char* name;
        int refusedAsks;
    };
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c :
         {Case{"never answered", -1}, Case{"answered from the third ask on", 2}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                stateCallAsksRefused = c.refusedAsks;
                const falco::SyscallSwitches switches = falco::syscallSwitchesFor(
                    {{PPME_SYSCALL_GETCWD_X}, {PPME_SYSCALL_FLOCK_X}}, {PPME_SYSCALL_GETCWD_X});
                std::fprintf(stderr, "on %zu, off %zu\n", switches.on.size(),
                             switches.off.size());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "on " + std::to_string(PPM_SC_MAX) + ", off 0\n");
    }
    GTEST_FLAG_SET(death_test_style, savedStyle);
}

// Like the network observer: wants `types` (getcwd unless told) at every tier but the low one.
// Counts the tables it builds in `tablesBuilt`, when given.
std::shared_ptr<RecordingObserver> observerBesidesLowTier(
    std::set<uint16_t> types = {PPME_SYSCALL_GETCWD_E, PPME_SYSCALL_GETCWD_X},
    std::atomic<int>* tablesBuilt = nullptr) {
    return std::make_shared<RecordingObserver>([types, tablesBuilt](uint8_t tier) {
        if (tablesBuilt != nullptr) {
            ++*tablesBuilt;
        }
        return tier == falco::kTierLow ? std::set<uint16_t>{} : types;
    });
}

// Wants flock exits (and the types `alsoWanted`) at every tier: the test's own calls mark points
// in the capture's stream.
class FlockExitObserver : public falco::EventObserver {
public:
    explicit FlockExitObserver(std::set<uint16_t> alsoWanted = {})
        : alsoWanted_(std::move(alsoWanted)) {}

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override {
        return kinds_.get(tier, useCache, [this] {
            std::vector<uint32_t> kinds(falco::kEventTypeCount, 0);
            kinds[PPME_SYSCALL_FLOCK_X] = 1;
            for (const uint16_t type : alsoWanted_) {
                kinds[type] = 1;
            }
            return kinds;
        });
    }

private:
    const std::set<uint16_t> alsoWanted_;
    falco::EventKindCache kinds_;
};

// Keeps the thread ids flock exits came from: a call of this test, seen, shows that everything the
// capture had buffered before it has been read.
class MarkerObserver : public FlockExitObserver {
public:
    using FlockExitObserver::FlockExitObserver;

    bool handleEvent(sinsp_evt* event) override {
        if (event->get_type() != PPME_SYSCALL_FLOCK_X) {
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        threads_.insert(event->get_tid());
        return true;
    }
    bool seen(int64_t tid) const {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_.count(tid) != 0;
    }

private:
    mutable std::mutex lock_;  // guards threads_
    std::set<int64_t> threads_;
};

// Holds the capture's thread in the flock exit that comes from thread `holder`, until the test
// releases it: meanwhile the kernel's buffers fill and overflow.
class HoldingObserver : public FlockExitObserver {
public:
    explicit HoldingObserver(TestSupport::HeldRelease& release) : release_(release) {}
    bool handleEvent(sinsp_evt* event) override {
        if (event->get_tid() == holder.load()) {
            release_.hold();
        }
        return true;
    }
    std::atomic<int64_t> holder{-1};

private:
    TestSupport::HeldRelease& release_;
};

// A tier change of the running capture: one observer wants `besidesLowTier` above the low tier
// only, the marker observer `atEveryTier` at every tier; `call` makes events of type `counted`,
// which keep arriving at the low tier when `keptAtLowTier`.
struct RunningTierCase {
    const char* name;
    std::set<uint16_t> besidesLowTier;
    std::set<uint16_t> atEveryTier;
    uint16_t counted;
    void (*call)();
    bool keptAtLowTier;
};

void setTier(const std::string& tier) {
    // replace() notifies the configuration observers, as a reload does.
    ConfigProps::instance().replace({{"tier", ConfigValue::ofText(tier)}}, "{}", "");
}

// The tier reaches the publisher through the real configuration and its observer registry.
class CaptureTierConfig : public ::testing::Test {
protected:
    void TearDown() override { ConfigProps::instance().resetForTesting(); }

    PublisherSetup setup() {
        return PublisherSetup(diagnostics_, Agent::ConfigObserverManager::instance());
    }

    // A publisher of the running capture (modern BPF probe) at the high tier, its driver state
    // under an install root of its own, with `observer` beside one that wants `besidesLowTier`
    // (getcwd unless told) above the low tier, told of the reading's progress when `progress` is
    // given; none, and the test skipped, where the probe cannot load.
    void makeLivePublisher(
        std::shared_ptr<falco::EventObserver> observer,
        std::unique_ptr<SinspEventPublisher>& publisher, falco::ReadProgress* progress = nullptr,
        std::set<uint16_t> besidesLowTier = {PPME_SYSCALL_GETCWD_E, PPME_SYSCALL_GETCWD_X}) {
        std::string why;
        if (!TestSupport::modernBpfLoadable(why)) {
            GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
        }
        liveRoot_.emplace();
        liveRoot_->writeFile("var/status/use-falco-ebpf", "");
        AgentPaths::setInstallRoot(liveRoot_->root().string());
        setTier("high");
        PublisherSetup parts = setup();
        parts.observers = {observerBesidesLowTier(std::move(besidesLowTier)), std::move(observer)};
        parts.driverControls = LinuxDriverControls::create();
        parts.readProgress = progress;
        publisher = SinspEventPublisher::create(std::move(parts));
        ASSERT_NE(publisher, nullptr);
    }

    // One run of TierChangeSwitchesTheSystemCallsOfTheRunningCapture.
    void checkTierChangeOnTheRunningCapture(const RunningTierCase& c);

    TestSupport::CountingDiagnostics diagnostics_;
    std::optional<TestSupport::TempInstallRoot> liveRoot_;
};

// Before the capture is open, a tier change can only rebuild the dispatch lists; it must do so
// without failing on the system calls it cannot switch yet. A load that keeps the tier reuses the
// tables the observers keep; a changed tier has each build its table anew.
TEST_F(CaptureTierConfig, TierChangeBeforeTheOpenRebuildsDispatch) {
    struct Case {
        const char* initial;
        const char* changed;
        uint64_t dispatched;
        int tablesBuilt;  // by the change
    };
    for (const Case& c :
         {Case{"high", "low", 0, 1}, Case{"low", "high", 1, 1}, Case{"low", "Low", 0, 0}}) {
        SCOPED_TRACE(std::string(c.initial) + " -> " + c.changed);
        setTier(c.initial);
        SyntheticCapture capture;
        capture.add(1000, 4242, PPME_SYSCALL_GETCWD_X, 2, int64_t{0}, "/srv");
        std::atomic<int> tablesBuilt{0};
        auto observer =
            observerBesidesLowTier({PPME_SYSCALL_GETCWD_E, PPME_SYSCALL_GETCWD_X}, &tablesBuilt);
        PublisherSetup parts = setup();
        parts.observers = {observer};
        parts.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
        auto publisher = SinspEventPublisher::create(std::move(parts));
        ASSERT_NE(publisher, nullptr);

        const int builtBefore = tablesBuilt.load();
        setTier(c.changed);
        EXPECT_EQ(tablesBuilt.load() - builtBefore, c.tablesBuilt);
        ASSERT_TRUE(publisher->start());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (publisher->typeCounters()[PPME_SYSCALL_GETCWD_X].in == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(publisher->stop());
        const auto counters = publisher->typeCounters()[PPME_SYSCALL_GETCWD_X];
        EXPECT_EQ(counters.in, 1u);
        EXPECT_EQ(counters.dispatched, c.dispatched);
        EXPECT_EQ(observer->handled().size(), c.dispatched);
    }
}

// The library switches system calls only on an open capture; on one not yet open, or closed by a
// stop, each switch would fail with an error line of its own, at every configuration load. So a
// tier change there rebuilds the dispatch lists (the interest line tells the change) and tries no
// switch. Type 0 (the generic event) counts like any other, and a table of exactly the known
// length is used whole, without the line of an overlong one.
TEST_F(CaptureTierConfig, ATierChangeWhileTheCaptureIsNotOpenTriesNoSystemCallSwitch) {
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        setTier("low");
        SyntheticCapture capture;
        capture.add(1000, 4242, PPME_SYSCALL_GETCWD_X, 2, int64_t{0}, "/srv");
        PublisherSetup parts = setup();
        parts.observers = {std::make_shared<RecordingObserver>([](uint8_t tier) {
            return tier == falco::kTierLow ? std::set<uint16_t>{}
                                           : std::set<uint16_t>{PPME_GENERIC_E,
                                                                PPME_SYSCALL_GETCWD_E,
                                                                PPME_SYSCALL_GETCWD_X};
        })};
        parts.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
        auto publisher = SinspEventPublisher::create(std::move(parts));
        if (!publisher) {
            return "not made";
        }
        setTier("high");  // before the open
        if (!publisher->start()) {
            return "not started";
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (publisher->typeCounters()[PPME_SYSCALL_GETCWD_X].in == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (!publisher->stop()) {
            return "not stopped";
        }
        setTier("low");  // after the capture was closed
        return std::to_string(publisher->typeCounters()[PPME_SYSCALL_GETCWD_X].dispatched) +
               " dispatched";
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "1 dispatched") << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'D', "32fa8:226 + 3 events, - 0 events"))
        << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'D', "32fa8:226 + 0 events, - 3 events"))
        << run->log;
    EXPECT_EQ(TestSupport::countMatches(run->log, "32fa8:238 "), 0u) << run->log;
    EXPECT_EQ(TestSupport::countMatches(run->log, "32fa8:256 "), 0u) << run->log;
}

// The running capture (modern BPF probe): getcwd events stop arriving when the tier no longer
// wants them and come back when it does again. A call stays on while a type still wanted needs it:
// when an observer wants getcwd's exit at every tier, the low tier takes only the enter from the
// other observer, and the exits keep arriving. The generic event (type 0) counts like any other:
// while its enter is wanted at every tier, the low tier that takes its exit leaves every generic
// call on.
TEST_F(CaptureTierConfig, TierChangeSwitchesTheSystemCallsOfTheRunningCapture) {
    std::set<uint32_t> generic;
    falco::syscallsForEvents({PPME_GENERIC_E}, false, false, generic);
    ASSERT_EQ(generic.count(PPM_SC_SCHED_YIELD), 1u) << "sched_yield makes generic events";
    const std::set<uint16_t> getcwdTypes{PPME_SYSCALL_GETCWD_E, PPME_SYSCALL_GETCWD_X};
    const auto getcwd = [] {
        char buffer[4096];
        EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    };
    const RunningTierCase cases[] = {
        {"getcwd wanted above the low tier only", getcwdTypes, {}, PPME_SYSCALL_GETCWD_X, getcwd,
         false},
        {"getcwd's exit wanted at every tier", getcwdTypes, {PPME_SYSCALL_GETCWD_X},
         PPME_SYSCALL_GETCWD_X, getcwd, true},
        {"the generic enter wanted at every tier", {PPME_GENERIC_E, PPME_GENERIC_X},
         {PPME_GENERIC_E}, PPME_GENERIC_E, [] { EXPECT_EQ(::sched_yield(), 0); }, true},
    };
    for (const RunningTierCase& c : cases) {
        SCOPED_TRACE(c.name);
        checkTierChangeOnTheRunningCapture(c);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
    }
}

void CaptureTierConfig::checkTierChangeOnTheRunningCapture(const RunningTierCase& c) {
    auto marker = std::make_shared<MarkerObserver>(c.atEveryTier);
    std::unique_ptr<SinspEventPublisher> publisher;
    makeLivePublisher(marker, publisher, nullptr, c.besidesLowTier);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(publisher->start());
    // Generous: events wait in the buffers until a loaded machine lets the capture thread run.
    constexpr auto kEventDeadline = 120s;

    const auto countedEvents = [&] { return publisher->typeCounters()[c.counted].in; };
    const auto state = [&] {
        const auto counters = publisher->typeCounters();
        uint64_t events = 0;
        for (const auto& counter : counters) {
            events += counter.in;
        }
        return std::string(publisher->isCapturing() ? "; capturing" : "; not capturing") +
               ", events read: " + std::to_string(events) +
               ", of the counted type: " + std::to_string(counters[c.counted].in);
    };
    // The library leaves out the events of its own process's main thread: call from another one.
    // Makes the call `times` times, then flock as a marker, and waits until the marker is read.
    const auto callTimes = [&](int times) {
        pid_t tid = 0;
        std::thread caller([times, &tid, &c] {
            for (int i = 0; i < times; ++i) {
                c.call();
            }
            tid = ::gettid();
            EXPECT_NE(::flock(-1, LOCK_SH), 0);
        });
        caller.join();
        const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
        while (!marker->seen(tid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        return marker->seen(tid);
    };
    const auto callUntilSeen = [&](uint64_t after) {
        const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
        while (countedEvents() <= after && std::chrono::steady_clock::now() < deadline) {
            std::thread(c.call).join();
            std::this_thread::sleep_for(2ms);
        }
        return countedEvents() > after;
    };

    // The probe loads in the publisher's own thread after the start; a loaded machine takes its
    // time over the few hundred programs it verifies, which no event deadline should include.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return publisher->isCapturing(); },
                                       TestSupport::kCaptureOpenWait))
        << "the capture did not open" << state();
    ASSERT_TRUE(callUntilSeen(0)) << "no event of the call from the capture" << state();

    setTier("low");
    ASSERT_TRUE(callTimes(0)) << "what was already in the buffers arrives" << state();
    const uint64_t beforeCalls = countedEvents();
    ASSERT_TRUE(callTimes(2000)) << "the marker after the calls was not read" << state();
    if (c.keptAtLowTier) {
        EXPECT_GT(countedEvents(), beforeCalls)
            << "the call was switched off though a type still wanted needs it" << state();
    } else {
        EXPECT_EQ(countedEvents(), beforeCalls) << "the call is still captured at the low tier";
    }

    setTier("high");
    EXPECT_TRUE(callUntilSeen(countedEvents())) << "the call did not come back" << state();
    EXPECT_TRUE(publisher->stop());
}

// The running capture (modern BPF probe) asks the kernel only for the system calls its observers
// want and those that keep the process and file tables: mkdirat, which none of them needs, never
// arrives, from this process or any other.
TEST_F(CaptureTierConfig, TheCaptureOpensWithOnlyTheSystemCallsItNeeds) {
    std::set<uint32_t> state;
    falco::syscallsForEvents({}, false, true, state);
    ASSERT_EQ(state.count(PPM_SC_MKDIRAT), 0u);
    auto marker = std::make_shared<MarkerObserver>();
    std::unique_ptr<SinspEventPublisher> publisher;
    makeLivePublisher(marker, publisher);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return publisher->isCapturing(); },
                                       TestSupport::kCaptureOpenWait))
        << "the capture did not open";
    // The library leaves out the events of its own process's main thread: call from another one,
    // mkdirat many times (each fails: no such parent), then flock, whose exit, read, shows that
    // all before it was read.
    pid_t tid = 0;
    std::thread([&tid] {
        for (int i = 0; i < 2000; ++i) {
            EXPECT_NE(::mkdirat(AT_FDCWD, "/nonexistent-ombrel-test/x", 0700), 0);
        }
        tid = ::gettid();
        EXPECT_NE(::flock(-1, LOCK_SH), 0);
    }).join();
    const bool markerRead = TestSupport::waitUntil([&] { return marker->seen(tid); }, 120s);
    const auto counters = publisher->typeCounters();
    EXPECT_TRUE(publisher->stop());
    ASSERT_TRUE(markerRead) << "the flock after the calls was not read";
    EXPECT_EQ(counters[PPME_SYSCALL_MKDIRAT_E].in + counters[PPME_SYSCALL_MKDIRAT_X].in, 0u);
}

// The running capture (modern BPF probe) hands the execution history every prctl's return, though
// no observer asks for the system call by name: a PR_SET_MM that did not fail counts as an attempt
// to execute, for the thread that made it; a refused one, or another option, does not.
TEST_F(CaptureTierConfig, TheRunningCaptureCountsEachPrctlThatSetTheMemoryMap) {
    auto history = std::make_shared<falco::CaptureExecHistory>();
    std::unique_ptr<SinspEventPublisher> publisher;
    makeLivePublisher(history, publisher, history.get());
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return publisher->isCapturing(); },
                                       TestSupport::kCaptureOpenWait))
        << "the capture did not open";

    // The library leaves out the events of its own process's main thread: each call is made from
    // another one. The thread whose calls must not count stays until the end, so that its id is
    // not given to another.
    std::promise<pid_t> quietTid;
    std::promise<void> quietMayEnd;
    std::thread quiet([&] {
        EXPECT_EQ(::prctl(PR_SET_NAME, "ombrel-quiet", 0, 0, 0), 0);
        EXPECT_NE(::prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, -1, 0, 0), 0);
        quietTid.set_value(::gettid());
        quietMayEnd.get_future().wait();
    });
    const pid_t quietId = quietTid.get_future().get();
    const uint64_t quietDone = history->now();

    // Only the size of the map asked for: harmless, needs no privilege, and still a PR_SET_MM.
    pid_t counted = 0;
    const bool seen = TestSupport::waitUntil(
        [&] {
            std::thread([&] {
                unsigned size = 0;
                EXPECT_EQ(::prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, &size, 0, 0), 0);
                counted = ::gettid();
            }).join();
            return TestSupport::waitUntil([&] { return history->executedSince(counted, 0); },
                                          2s);
        },
        120s);
    // Read past the quiet thread's calls, whichever buffer they were in.
    const bool readPast = seen && TestSupport::waitUntil(
                                      [&] {
                                          std::thread([] {
                                              char buffer[4096];
                                              EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
                                          }).join();
                                          return history->waitForRead(quietDone, 20ms);
                                      },
                                      60s);
    quietMayEnd.set_value();
    quiet.join();
    EXPECT_TRUE(publisher->stop());
    ASSERT_TRUE(seen) << "no PR_SET_MM reached the history";
    ASSERT_TRUE(readPast);
    EXPECT_FALSE(history->executedSince(quietId, 0));
}

// The running capture (modern BPF probe), its reader held while one CPU makes far more events than
// its buffer keeps: the drops the kernel counted reach the drop counter once the reader goes on.
TEST_F(CaptureTierConfig, DropsOfTheRunningCaptureBecomeTheDropCounter) {
    TestSupport::HeldRelease release;
    auto holding = std::make_shared<HoldingObserver>(release);
    std::unique_ptr<SinspEventPublisher> publisher;
    makeLivePublisher(holding, publisher);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    TestSupport::ReleaseOnExit releaseOnExit(release);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return publisher->isCapturing(); },
                                       TestSupport::kCaptureOpenWait))
        << "the capture did not open";

    // The library leaves out the events of its own process's main thread: call from another one.
    const auto onOneCpu = [](auto work) {
        std::thread([work] {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(static_cast<int>(sched_getcpu() < 0 ? 0 : sched_getcpu()), &cpus);
            EXPECT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
            work();
        }).join();
    };
    const auto holdTheReader = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 45s;
        while (!release.waitUntilHeld(20ms) && std::chrono::steady_clock::now() < deadline) {
            std::thread([&] {
                holding->holder.store(::gettid());
                EXPECT_NE(::flock(-1, LOCK_SH), 0);
            }).join();
        }
        return release.waitUntilHeld(0ms);
    };
    ASSERT_TRUE(holdTheReader()) << "the capture never read the holding call";
    // Each getcwd makes two events; 8 MiB per CPU keeps far fewer than two million of them.
    onOneCpu([] {
        char buffer[4096];
        for (int i = 0; i < 1000000; ++i) {
            EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        }
    });
    release.release();

    // The drops are read with every hundred thousandth event: more calls bring the reader there.
    const bool counted = TestSupport::waitUntil(
        [&] {
            onOneCpu([] {
                char buffer[4096];
                for (int i = 0; i < 10000; ++i) {
                    EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
                }
            });
            return diagnostics_.value(DiagnosticsCounter::EVENTS_DROPPED) > 0;
        },
        45s);
    EXPECT_TRUE(counted) << "no drop was counted; events read: "
                         << diagnostics_.value(DiagnosticsCounter::EVENTS_RECEIVED);
    EXPECT_TRUE(publisher->stop());
}

}  // namespace
