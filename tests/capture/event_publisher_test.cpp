// The event publisher's loop and dispatch on events parsed by the real capture library (its test
// input engine), the driver open step's retries, and the capture module's lifecycle around it.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libscap/scap.h>
#include <libsinsp/logger.h>
#include <libsinsp/sinsp.h>
// After sinsp.h, which defines what it needs.
#include <libsinsp/dumper.h>
#include <libsinsp/sinsp_exception.h>
#include <libsinsp/user.h>

#include "capture/driver/linux_driver_controls.h"
#include "capture/falco_module.h"
#include "capture/publisher/capture_driver_open.h"
#include "capture/publisher/event_publisher_interface.h"
#include "capture/publisher/own_process_event.h"
#include "capture/publisher/param_roles.h"
#include "capture/publisher/read_progress.h"
#include "capture/publisher/sinsp_event_publisher.h"
#include "core/config/config_observer_manager_impl.h"
#include "core/logging/logger.h"
#include "core/paths/agent_paths.h"
#include "pipeline/hashing/mount_table.h"
#include "shared/kernel_mounts.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/log_tap.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"
#include "tests/support/watchdog.h"

namespace {

using falco::EventTypeCounters;
using falco::PublisherSetup;
using falco::SinspEventPublisher;
using TestSupport::RecordingObserver;
using TestSupport::SyntheticCapture;
using namespace std::chrono_literals;

constexpr int64_t kTid = 4242;

// What a publisher here is built with instead of the process-wide services.
struct Services {
    TestSupport::CountingDiagnostics diagnostics;
    Agent::ConfigObserverManagerImpl configObservers;
};

std::unique_ptr<SinspEventPublisher> publisherOn(
    Services& services, SyntheticCapture& capture,
    std::vector<std::shared_ptr<falco::EventObserver>> observers,
    falco::ReadProgress* progress = nullptr) {
    PublisherSetup setup(services.diagnostics, services.configObservers);
    setup.observers = std::move(observers);
    setup.readProgress = progress;
    setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
    return SinspEventPublisher::create(std::move(setup));
}

uint64_t eventsIn(const SinspEventPublisher& publisher) {
    const auto counters = publisher.typeCounters();
    return std::accumulate(counters.begin(), counters.end(), uint64_t{0},
                           [](uint64_t sum, const EventTypeCounters& c) { return sum + c.in; });
}

bool waitForEvents(const SinspEventPublisher& publisher, uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (eventsIn(publisher) < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return eventsIn(publisher) == count;
}

void addGetcwdExit(SyntheticCapture& capture, uint64_t ts) {
    capture.add(ts, kTid, PPME_SYSCALL_GETCWD_X, 2, int64_t{0}, "/srv");
}

std::set<uint16_t> always(std::set<uint16_t> types, uint8_t /*tier*/) { return types; }

TEST(EventPublisher, DispatchReachesEveryRegisteredObserverAndCountsPerType) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    capture.add(2000, kTid, PPME_SYSCALL_GETCWD_E, 0);
    capture.add(3000, kTid, PPME_SYSCALL_FLOCK_X, 1, int64_t{0});
    addGetcwdExit(capture, 4000);
    capture.add(5000, kTid, PPME_SYSCALL_GETUID_X, 1, uint32_t{0});

    // Both want the getcwd exit and both use it; only the first wants the entry, and does not use
    // it. Both want the getuid exit, and only the first uses it.
    auto first = std::make_shared<RecordingObserver>(
        [](uint8_t tier) {
            return always({PPME_SYSCALL_GETCWD_E, PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_GETUID_X},
                          tier);
        },
        std::set<uint16_t>{PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_GETUID_X});
    auto second = std::make_shared<RecordingObserver>(
        [](uint8_t tier) {
            return always({PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_GETUID_X}, tier);
        },
        std::set<uint16_t>{PPME_SYSCALL_GETCWD_X});
    Services services;
    auto publisher = publisherOn(services, capture, {first, second});
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(waitForEvents(*publisher, 5));
    ASSERT_TRUE(publisher->stop());
    EXPECT_EQ(services.diagnostics.value(DiagnosticsCounter::EVENTS_RECEIVED), 5u);

    EXPECT_EQ(first->handled(),
              (std::vector<uint16_t>{PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_GETCWD_E,
                                     PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_GETUID_X}));
    EXPECT_EQ(second->handled(),
              (std::vector<uint16_t>{PPME_SYSCALL_GETCWD_X, PPME_SYSCALL_GETCWD_X,
                                     PPME_SYSCALL_GETUID_X}));

    struct Expected {
        uint16_t type;
        uint64_t in, dispatched, used;
    };
    const auto counters = publisher->typeCounters();
    ASSERT_EQ(counters.size(), static_cast<size_t>(PPM_EVENT_MAX));
    for (const Expected& e :
         {Expected{PPME_SYSCALL_GETCWD_X, 2, 2, 2}, Expected{PPME_SYSCALL_GETCWD_E, 1, 1, 0},
          Expected{PPME_SYSCALL_FLOCK_X, 1, 0, 0}, Expected{PPME_SYSCALL_GETUID_X, 1, 1, 1}}) {
        SCOPED_TRACE(e.type);
        EXPECT_EQ(counters[e.type].in, e.in);
        EXPECT_EQ(counters[e.type].dispatched, e.dispatched);
        EXPECT_EQ(counters[e.type].used, e.used);
    }
}

// The agent reads users by number: the capture must not look names up in the host's user database
// (files, NSS) on its loop, at every clone and exec of a user it cannot find.
TEST(EventPublisher, TheCaptureLooksNoUserNamesUp) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    Services services;
    PublisherSetup setup(services.diagnostics, services.configObservers);
    std::optional<bool> importsUsers;
    setup.openCapture = [&](sinsp& inspector) {
        importsUsers = inspector.m_usergroup_manager->m_import_users;
        capture.open(inspector);
    };
    auto publisher = SinspEventPublisher::create(std::move(setup));
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(waitForEvents(*publisher, 1));
    ASSERT_TRUE(publisher->stop());
    ASSERT_TRUE(importsUsers.has_value()) << "the capture was not opened";
    EXPECT_FALSE(*importsUsers);
}

// The processes already running are known only from the start-up scan: it runs once at each start,
// and before the capture opens, so that no event of the capture is handed on ahead of the records
// of the processes it names.
TEST(EventPublisher, EachStartPostsTheProcessTableOnceBeforeTheCaptureOpens) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    Services services;
    PublisherSetup setup(services.diagnostics, services.configObservers);
    std::atomic<int> scans{0};
    std::vector<int> scansAtOpen;  // written on the loop thread, read after its join in stop()
    setup.scanProcesses = [&scans] { ++scans; };
    setup.openCapture = [&](sinsp& inspector) {
        scansAtOpen.push_back(scans.load());
        capture.open(inspector);
    };
    auto publisher = SinspEventPublisher::create(std::move(setup));
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(scans.load(), 0) << "made, not started";
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(publisher->start());
        EXPECT_EQ(scans.load(), start) << "the scan is done by the time start() returns";
        ASSERT_TRUE(waitForEvents(*publisher, static_cast<uint64_t>(start)));
        ASSERT_TRUE(publisher->stop());
    }
    EXPECT_EQ(scansAtOpen, (std::vector<int>{1, 2}));
}

TEST(EventPublisher, IsNotMadeWithoutAWayToOpenTheCapture) {
    // The log is caught in a child process: what is to be checked comes back as text.
    const auto run = TestSupport::logLinesAndResultOf([]() -> std::string {
        Services services;
        PublisherSetup setup(services.diagnostics, services.configObservers);
        std::string result =
            SinspEventPublisher::create(std::move(setup)) == nullptr ? "not made" : "made";
        // The capture module's form: parts that cannot be gathered, or that make no publisher,
        // leave the slot as it was.
        std::unique_ptr<falco::IEventPublisherInterface> slot;
        const bool madeOfNoWay = SinspEventPublisher::create(slot, [&services] {
            return PublisherSetup(services.diagnostics, services.configObservers);
        });
        const bool madeOfNoParts = SinspEventPublisher::create(
            slot, []() -> PublisherSetup { throw std::runtime_error("no parts to be had"); });
        // Memory that runs out, while the parts are gathered or while the publisher is made.
        const bool madeWithoutMemory =
            SinspEventPublisher::create(slot, []() -> PublisherSetup { throw std::bad_alloc(); });
        const bool madeWithoutMemoryForTheCapture = SinspEventPublisher::create(slot, [&services] {
            PublisherSetup parts(services.diagnostics, services.configObservers);
            parts.openCapture = [](sinsp&) {};
            parts.makeInspector = []() -> std::unique_ptr<sinsp> { throw std::bad_alloc(); };
            return parts;
        });
        for (const bool made :
             {madeOfNoWay, madeOfNoParts, madeWithoutMemory, madeWithoutMemoryForTheCapture}) {
            result += made ? "; made" : "; not made";
        }
        return result + (slot ? "; slot filled" : "");
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "not made; not made; not made; not made; not made");
    // Running out of memory is left unlogged: a line would need memory too.
    EXPECT_EQ(TestSupport::countOccurrences(run->log, ":667 "), 3u) << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', "04 32fa8:667 no way to open the capture"))
        << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', "04 32fa8:667 no parts to be had"))
        << run->log;
}

// The capture module's form with parts that make a publisher: the slot is filled and the answer
// says so, since the module takes a false answer as a publisher that could not be made.
TEST(EventPublisher, IsMadeIntoTheSlotAndRunsTheModuleFromThere) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    Services services;
    const auto parts = [&] {
        PublisherSetup setup(services.diagnostics, services.configObservers);
        setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
        return setup;
    };
    std::unique_ptr<falco::IEventPublisherInterface> slot;
    EXPECT_TRUE(SinspEventPublisher::create(slot, parts));
    EXPECT_NE(slot, nullptr);
    slot.reset();

    falco::FalcoModule module([&](std::unique_ptr<falco::IEventPublisherInterface>& into) {
        return SinspEventPublisher::create(into, parts);
    });
    EXPECT_TRUE(module.start());
    EXPECT_TRUE(module.stop());
}

// An observer whose table runs past the event types the capture knows: the extra entries are
// ignored, the known ones are served, and the capture is opened for the known types it wants (the
// first type included) and no others. Any kind number but 0 means wanted. A table that ends early
// wants nothing past its end, whatever lies in memory behind it.
TEST(EventPublisher, AKindTableLongerOrShorterThanTheEventTypesServesOnlyTheTypesItHolds) {
    // How long the table is made: 100 entries of 1 past the known types, or cut behind the getcwd
    // exit with a 1 left in the memory just past its end.
    enum class Length { Overlong, Short };
    class OddTable : public RecordingObserver {
    public:
        OddTable(Wanted wanted, Length length)
            : RecordingObserver(std::move(wanted)), length_(length) {}
        std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override {
            std::vector<uint32_t> kinds = RecordingObserver::getEventKinds(tier, useCache);
            for (uint32_t& kind : kinds) {
                kind *= 7;
            }
            if (length_ == Length::Overlong) {
                kinds.resize(kinds.size() + 100, 1);
            } else {
                kinds[PPME_SYSCALL_GETCWD_X + 1] = 1;
                kinds.resize(PPME_SYSCALL_GETCWD_X + 1);
            }
            return kinds;
        }

    private:
        const Length length_;
    };
    for (const Length length : {Length::Overlong, Length::Short}) {
        SCOPED_TRACE(length == Length::Overlong ? "overlong" : "short");
        const TestSupport::TempDir dir;
        const std::filesystem::path device = dir.path() / "vlct-falco0";
        TestSupport::writeWholeFile(device, "");
        SyntheticCapture capture;
        addGetcwdExit(capture, 1000);
        const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
            auto observer = std::make_shared<OddTable>(
                [](uint8_t tier) {
                    return always({PPME_GENERIC_E, PPME_SYSCALL_GETCWD_X}, tier);
                },
                length);
            Services services;
            PublisherSetup setup(services.diagnostics, services.configObservers);
            setup.observers = {observer};
            setup.driverControls = LinuxDriverControls::create(DriverControlsEnvironment());
            setup.kernelModuleDevice = device.string();
            setup.openKernelModule = [&](sinsp& inspector, unsigned long,
                                         const std::set<uint32_t>&) { capture.open(inspector); };
            auto publisher = SinspEventPublisher::create(std::move(setup));
            if (!publisher || !publisher->start()) {
                return "publisher did not start";
            }
            const bool flowed = waitForEvents(*publisher, 1);
            (void)publisher->stop();  // always true
            return std::to_string(observer->handled().size()) + " handled" +
                   (flowed ? "" : " (events did not flow)");
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, "1 handled") << run->log;
        const std::string known = std::to_string(falco::kEventTypeCount);
        EXPECT_EQ(TestSupport::hasLogLine(
                      run->log, 'D',
                      "04 32fa8:256 " + std::to_string(falco::kEventTypeCount + 100) + " " + known),
                  length == Length::Overlong)
            << run->log;
        // The open step names each type the capture is opened for.
        std::string opened;
        const std::regex typeLine(" D .* 04 32fa8:383 (.*)\n");
        for (std::sregex_iterator it(run->log.begin(), run->log.end(), typeLine), end; it != end;
             ++it) {
            opened += (*it)[1].str() + "; ";
        }
        const ppm_event_info* info = scap_get_event_info_table();
        EXPECT_EQ(opened, std::string("0: ") + info[PPME_GENERIC_E].name + "; " +
                              std::to_string(PPME_SYSCALL_GETCWD_X) + ": " +
                              info[PPME_SYSCALL_GETCWD_X].name + "; ")
            << run->log;
    }
}

// The observers registered and not yet removed.
class ObserverRegistry : public Agent::ConfigObserverManager {
public:
    void add(const std::shared_ptr<Agent::ConfigObserver>& observer) noexcept override {
        std::lock_guard<std::mutex> guard(lock_);
        observers_.insert(observer);
    }
    void remove(const std::shared_ptr<Agent::ConfigObserver>& observer) noexcept override {
        std::lock_guard<std::mutex> guard(lock_);
        observers_.erase(observer);
    }
    void notifyAll() noexcept override {}
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return observers_.size();
    }
    // The list as a notification that began now would call it.
    std::vector<std::shared_ptr<Agent::ConfigObserver>> copy() {
        std::lock_guard<std::mutex> guard(lock_);
        return {observers_.begin(), observers_.end()};
    }

private:
    std::mutex lock_;  // guards observers_
    std::set<std::shared_ptr<Agent::ConfigObserver>> observers_;
};

// A capture module made again and again (each start makes a publisher) leaves no observer of the
// configuration behind.
TEST(EventPublisher, APublisherGoneLeavesNoConfigurationObserverBehind) {
    TestSupport::CountingDiagnostics diagnostics;
    ObserverRegistry registry;
    SyntheticCapture capture;
    for (int round = 0; round < 2; ++round) {
        PublisherSetup setup(diagnostics, registry);
        setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
        auto publisher = SinspEventPublisher::create(std::move(setup));
        ASSERT_NE(publisher, nullptr);
        EXPECT_EQ(registry.size(), 1u) << "the tier reaches the publisher through its observer";
        publisher.reset();
        EXPECT_EQ(registry.size(), 0u);
    }
}

// An observer that counts how often the publisher asks for its kinds, which it does at every tier
// change.
class KindsAskedCounter : public falco::EventObserver {
public:
    std::vector<uint32_t> getEventKinds(uint8_t /*tier*/, bool /*useCache*/) override {
        ++asked;
        return std::vector<uint32_t>(falco::kEventTypeCount, 0);
    }
    bool handleEvent(sinsp_evt* /*event*/) override { return false; }
    std::atomic<int> asked{0};
};

// A registry may call a copy of its list, taken before a publisher removed itself: the call that
// reaches the configuration observer of a publisher already gone does nothing.
TEST(EventPublisher, AConfigurationChangeThatArrivesAfterThePublisherIsGoneDoesNothing) {
    TestSupport::CountingDiagnostics diagnostics;
    ObserverRegistry registry;
    SyntheticCapture capture;
    auto kinds = std::make_shared<KindsAskedCounter>();
    PublisherSetup setup(diagnostics, registry);
    setup.observers = {kinds};
    setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
    auto publisher = SinspEventPublisher::create(std::move(setup));
    ASSERT_NE(publisher, nullptr);
    const auto underWay = registry.copy();
    ASSERT_EQ(underWay.size(), 1u);
    const int asked = kinds->asked.load();
    underWay.front()->onConfigChanged();
    ASSERT_GT(kinds->asked.load(), asked) << "a change reaches a live publisher";

    const int askedAlive = kinds->asked.load();
    publisher.reset();
    underWay.front()->onConfigChanged();
    EXPECT_EQ(kinds->asked.load(), askedAlive);
}

TEST(EventPublisher, ThrowingObserverNeitherEndsTheLoopNorStarvesTheOthers) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    for (uint64_t ts = 1; ts <= 3; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    const auto wantsExit = [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); };
    auto failing = std::make_shared<RecordingObserver>(wantsExit, std::set<uint16_t>{},
                                                       std::set<uint16_t>{PPME_SYSCALL_GETCWD_X});
    auto healthy =
        std::make_shared<RecordingObserver>(wantsExit, std::set<uint16_t>{PPME_SYSCALL_GETCWD_X});
    Services services;
    auto publisher = publisherOn(services, capture, {failing, healthy});
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(waitForEvents(*publisher, 3));
    ASSERT_TRUE(publisher->stop());

    EXPECT_EQ(failing->handled().size(), 3u);
    EXPECT_EQ(healthy->handled().size(), 3u);
    EXPECT_EQ(publisher->typeCounters()[PPME_SYSCALL_GETCWD_X].used, 3u);
}

// Notes its name in a log shared with other observers each time it is handed an event.
class NamedObserver : public RecordingObserver {
public:
    NamedObserver(char name, std::vector<char>& calls, std::mutex& callsLock, Wanted wanted)
        : RecordingObserver(std::move(wanted)), name_(name), calls_(calls), callsLock_(callsLock) {}

    bool handleEvent(sinsp_evt* event) override {
        {
            std::lock_guard<std::mutex> guard(callsLock_);
            calls_.push_back(name_);
        }
        return RecordingObserver::handleEvent(event);
    }

private:
    const char name_;
    std::vector<char>& calls_;
    std::mutex& callsLock_;  // guards calls_
};

// Observers that want the same event are handed it in the order they were made, whatever other
// types each one wants.
TEST(EventPublisher, ObserversOfOneEventAreCalledInTheOrderTheyWereMade) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    capture.add(2000, kTid, PPME_SYSCALL_FLOCK_X, 1, int64_t{0});
    addGetcwdExit(capture, 3000);
    std::vector<char> calls;
    std::mutex callsLock;
    const auto wants = [](std::set<uint16_t> types) {
        return [types](uint8_t tier) { return always(types, tier); };
    };
    auto a = std::make_shared<NamedObserver>('a', calls, callsLock, wants({PPME_SYSCALL_GETCWD_X}));
    auto b = std::make_shared<NamedObserver>('b', calls, callsLock,
                                             wants({PPME_SYSCALL_FLOCK_X, PPME_SYSCALL_GETCWD_X}));
    auto c = std::make_shared<NamedObserver>('c', calls, callsLock, wants({PPME_SYSCALL_GETCWD_X}));
    Services services;
    auto publisher = publisherOn(services, capture, {a, b, c});
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(waitForEvents(*publisher, 3));
    ASSERT_TRUE(publisher->stop());
    EXPECT_EQ(std::string(calls.begin(), calls.end()), "abcbabc");
}

// The furthest time the event loop said it had read through.
class LatestProgress : public falco::ReadProgress {
public:
    uint64_t now() const override { return 0; }
    void eventsLost(uint64_t, uint64_t) override {}
    void dropsCountedThrough(uint64_t) override {}
    void readThrough(uint64_t time) override { latest = std::max(latest.load(), time); }
    std::atomic<uint64_t> latest{0};
};

TEST(EventPublisher, AStopHandsOnEveryEventAlreadyCapturedBeforeClosing) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    constexpr uint64_t kEvents = 20000;
    for (uint64_t ts = 1; ts <= kEvents; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    auto observer = std::make_shared<RecordingObserver>(
        [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); },
        std::set<uint16_t>{PPME_SYSCALL_GETCWD_X});
    Services services;
    LatestProgress progress;
    auto publisher = publisherOn(services, capture, {observer}, &progress);
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    // Stopped while most of the input is still unread: what was captured is not lost, and those
    // waiting on how far the capture was read learn that it was read through.
    ASSERT_TRUE(publisher->stop());
    EXPECT_EQ(services.diagnostics.value(DiagnosticsCounter::EVENTS_RECEIVED), kEvents);
    EXPECT_EQ(observer->handled().size(), kEvents);
    EXPECT_EQ(progress.latest.load(), kEvents * 1000);
    EXPECT_FALSE(publisher->isCapturing()) << "the capture was closed";
}

// Every time the event loop said it had read through, in order; no time of its own is told (a
// clock at 0 tells nothing after an empty read).
class RecordingProgress : public falco::ReadProgress {
public:
    uint64_t now() const override { return 0; }
    void eventsLost(uint64_t, uint64_t) override {}
    void dropsCountedThrough(uint64_t) override {}
    void readThrough(uint64_t time) override {
        std::lock_guard<std::mutex> guard(lock_);
        told_.push_back(time);
    }
    std::vector<uint64_t> told() const {
        std::lock_guard<std::mutex> guard(lock_);
        return told_;
    }

private:
    mutable std::mutex lock_;  // guards told_
    std::vector<uint64_t> told_;
};

// Two system calls and a process exit, stamped 1000, 2000 and 3000 by the kernel, with two
// process-information events among them that the capture library makes up itself, stamped 9000 and
// 9500, later than kernel events still unread; the types of them all, or none when one could not
// be added.
std::set<uint16_t> addKernelAndLibraryEvents(SyntheticCapture& capture) {
    addGetcwdExit(capture, 1000);
    if (!capture.add(9000, kTid, PPME_PROCINFO_E, 2, uint64_t{5}, uint64_t{7})) {
        return {};
    }
    addGetcwdExit(capture, 2000);
    if (!capture.add(3000, kTid, PPME_PROCEXIT_1_E, 5, int64_t{0}, int64_t{0}, uint8_t{0},
                     uint8_t{0}, int64_t{0}) ||
        !capture.add(9500, kTid, PPME_PROCINFO_E, 2, uint64_t{6}, uint64_t{8})) {
        return {};
    }
    return {PPME_SYSCALL_GETCWD_X, PPME_PROCINFO_E, PPME_PROCEXIT_1_E};
}

// Only the kernel stamps an event as it writes it to the buffers (system calls and tracepoints,
// here a process exit). An event the capture library makes up itself, such as its
// process-information event, carries a time of its own that may lie beyond kernel events still
// unread: it is handed on, but it tells nothing about how far the buffers were read.
TEST(EventPublisher, OnlyTheKernelsOwnEventsTellHowFarTheCaptureWasRead) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    const std::set<uint16_t> types = addKernelAndLibraryEvents(capture);
    ASSERT_FALSE(types.empty());
    auto observer = std::make_shared<RecordingObserver>(
        [types](uint8_t tier) { return always(types, tier); }, types);
    Services services;
    RecordingProgress progress;
    auto publisher = publisherOn(services, capture, {observer}, &progress);
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    const bool read = waitForEvents(*publisher, 5);
    ASSERT_TRUE(publisher->stop());
    ASSERT_TRUE(read);
    EXPECT_EQ(observer->handled(),
              (std::vector<uint16_t>{PPME_SYSCALL_GETCWD_X, PPME_PROCINFO_E, PPME_SYSCALL_GETCWD_X,
                                     PPME_PROCEXIT_1_E, PPME_PROCINFO_E}))
        << "every event is handed on";
    EXPECT_EQ(progress.told(), (std::vector<uint64_t>{1000, 2000, 3000}));
}

// The events' clock of a read-progress listener, moved on by one at each reading, and what the
// loop told it.
class CountingProgress : public falco::ReadProgress {
public:
    static constexpr uint64_t kFirstReading = 1'000'000'000;  // later than every event's stamp

    struct Told {
        uint64_t time;
        int readsBefore;  // how many reads the loop had made when it told
    };

    explicit CountingProgress(const std::atomic<int>& reads) : reads_(reads) {}

    uint64_t now() const override { return ++clock_; }
    void eventsLost(uint64_t, uint64_t) override {}
    void dropsCountedThrough(uint64_t) override {}
    void readThrough(uint64_t time) override {
        told_.push_back({time, reads_.load()});
        if (time >= kFirstReading) {
            ++clockTimesTold_;
        }
    }

    uint64_t lastReading() const { return clock_.load(); }
    int clockTimesTold() const { return clockTimesTold_.load(); }
    // Read once the loop has been joined.
    const std::vector<Told>& told() const { return told_; }

private:
    const std::atomic<int>& reads_;
    mutable std::atomic<uint64_t> clock_{kFirstReading - 1};
    std::atomic<int> clockTimesTold_{0};
    std::vector<Told> told_;  // loop thread only
};

// An inspector of the capture library whose reads fail where the test says, and which notes when
// each read began and what it gave. The other reads are the library's own; those that find
// nothing wait a millisecond, as a live engine waits for its buffers, instead of spinning.
class ScriptedReads : public sinsp {
public:
    // Filtered is no failure: the library's answer that it left an event out.
    enum class Failure { Result, Exception, Other, Filtered };
    static constexpr int32_t kScriptedFailure = 1000;  // in `results`

    // What the test and the inspector share (the publisher owns the inspector). The vectors are
    // written by the loop thread and read once it has been joined.
    struct Script {
        std::map<int, Failure> failing;  // by the read's number, from 1
        const CountingProgress* progress = nullptr;
        std::atomic<int> reads{0};
        std::vector<std::chrono::steady_clock::time_point> began;
        std::vector<int32_t> results;
        std::vector<uint64_t> readingBefore;  // the progress clock's last reading as it began
    };

    explicit ScriptedReads(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    int32_t next(sinsp_evt** event) override {
        Script& s = *script_;
        s.began.push_back(std::chrono::steady_clock::now());
        s.readingBefore.push_back(s.progress != nullptr ? s.progress->lastReading() : 0);
        const auto failure = s.failing.find(static_cast<int>(s.began.size()));
        const int32_t result = failure == s.failing.end() ? sinsp::next(event) : kScriptedFailure;
        s.results.push_back(result);
        ++s.reads;
        if (result == SCAP_TIMEOUT) {
            std::this_thread::sleep_for(1ms);
        }
        if (failure == s.failing.end()) {
            return result;
        }
        switch (failure->second) {
            case Failure::Exception: throw sinsp_exception("scripted\nfailure");
            case Failure::Other: throw 42;
            case Failure::Filtered: return SCAP_FILTERED_EVENT;
            case Failure::Result: break;
        }
        return SCAP_FAILURE;
    }

private:
    std::shared_ptr<Script> script_;
};

// A publisher on `capture` whose inspector reads as `script` says, with pauses of `pauseSecond`.
std::unique_ptr<SinspEventPublisher> scriptedPublisherOn(
    Services& services, SyntheticCapture& capture,
    const std::shared_ptr<ScriptedReads::Script>& script,
    std::vector<std::shared_ptr<falco::EventObserver>> observers,
    std::chrono::milliseconds pauseSecond, falco::ReadProgress* progress = nullptr) {
    PublisherSetup setup(services.diagnostics, services.configObservers);
    setup.observers = std::move(observers);
    setup.readProgress = progress;
    setup.pauseSecond = pauseSecond;
    setup.makeInspector = [script] { return std::make_unique<ScriptedReads>(script); };
    setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
    return SinspEventPublisher::create(std::move(setup));
}

std::shared_ptr<RecordingObserver> getcwdObserver() {
    return std::make_shared<RecordingObserver>(
        [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); });
}

// An inspector of the capture library whose every read gives the same result, as a live engine's
// buffers do when they stay empty or never run dry; it notes the progress clock's last reading as
// each read began (the loop reads the clock before a read that follows an empty one, the reading
// after a stop does not). The capture is open on a test input so that a close has an engine.
class SameReads : public sinsp {
public:
    struct Script {
        int32_t result = SCAP_TIMEOUT;
        const CountingProgress* progress = nullptr;
        std::atomic<int> reads{0};
        std::vector<uint64_t> readingBefore;  // written by the loop, read once it has been joined
    };

    explicit SameReads(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    int32_t next(sinsp_evt** /*event*/) override {
        Script& s = *script_;
        s.readingBefore.push_back(s.progress != nullptr ? s.progress->lastReading() : 0);
        ++s.reads;
        std::this_thread::sleep_for(1ms);
        return s.result;
    }

private:
    std::shared_ptr<Script> script_;
};

std::unique_ptr<SinspEventPublisher> sameReadsPublisherOn(
    Services& services, SyntheticCapture& capture, const std::shared_ptr<SameReads::Script>& script,
    falco::ReadProgress* progress) {
    PublisherSetup setup(services.diagnostics, services.configObservers);
    setup.observers = {getcwdObserver()};
    setup.readProgress = progress;
    setup.makeInspector = [script] { return std::make_unique<SameReads>(script); };
    setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
    return SinspEventPublisher::create(std::move(setup));
}

// A publisher started again after a stop reads on until its next stop, as it did the first time,
// instead of only reading out what is left as a stop does.
TEST(EventPublisher, AStartAfterAStopReadsOnUntilTheNextStop) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    Services services;
    auto script = std::make_shared<SameReads::Script>();
    auto publisher = sameReadsPublisherOn(services, capture, script, nullptr);
    ASSERT_NE(publisher, nullptr);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        const int before = script->reads.load();
        ASSERT_TRUE(publisher->start());
        EXPECT_TRUE(
            TestSupport::waitUntil([&] { return script->reads.load() >= before + 20; }, 10s))
            << script->reads.load() - before << " reads";
        ASSERT_TRUE(publisher->stop());
    }
}

// After a stop, empty buffers are read three times in a row before the capture is closed; buffers
// that never run dry are read for three seconds and no longer.
TEST(EventPublisher, AStopReadsOnUntilThreeEmptyReadsOrThreeSeconds) {
    const TestSupport::Watchdog watchdog;
    {
        SyntheticCapture capture;
        Services services;
        auto script = std::make_shared<SameReads::Script>();
        const std::atomic<int> unused{0};
        CountingProgress progress(unused);
        script->progress = &progress;
        auto publisher = sameReadsPublisherOn(services, capture, script, &progress);
        ASSERT_NE(publisher, nullptr);
        ASSERT_TRUE(publisher->start());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (script->reads < 5 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(publisher->stop());
        ASSERT_GE(script->readingBefore.size(), 5u);
        // The last read of the loop and the reads after it saw the same clock reading.
        const uint64_t last = script->readingBefore.back();
        const auto sameAtTheEnd =
            std::find_if(script->readingBefore.rbegin(), script->readingBefore.rend(),
                         [last](uint64_t r) { return r != last; }) -
            script->readingBefore.rbegin();
        EXPECT_EQ(sameAtTheEnd - 1, 3);
    }
    {
        SyntheticCapture capture;
        Services services;
        auto script = std::make_shared<SameReads::Script>();
        script->result = SCAP_FILTERED_EVENT;
        auto publisher = sameReadsPublisherOn(services, capture, script, nullptr);
        ASSERT_NE(publisher, nullptr);
        ASSERT_TRUE(publisher->start());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (script->reads < 5 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(publisher->stop());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
        EXPECT_GE(took, 2900);
        // Short of four seconds, the most a busy host can add to a stop of three.
        EXPECT_LT(took, 3950);
    }
}

// A failed read, whether the library reports it or throws, is logged and followed by a pause;
// then the loop reads on, however often reads fail, and the events read after the failures reach
// the observers. The failures are scripted around the library's own reads of a test input.
// An inspector of the capture library whose buffers give nothing twice before each event, as
// buffers that a busy kernel fills in bursts do.
class TwoEmptyReadsBeforeEachEvent : public sinsp {
public:
    int32_t next(sinsp_evt** event) override {
        if (reads_++ % 3 != 2) {
            return SCAP_TIMEOUT;
        }
        return sinsp::next(event);
    }

private:
    uint64_t reads_ = 0;
};

// Only empty reads in a row end the reading after a stop: an event between them starts the count
// again, so buffers that still fill in bursts are read to their end.
TEST(EventPublisher, AStopCountsOnlyEmptyReadsInARowTowardsItsEnd) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    constexpr uint64_t kEvents = 2000;
    for (uint64_t ts = 1; ts <= kEvents; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    auto observer = getcwdObserver();
    Services services;
    PublisherSetup setup(services.diagnostics, services.configObservers);
    setup.observers = {observer};
    setup.makeInspector = [] { return std::make_unique<TwoEmptyReadsBeforeEachEvent>(); };
    setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
    auto publisher = SinspEventPublisher::create(std::move(setup));
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    // Stopped while most of the input is still unread.
    ASSERT_TRUE(publisher->stop());
    EXPECT_EQ(services.diagnostics.value(DiagnosticsCounter::EVENTS_RECEIVED), kEvents);
    EXPECT_EQ(observer->handled().size(), kEvents);
}

// An inspector of the capture library whose buffers stay empty while the loop reads them and give
// the test input's events once the reading after a stop has begun: the loop reads the progress
// clock before every read that follows an empty one, the reading after a stop never does.
class EventsOnlyAfterTheStop : public sinsp {
public:
    explicit EventsOnlyAfterTheStop(const CountingProgress& progress) : progress_(progress) {}

    int32_t next(sinsp_evt** event) override {
        const uint64_t reading = progress_.lastReading();
        if (!stopped_ && reading != readingAtLastRead_) {
            readingAtLastRead_ = reading;
            ++emptyReads;
            std::this_thread::sleep_for(1ms);
            return SCAP_TIMEOUT;
        }
        stopped_ = true;
        return sinsp::next(event);
    }

    std::atomic<int> emptyReads{0};

private:
    const CountingProgress& progress_;
    uint64_t readingAtLastRead_ = 0;
    bool stopped_ = false;
};

// The events read after a stop tell how far the capture was read as those of the loop do: by the
// kernel's stamps only, never by the time of an event the capture library made up itself.
TEST(EventPublisher, TheReadingAfterAStopTellsOnlyTheKernelsOwnStamps) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    const std::set<uint16_t> types = addKernelAndLibraryEvents(capture);
    ASSERT_FALSE(types.empty());
    auto observer = std::make_shared<RecordingObserver>(
        [types](uint8_t tier) { return always(types, tier); }, types);
    const std::atomic<int> unused{0};
    CountingProgress progress(unused);
    EventsOnlyAfterTheStop* inspector = nullptr;
    Services services;
    PublisherSetup setup(services.diagnostics, services.configObservers);
    setup.observers = {observer};
    setup.readProgress = &progress;
    setup.makeInspector = [&progress, &inspector] {
        auto made = std::make_unique<EventsOnlyAfterTheStop>(progress);
        inspector = made.get();
        return made;
    };
    setup.openCapture = [&capture](sinsp& opened) { capture.open(opened); };
    auto publisher = SinspEventPublisher::create(std::move(setup));
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    EXPECT_TRUE(TestSupport::waitUntil([&] { return inspector->emptyReads.load() >= 3; }, 10s));
    ASSERT_TRUE(publisher->stop());
    EXPECT_EQ(observer->handled(),
              (std::vector<uint16_t>{PPME_SYSCALL_GETCWD_X, PPME_PROCINFO_E, PPME_SYSCALL_GETCWD_X,
                                     PPME_PROCEXIT_1_E, PPME_PROCINFO_E}))
        << "every event is handed on after the stop";
    std::vector<uint64_t> stamps;
    for (const CountingProgress::Told& t : progress.told()) {
        if (t.time < CountingProgress::kFirstReading) {
            stamps.push_back(t.time);
        }
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{1000, 2000, 3000}));
}

TEST(EventPublisher, AfterEveryFailedReadTheLoopPausesAndReadsOnWithoutLimit) {
    const TestSupport::Watchdog watchdog;
    constexpr int kEvents = 6;
    constexpr int kFailedResults = 100;
    SyntheticCapture capture;
    for (int event = 1; event <= kEvents; ++event) {
        addGetcwdExit(capture, static_cast<uint64_t>(event) * 1000);
    }
    const auto log = TestSupport::logLinesOf([&] {
        // Read 1 finds an event; 100 reads fail with a result, the next finds an event; 9 reads
        // throw the library's exception, the next finds an event; one throws something else, the
        // next finds an event; two throw the library's exception; the reads after them find the
        // rest.
        auto script = std::make_shared<ScriptedReads::Script>();
        int read = 2;
        for (int i = 0; i < kFailedResults; ++i) {
            script->failing[read++] = ScriptedReads::Failure::Result;
        }
        ++read;
        for (int i = 0; i < 9; ++i) {
            script->failing[read++] = ScriptedReads::Failure::Exception;
        }
        ++read;
        script->failing[read] = ScriptedReads::Failure::Other;
        // The 11th and 12th thrown failures: logged no more than the 2nd to 9th.
        read += 2;
        script->failing[read++] = ScriptedReads::Failure::Exception;
        script->failing[read] = ScriptedReads::Failure::Exception;
        auto observer = getcwdObserver();
        Services services;
        auto publisher = scriptedPublisherOn(services, capture, script, {observer}, 1ms);
        ASSERT_NE(publisher, nullptr);
        ASSERT_TRUE(publisher->start());
        EXPECT_TRUE(waitForEvents(*publisher, kEvents)) << script->reads << " reads";
        ASSERT_TRUE(publisher->stop());
        EXPECT_EQ(observer->handled().size(), static_cast<size_t>(kEvents));
        ASSERT_GT(script->results.size(), static_cast<size_t>(read));
        for (const auto& [failed, how] : script->failing) {
            SCOPED_TRACE(failed);
            EXPECT_EQ(script->results[failed - 1], ScriptedReads::kScriptedFailure);
            EXPECT_GE(script->began[failed] - script->began[failed - 1], 2ms) << "no pause";
        }
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(TestSupport::countOccurrences(*log, " 04 32fa8:540 \n"),
              static_cast<size_t>(kFailedResults))
        << *log;
    // A failure that keeps being thrown is logged at its 1st, 10th, 100th, ... time.
    EXPECT_EQ(TestSupport::countOccurrences(*log, " E [T:"), kFailedResults + 2u) << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, " 04 32fa8:537 scripted\\nfailure (1 times)\n"),
              1u)
        << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, " 04 32fa8:537 unknown (10 times)\n"), 1u)
        << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, ":537 "), 2u) << *log;
}

// The pause after a failed read is two of the publisher's seconds (of 1,000 ms unless a test sets
// them; pinned with the open step's). A busy host only lengthens pauses: every one is at least two
// seconds, and the shortest well under three.
TEST(EventPublisher, AFailedReadPausesTwoSecondsBeforeTheNextRead) {
    const TestSupport::Watchdog watchdog;
    constexpr auto kSecond = 400ms;
    SyntheticCapture capture;
    for (uint64_t ts = 1; ts <= 4; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    auto script = std::make_shared<ScriptedReads::Script>();
    script->failing = {{2, ScriptedReads::Failure::Result},
                       {4, ScriptedReads::Failure::Exception},
                       {6, ScriptedReads::Failure::Other}};
    Services services;
    auto publisher = scriptedPublisherOn(services, capture, script, {getcwdObserver()}, kSecond);
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    EXPECT_TRUE(waitForEvents(*publisher, 4));
    ASSERT_TRUE(publisher->stop());
    ASSERT_GE(script->began.size(), 7u);
    std::chrono::steady_clock::duration shortest = std::chrono::hours(1);
    for (const int failed : {2, 4, 6}) {
        const auto pause = script->began[failed] - script->began[failed - 1];
        EXPECT_GE(pause, 2 * kSecond) << "after read " << failed;
        shortest = std::min(shortest, pause);
    }
    EXPECT_LT(shortest, 3 * kSecond);
}

// An event the library left out is no failed read: the loop reads on at once, logs nothing and
// counts nothing. The publisher's seconds here last an hour, so a single pause would keep the
// events behind the filtered reads from arriving.
TEST(EventPublisher, AFilteredReadIsFollowedAtOnceByTheNextReadWithoutALine) {
    const TestSupport::Watchdog watchdog;
    constexpr int kFiltered = 50;
    SyntheticCapture capture;
    for (uint64_t ts = 1; ts <= 3; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    const auto log = TestSupport::logLinesOf([&] {
        auto script = std::make_shared<ScriptedReads::Script>();
        for (int read = 2; read < 2 + kFiltered; ++read) {
            script->failing[read] = ScriptedReads::Failure::Filtered;
        }
        script->failing[2 + kFiltered + 1] = ScriptedReads::Failure::Filtered;
        auto observer = getcwdObserver();
        Services services;
        auto publisher = scriptedPublisherOn(services, capture, script, {observer}, 1h);
        ASSERT_NE(publisher, nullptr);
        ASSERT_TRUE(publisher->start());
        EXPECT_TRUE(waitForEvents(*publisher, 3)) << script->reads << " reads";
        ASSERT_TRUE(publisher->stop());
        EXPECT_EQ(observer->handled().size(), 3u);
        EXPECT_EQ(services.diagnostics.value(DiagnosticsCounter::EVENTS_RECEIVED), 3u);
        EXPECT_EQ(eventsIn(*publisher), 3u);
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(TestSupport::countOccurrences(*log, " 04 32fa8:540 "), 0u) << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, " E ["), 0u) << *log;
}

// A capture file holding one getcwd exit, as the library's dumper writes it.
void writeOneEventCapture(const std::string& path) {
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    sinsp writer;
    capture.open(writer);
    sinsp_dumper dumper;
    dumper.open(&writer, path, false);
    sinsp_evt* event = nullptr;
    for (int tries = 0; tries < 1000 && dumper.written_events() == 0; ++tries) {
        if (writer.next(&event) == SCAP_SUCCESS) {
            dumper.dump(event);
        }
    }
    dumper.close();
}

// A read the library itself fails (here: at the end of a capture file, which the loop cannot tell
// from a broken capture) is logged each time, and tried again.
TEST(EventPublisher, AReadTheLibraryFailsIsLoggedEachTimeAndTriedAgain) {
    const TestSupport::Watchdog watchdog;
    const TestSupport::TempDir dir;
    const std::string savefile = (dir.path() / "empty.scap").string();
    writeOneEventCapture(savefile);
    const auto run = TestSupport::logLinesAndResultOf([&savefile]() -> std::string {
        auto script = std::make_shared<ScriptedReads::Script>();
        Services services;
        PublisherSetup setup(services.diagnostics, services.configObservers);
        setup.makeInspector = [script] { return std::make_unique<ScriptedReads>(script); };
        setup.openCapture = [&savefile](sinsp& inspector) { inspector.open_savefile(savefile); };
        setup.pauseSecond = 1ms;
        auto publisher = SinspEventPublisher::create(std::move(setup));
        if (!publisher || !publisher->start()) {
            return "no publisher";
        }
        const bool readAgain = TestSupport::waitUntil([&] { return script->reads >= 5; }, 10s);
        (void)publisher->stop();
        size_t failed = 0;
        for (const int32_t result : script->results) {
            failed +=
                result == SCAP_SUCCESS || result == SCAP_TIMEOUT || result == SCAP_FILTERED_EVENT
                    ? 0
                    : 1;
        }
        return std::to_string(readAgain) + " " + std::to_string(failed);
    });
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->result.substr(0, 2), "1 ") << run->result << "\n" << run->log;
    const size_t failed = std::stoul(run->result.substr(2));
    EXPECT_GE(failed, 3u) << run->log;
    // The last failed read is the stop's: it ends the reading of what was left, without a line.
    EXPECT_EQ(TestSupport::countOccurrences(run->log, " 04 32fa8:540 "), failed - 1) << run->log;
}

// An idle capture tells, after every read that found the buffers empty, that it has read through
// the time taken just before that read, on the events' clock; those waiting for how far the
// capture was read learn it even when nothing happens. Events tell their own stamps.
TEST(EventPublisher, AnIdleCaptureTellsAfterEachEmptyReadThatItReadThroughTheTimeBeforeIt) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    addGetcwdExit(capture, 2000);
    auto script = std::make_shared<ScriptedReads::Script>();
    CountingProgress progress(script->reads);
    script->progress = &progress;
    Services services;
    auto publisher =
        scriptedPublisherOn(services, capture, script, {getcwdObserver()}, 1ms, &progress);
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    const bool told = TestSupport::waitUntil([&] { return progress.clockTimesTold() >= 20; }, 10s);
    ASSERT_TRUE(publisher->stop());
    ASSERT_TRUE(told) << progress.clockTimesTold() << " times told in " << script->reads
                      << " reads";

    const std::vector<int32_t>& results = script->results;
    std::set<int> toldAfter;  // the reads after which a time of the clock was told
    std::vector<uint64_t> stamps;
    for (const CountingProgress::Told& t : progress.told()) {
        if (t.time < CountingProgress::kFirstReading) {
            stamps.push_back(t.time);
            continue;
        }
        const int read = t.readsBefore;  // the read just made, from 1
        SCOPED_TRACE(read);
        ASSERT_GE(read, 1);
        EXPECT_EQ(results[read - 1], SCAP_TIMEOUT);
        EXPECT_EQ(t.time, script->readingBefore[read - 1]) << "the time before the read";
        if (read >= 2) {
            EXPECT_GT(t.time, script->readingBefore[read - 2]) << "a time taken for this read";
        }
        toldAfter.insert(read);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{1000, 2000}));
    // Once idle, every look tells (the first empty read after an event took no time before it).
    const int lastTold = *toldAfter.rbegin();
    for (int read = 2; read <= lastTold; ++read) {
        if (results[read - 1] == SCAP_TIMEOUT && results[read - 2] == SCAP_TIMEOUT) {
            EXPECT_EQ(toldAfter.count(read), 1u) << "read " << read;
        }
    }
}

// Every 100,000th event reads the capture's counters: a drop count that grew is logged with its
// increase and becomes the events-dropped counter (set, never added to); one that did not grow
// changes neither; a failed read is logged and its event still counted and dispatched.
TEST(EventPublisher, DropsAreReadEveryHundredThousandEventsAndSetAsTheDropCounter) {
    const TestSupport::Watchdog watchdog;
    constexpr uint64_t kEvents = 500000;
    SyntheticCapture capture;
    for (uint64_t ts = 1; ts <= kEvents; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        Services services;
        // Set before the capture: a count that only grew from here would show an addition.
        services.diagnostics.set(static_cast<uint32_t>(DiagnosticsCounter::EVENTS_DROPPED), 99);
        auto observer = std::make_shared<RecordingObserver>(
            [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); });
        PublisherSetup setup(services.diagnostics, services.configObservers);
        setup.observers = {observer};
        setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
        // Drops as the counters report them at the 1st to 5th read; the 3rd read fails.
        std::vector<uint64_t> readsAt;
        std::string droppedBefore;  // the drop counter as each read finds it
        setup.captureStats = [&](sinsp&, scap_stats& stats) {
            readsAt.push_back(services.diagnostics.value(DiagnosticsCounter::EVENTS_RECEIVED));
            droppedBefore +=
                std::to_string(services.diagnostics.value(DiagnosticsCounter::EVENTS_DROPPED)) +
                " ";
            const uint64_t drops[] = {0, 5, 0, 5, 12};
            if (readsAt.size() == 3) {
                throw sinsp_exception("counters\nunavailable");
            }
            stats.n_drops = drops[std::min<std::size_t>(readsAt.size(), 5) - 1];
        };
        auto publisher = SinspEventPublisher::create(std::move(setup));
        if (!publisher || !publisher->start()) {
            return "no publisher";
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (eventsIn(*publisher) < kEvents && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        (void)publisher->stop();
        std::string result;
        for (uint64_t at : readsAt) {
            result += std::to_string(at) + " ";
        }
        return result + "| " + droppedBefore + "| " +
               std::to_string(services.diagnostics.value(DiagnosticsCounter::EVENTS_DROPPED)) +
               " " +
               std::to_string(services.diagnostics.value(DiagnosticsCounter::EVENTS_RECEIVED)) +
               " " + std::to_string(observer->handled().size());
    });
    ASSERT_TRUE(run);
    // Read before the 100,000th event of each step is counted as received.
    EXPECT_EQ(run->result, "99999 199999 299999 399999 499999 | 99 99 5 5 5 | 12 500000 500000");
    const std::string& log = run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(log, 'D', "04 32fa8:560 Drops +5 5")) << log;
    EXPECT_TRUE(TestSupport::hasLogLine(log, 'D', "04 32fa8:560 Drops +7 12")) << log;
    EXPECT_EQ(TestSupport::countOccurrences(log, ":560 "), 2u) << log;
    EXPECT_TRUE(TestSupport::hasLogLine(log, 'W', "04 32fa8:569 counters\\nunavailable")) << log;
}

// With a reader of its progress, the loop reads the kernel's drop counter at least every 10 ms
// while events come, and once more at the stop. Each read tells the reader how far the events read
// before it were counted; a count that grew first tells it the span whose events may be missing,
// from a little before the read before until now. So no time is taken as read without its drops.
TEST(EventPublisher, EachReadOfTheDropCounterTellsHowFarItCountedAndWhereEventsWereLost) {
    const TestSupport::Watchdog watchdog;
    constexpr uint64_t kEvents = 5000;
    constexpr uint64_t kNow = 1'000'000'000'000'000;
    SyntheticCapture capture;
    for (uint64_t ts = 1; ts <= kEvents; ++ts) {
        addGetcwdExit(capture, ts * 1000);
    }
    // What the loop tells, in order: r(ead through), c(ounted through), l(ost from, to).
    struct Told {
        char what;
        uint64_t time;
        uint64_t to;
    };
    class OrderedProgress : public falco::ReadProgress {
    public:
        uint64_t now() const override { return kNow; }
        void readThrough(uint64_t time) override { add({'r', time, 0}); }
        void dropsCountedThrough(uint64_t time) override { add({'c', time, 0}); }
        void eventsLost(uint64_t from, uint64_t to) override { add({'l', from, to}); }
        std::vector<Told> told() const {
            std::lock_guard<std::mutex> guard(lock_);
            return told_;
        }

    private:
        void add(const Told& one) {
            std::lock_guard<std::mutex> guard(lock_);
            told_.push_back(one);
        }
        mutable std::mutex lock_;  // guards told_
        std::vector<Told> told_;
    };
    // Slow enough that the 10 ms pass several times while the events are read.
    class SlowObserver : public RecordingObserver {
    public:
        using RecordingObserver::RecordingObserver;
        bool handleEvent(sinsp_evt* event) override {
            if (++handled_ % 250 == 0) {
                std::this_thread::sleep_for(3ms);
            }
            return RecordingObserver::handleEvent(event);
        }

    private:
        uint64_t handled_ = 0;
    };
    OrderedProgress progress;
    Services services;
    PublisherSetup setup(services.diagnostics, services.configObservers);
    setup.observers = {std::make_shared<SlowObserver>(
        [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); })};
    setup.readProgress = &progress;
    setup.openCapture = [&capture](sinsp& inspector) { capture.open(inspector); };
    std::atomic<int> reads{0};
    setup.captureStats = [&](sinsp&, scap_stats& stats) { stats.n_drops = ++reads >= 3 ? 7 : 0; };
    auto publisher = SinspEventPublisher::create(std::move(setup));
    ASSERT_NE(publisher, nullptr);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(waitForEvents(*publisher, kEvents));
    ASSERT_TRUE(publisher->stop());
    EXPECT_EQ(services.diagnostics.value(DiagnosticsCounter::EVENTS_DROPPED), 7u);
    ASSERT_GE(reads.load(), 4);
    const std::vector<Told> told = progress.told();
    uint64_t readThrough = 0;
    uint64_t counted = 0;
    int losses = 0;
    int counts = 0;
    for (size_t i = 0; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        if (told[i].what == 'r') {
            readThrough = std::max(readThrough, told[i].time);
        } else if (told[i].what == 'c') {
            ++counts;
            EXPECT_LE(told[i].time, readThrough) << "counted past what was read";
            counted = told[i].time;
        } else {
            ++losses;
            // The third read found the drops: the span runs from a little before what the second
            // counted, and is told before the count that found it.
            EXPECT_EQ(counts, 2);
            const uint64_t margin = falco::ReadProgress::kStampToCountNs;
            EXPECT_EQ(told[i].time, counted > margin ? counted - margin : 0);
            EXPECT_EQ(told[i].to, kNow);
            ASSERT_LT(i + 1, told.size());
            EXPECT_EQ(told[i + 1].what, 'c');
        }
    }
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(counts, reads.load());
    // The last read, at the stop, counted all that was read.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().what, 'c');
    EXPECT_EQ(told.back().time, readThrough);
}

// The capture library's messages become the agent's log lines at the level of their severity, one
// line each whatever they hold, from start until stop.
TEST(EventPublisher, TheCaptureLibrarysMessagesAreLoggedAtTheirLevelsWhileStarted) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    // The first event type of the table counts too.
    ASSERT_TRUE(capture.add(2000, kTid, PPME_GENERIC_E, 2, uint16_t{1}, uint16_t{39}));
    const auto log = TestSupport::logLinesOf([&] {
        Services services;
        auto publisher = publisherOn(services, capture, {});
        libsinsp_logger()->log("before start", sinsp_logger::SEV_ERROR);
        if (!publisher || !publisher->start()) {
            return;
        }
        struct Message {
            int severity;
            const char* text;
        };
        for (const Message& m : {Message{1, "fatal"}, Message{2, "critical"}, Message{3, "error"},
                                 Message{4, "warning"}, Message{5, "notice"}, Message{6, "info"},
                                 Message{7, "debug"}, Message{8, "trace"}, Message{0, "zero"}}) {
            libsinsp_logger()->log(std::string("sev ") + m.text,
                                   static_cast<sinsp_logger::severity>(m.severity));
        }
        libsinsp_logger()->log("forged\n2026-01-01 00:00:00.000 E [T:1] " + std::string(2000, 'x'),
                               sinsp_logger::SEV_WARNING);
        EXPECT_TRUE(waitForEvents(*publisher, 2));
        (void)publisher->stop();
        libsinsp_logger()->log("after stop", sinsp_logger::SEV_ERROR);
    });
    ASSERT_TRUE(log);
    struct Expected {
        char level;
        const char* text;
    };
    for (const Expected& e :
         {Expected{'E', "04 32fa8:62 sev fatal"}, Expected{'E', "04 32fa8:62 sev critical"},
          Expected{'E', "04 32fa8:62 sev error"}, Expected{'W', "04 32fa8:59 sev warning"},
          Expected{'I', "04 32fa8:56 sev notice"}, Expected{'D', "04 32fa8:53 sev info"},
          Expected{'D', "04 32fa8:53 sev debug"}, Expected{'E', "04 32fa8:62 sev zero"}}) {
        EXPECT_TRUE(TestSupport::hasLogLine(*log, e.level, e.text)) << e.text << "\n" << *log;
    }
    // The library is asked for nothing finer than debug.
    EXPECT_EQ(log->find("sev trace"), std::string::npos) << *log;
    EXPECT_EQ(log->find("before start"), std::string::npos) << *log;
    EXPECT_EQ(log->find("after stop"), std::string::npos) << *log;
    // The stop counts what was read, for the types that were read only (the publisher's end
    // repeats its stop, lines included).
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "04 32fa8:498 getcwd in: 1 used: 0")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "04 32fa8:498 syscall in: 1 used: 0")) << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, "32fa8:498 "),
              TestSupport::countOccurrences(*log, "32fa8:498 getcwd in: 1 used: 0") +
                  TestSupport::countOccurrences(*log, "32fa8:498 syscall in: 1 used: 0"))
        << *log;
    // A message cannot start a line of its own, and is cut to a bounded length.
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "04 32fa8:59 forged\\n2026-01-01")) << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, "[T:1]"), 1u) << *log;
    EXPECT_EQ(log->find(std::string(600, 'x')), std::string::npos) << *log;
}

// The open step where the kernel module's device is absent (a path of the test's own stands in
// for it, whatever this host has), with pauses shortened to milliseconds: it retries with growing
// pauses, never opens, and a stop ends it at once. Where the probe is asked for but cannot run,
// each attempt tries the kernel module's open (an engine that fails as the library's does without
// the module stands in for it).
TEST(CaptureDriverOpen, RetriesWithGrowingPausesUntilStopped) {
    struct Case {
        const char* name;
        bool requested;
        bool staleLoadedMarker;
        bool btfPresent;
        bool expectOpenFailure;  // the kernel-module open is tried and fails
    };
    const Case cases[] = {
        {"nothing requested", false, false, true, false},
        {"probe requested but unsupported, marker of an earlier run", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempInstallRoot root;
        if (c.requested) {
            root.writeFile("var/status/use-falco-ebpf", "");
        }
        if (c.staleLoadedMarker) {
            root.writeFile("var/status/falco-ebpf-loaded", "");
        }
        const auto log = TestSupport::logLinesOf([&] {
            AgentPaths::setInstallRoot(root.root().string());
            DriverControlsEnvironment environment;
            if (!c.btfPresent) {
                environment.btfFile = (root.base() / "no-btf").string();
            }
            Services services;
            PublisherSetup setup(services.diagnostics, services.configObservers);
            // The module's device of the first CPU, unless a test points elsewhere.
            EXPECT_EQ(setup.kernelModuleDevice, "/dev/vlct-falco0");
            setup.kernelModuleDevice = (root.base() / "no-device").string();
            setup.driverControls = LinuxDriverControls::create(environment);
            setup.pauseSecond = 1ms;
            setup.openKernelModule = [device = setup.kernelModuleDevice](
                                         sinsp&, unsigned long, const std::set<uint32_t>&) {
                throw sinsp_exception("error opening device " + device);
            };
            auto publisher = SinspEventPublisher::create(std::move(setup));
            if (!publisher || !publisher->start()) {
                std::printf("publisher did not start\n");
                return;
            }
            // The pause lines are warnings, which the logger also keeps for the diagnostics
            // report: count them there until the seventh, the first of the longest pause.
            size_t pauseLines = 0;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (pauseLines < 7 && std::chrono::steady_clock::now() < deadline) {
                std::list<std::string> lines;
                int32_t dropped = 0;
                Agent::takeCachedLogLines(lines, dropped);
                for (const std::string& line : lines) {
                    pauseLines += line.find("32fa8:430 ") != std::string::npos ? 1 : 0;
                }
                std::this_thread::sleep_for(1ms);
            }
            const auto before = std::chrono::steady_clock::now();
            (void)publisher->stop();  // always true; the time it takes is what counts here
            const auto took = std::chrono::steady_clock::now() - before;
            std::printf("stop took %lld ms\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        });
        ASSERT_TRUE(log.has_value());

        std::vector<std::string> pauses;
        const std::regex pauseLine(" 04 32fa8:430 (\\d+)");
        for (std::sregex_iterator it(log->begin(), log->end(), pauseLine), end; it != end; ++it) {
            pauses.push_back((*it)[1]);
        }
        ASSERT_GE(pauses.size(), 7u) << *log;
        pauses.resize(7);
        EXPECT_EQ(pauses, (std::vector<std::string>{"15", "30", "60", "120", "240", "480", "480"}));

        EXPECT_EQ(log->find("32fa8:419 "), std::string::npos) << "nothing was opened";
        EXPECT_EQ(log->find("32fa8:406 "), std::string::npos);
        // One failed kernel-module open an attempt (the stop may come after an attempt's failure,
        // before its pause), or none at all.
        const size_t pauseCount = TestSupport::countOccurrences(*log, " 04 32fa8:430 ");
        const size_t openFailures =
            TestSupport::countOccurrences(*log, " 04 32fa8:424 error opening device ");
        if (c.expectOpenFailure) {
            EXPECT_TRUE(openFailures == pauseCount || openFailures == pauseCount + 1) << *log;
        } else {
            EXPECT_EQ(openFailures, 0u) << *log;
        }

        std::smatch took;
        ASSERT_TRUE(std::regex_search(*log, took, std::regex("stop took (\\d+) ms")));
        EXPECT_LT(std::stoi(took[1]), 1500) << "a stop must end the pause";
    }
}

// The first pause after a failed attempt lasts all its fifteen seconds (of 100 ms here): the next
// attempt comes no sooner.
TEST(CaptureDriverOpen, TheFirstPauseBetweenAttemptsLastsFifteenSeconds) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempInstallRoot root;
    const std::filesystem::path device = root.base() / "vlct-falco0";
    TestSupport::writeWholeFile(device, "");  // the module's device is present
    constexpr auto kSecond = 100ms;
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        AgentPaths::setInstallRoot(root.root().string());
        Services services;
        PublisherSetup setup(services.diagnostics, services.configObservers);
        setup.driverControls = LinuxDriverControls::create(DriverControlsEnvironment());
        setup.kernelModuleDevice = device.string();
        setup.pauseSecond = kSecond;
        std::mutex lock;
        std::vector<std::chrono::steady_clock::time_point> attempts;  // guarded by lock
        setup.openKernelModule = [&](sinsp&, unsigned long, const std::set<uint32_t>&) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                attempts.push_back(std::chrono::steady_clock::now());
            }
            throw sinsp_exception("error opening device");
        };
        const auto attemptsMade = [&] {
            const std::lock_guard<std::mutex> guard(lock);
            return attempts.size();
        };
        auto publisher = SinspEventPublisher::create(std::move(setup));
        if (!publisher || !publisher->start()) {
            return "publisher did not start";
        }
        const bool second = TestSupport::waitUntil([&] { return attemptsMade() >= 2; }, 60s);
        (void)publisher->stop();  // always true
        if (!second) {
            return "no second attempt";
        }
        const std::lock_guard<std::mutex> guard(lock);
        const auto gap = attempts[1] - attempts[0];
        return gap >= 15 * kSecond
                   ? std::string("the next attempt waited the whole pause")
                   : "the next attempt came after " +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) +
                         " ms";
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, "the next attempt waited the whole pause") << run->log;
}

// The system calls of a set of event types: the first type counts like any other, and numbers
// outside the event table are ignored, not looked up.
TEST(CaptureDriverOpen, SystemCallsComeFromTheKnownTypesOnly) {
    std::set<uint32_t> generic;
    falco::syscallsForEvents({PPME_GENERIC_E}, false, false, generic);
    EXPECT_FALSE(generic.empty());
    std::set<uint32_t> getcwd;
    falco::syscallsForEvents({PPME_SYSCALL_GETCWD_X}, false, false, getcwd);
    EXPECT_EQ(getcwd, std::set<uint32_t>{PPM_SC_GETCWD});
    std::set<uint32_t> withUnknown;
    falco::syscallsForEvents({-1, PPM_EVENT_MAX, PPM_EVENT_MAX + 1, 100000, PPME_SYSCALL_GETCWD_X},
                             false, false, withUnknown);
    EXPECT_EQ(withUnknown, getcwd);
}

// A probe that opened but whose capture did not start leaves no capture behind: the next attempt
// that does not open the probe (here the request was withdrawn meanwhile) opens the kernel
// module's capture, although the probe was marked loaded earlier in this run.
TEST(CaptureDriverOpen, AProbeThatOpenedButDidNotStartLeavesTheNextAttemptToTheKernelModule) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempInstallRoot root;
    root.writeFile("var/status/use-falco-ebpf", "");
    root.writeFile("btf", "");  // the support check only asks whether it exists
    const std::filesystem::path device = root.base() / "vlct-falco0";
    TestSupport::writeWholeFile(device, "");  // the module's device is present
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        AgentPaths::setInstallRoot(root.root().string());
        Services services;
        PublisherSetup setup(services.diagnostics, services.configObservers);
        setup.observers = {getcwdObserver()};
        DriverControlsEnvironment environment;
        environment.btfFile = (root.root() / "btf").string();
        const auto controls = LinuxDriverControls::create(environment);
        setup.driverControls = controls;
        setup.kernelModuleDevice = device.string();
        setup.pauseSecond = 1ms;
        std::string opened;
        setup.openModernBpf = [&](sinsp&, unsigned long, uint16_t, bool,
                                  const std::set<uint32_t>&) {
            // Opens nothing, so the start that follows fails.
            opened += "probe; ";
            std::filesystem::remove(root.root() / "var/status/use-falco-ebpf");
        };
        setup.openKernelModule = [&](sinsp& inspector, unsigned long, const std::set<uint32_t>&) {
            opened += "kernel module; ";
            capture.open(inspector);
        };
        auto publisher = SinspEventPublisher::create(std::move(setup));
        if (!publisher || !publisher->start()) {
            return "publisher did not start";
        }
        const bool flowed = waitForEvents(*publisher, 1);
        const bool capturing = publisher->isCapturing();
        (void)publisher->stop();  // always true
        return opened + (controls->isModernBpfLoaded() ? "probe marked loaded" : "not marked") +
               (capturing ? ", capturing" : ", not capturing") +
               (flowed ? "" : " (events did not flow)");
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, "probe; kernel module; probe marked loaded, capturing") << run->log;
    for (const char* line :
         {" 04 32fa8:406 ", " 04 32fa8:424 ", " 04 32fa8:414 ", " 04 32fa8:419 "}) {
        EXPECT_EQ(TestSupport::countOccurrences(run->log, line), 1u) << line << run->log;
    }
}

// The descriptors of this process open on `path`.
size_t descriptorsOn(const std::filesystem::path& path) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        count += std::filesystem::read_symlink(entry.path(), error) == path ? 1 : 0;
    }
    return count;
}

// An attempt that fails after the engine had opened what it reads from (a capture file stands in
// for the module's device) closes it again, whatever the failure threw: the next attempt and the
// capture it opens hold nothing of it.
TEST(CaptureDriverOpen, AFailedAttemptClosesWhatItsEngineOpened) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempInstallRoot root;
    const std::filesystem::path device = root.base() / "vlct-falco0";
    TestSupport::writeWholeFile(device, "");  // the module's device is present
    const std::filesystem::path savefile = root.base() / "first-attempt.scap";
    writeOneEventCapture(savefile.string());
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    for (const Case& c :
         {Case{"the library's exception", [] { throw sinsp_exception("no probe"); }},
          Case{"something that is no exception class", [] { throw 42; }}}) {
        SCOPED_TRACE(c.name);
        const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
            AgentPaths::setInstallRoot(root.root().string());
            Services services;
            PublisherSetup setup(services.diagnostics, services.configObservers);
            setup.observers = {getcwdObserver()};
            setup.driverControls = LinuxDriverControls::create(DriverControlsEnvironment());
            setup.kernelModuleDevice = device.string();
            setup.pauseSecond = 1ms;
            int attempts = 0;
            setup.openKernelModule = [&](sinsp& inspector, unsigned long,
                                         const std::set<uint32_t>&) {
                if (++attempts == 1) {
                    inspector.open_savefile(savefile.string());
                    c.fail();
                }
                capture.open(inspector);
            };
            auto publisher = SinspEventPublisher::create(std::move(setup));
            if (!publisher || !publisher->start()) {
                return "publisher did not start";
            }
            const bool flowed = waitForEvents(*publisher, 1);
            const size_t held = descriptorsOn(savefile);
            (void)publisher->stop();  // always true
            return std::to_string(attempts) + " attempts, " + std::to_string(held) +
                   " descriptors on the first attempt's file" +
                   (flowed ? "" : " (events did not flow)");
        });
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->result, "2 attempts, 0 descriptors on the first attempt's file") << run->log;
        EXPECT_EQ(TestSupport::countOccurrences(run->log, " 04 32fa8:424 "), 1u) << run->log;
    }
}

// In a mount namespace of this process's own, a fresh /dev that holds a character device (the null
// device's numbers) at the kernel module's device path, as a loaded module would put there.
// Empty on success, else what failed.
std::string standInKernelModuleDevice() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
        return std::string("no private /dev: ") + std::strerror(errno);
    }
    for (const std::string& path : {std::string("/dev/null"), falco::kernelModuleDevicePath()}) {
        if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
            return "no device " + path + ": " + std::strerror(errno);
        }
    }
    return "";
}

// The open step on a host where the kernel module's device is present and the probe is not asked
// for. The module itself is not loaded here: a character device stands in for its device, so the
// real presence test runs, and the library's test input stands in for the module's engine (its
// real engine is tried too, and fails on the stand-in device as on a broken module).
TEST(CaptureDriverOpen, PresentDeviceOpensTheKernelModuleCaptureAndEventsFlow) {
    if (!TestSupport::privateMountNamespaceAvailable()) {
        GTEST_SKIP() << "no private mount namespace can be made here";
    }
    struct Case {
        const char* name;
        bool standInEngine;
    };
    for (const Case& c : {Case{"module's engine stood in", true}, Case{"real engine", false}}) {
        SCOPED_TRACE(c.name);
        TestSupport::TempInstallRoot root;
        SyntheticCapture capture;
        addGetcwdExit(capture, 1000);
        addGetcwdExit(capture, 2000);
        const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
            if (const std::string failed = standInKernelModuleDevice(); !failed.empty()) {
                return failed;
            }
            AgentPaths::setInstallRoot(root.root().string());
            auto observer = std::make_shared<RecordingObserver>(
                [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); },
                std::set<uint16_t>{PPME_SYSCALL_GETCWD_X});
            Services services;
            PublisherSetup setup(services.diagnostics, services.configObservers);
            setup.observers = {observer};
            setup.driverControls = LinuxDriverControls::create(DriverControlsEnvironment());
            setup.pauseSecond = 1ms;
            std::string opened = "not opened";
            if (c.standInEngine) {
                setup.openKernelModule = [&](sinsp& inspector, unsigned long bytes,
                                             const std::set<uint32_t>& codes) {
                    // The calls that change the tables of processes and files come too.
                    std::set<uint32_t> state;
                    falco::syscallsForEvents({}, false, true, state);
                    const bool withState =
                        !state.empty() &&
                        std::includes(codes.begin(), codes.end(), state.begin(), state.end());
                    opened = std::to_string(bytes) + " bytes, getcwd " +
                             (codes.count(PPM_SC_GETCWD) != 0 ? "asked" : "not asked") +
                             (withState ? ", state calls asked" : ", state calls not asked");
                    capture.open(inspector);
                };
            }
            const TestSupport::LogTap tap;
            auto publisher = SinspEventPublisher::create(std::move(setup));
            if (!publisher || !publisher->start()) {
                return "publisher did not start";
            }
            bool flowed = false;
            if (c.standInEngine) {
                flowed = waitForEvents(*publisher, 2);
            } else {
                // The real engine fails its open on the stand-in device: the pause after the
                // first attempt shows that the attempt has ended.
                EXPECT_TRUE(tap.waitForLines("32fa8:430 ", 1, 30s));
            }
            const bool capturing = publisher->isCapturing();
            (void)publisher->stop();  // always true
            return opened + "; " + (capturing ? "capturing" : "not capturing") + "; " +
                   std::to_string(observer->handled().size()) + " handled" +
                   (flowed ? "" : " (events did not flow)");
        });
        ASSERT_TRUE(run.has_value());
        const std::string& log = run->log;
        EXPECT_EQ(log.find("32fa8:403 "), std::string::npos) << log;
        EXPECT_EQ(log.find("32fa8:406 "), std::string::npos) << log;
        if (c.standInEngine) {
            EXPECT_EQ(run->result,
                      "8388608 bytes, getcwd asked, state calls asked; capturing; 2 handled")
                << log;
            EXPECT_TRUE(std::regex_search(log, std::regex(" I .* 04 32fa8:414 using Falco kmod\n")))
                << log;
            EXPECT_TRUE(
                std::regex_search(log, std::regex(" I .* 04 32fa8:419 driver open success\n")))
                << log;
            EXPECT_EQ(log.find("32fa8:424 "), std::string::npos) << log;
            EXPECT_EQ(log.find("32fa8:430 "), std::string::npos) << log;
        } else {
            EXPECT_EQ(run->result.substr(0, 24), "not opened; not capturin") << log;
            EXPECT_TRUE(std::regex_search(log, std::regex(" E .* 04 32fa8:424 .*ioctl.*\n")))
                << log;
            EXPECT_TRUE(std::regex_search(log, std::regex(" W .* 04 32fa8:430 15\n"))) << log;
            EXPECT_EQ(log.find("32fa8:419 "), std::string::npos) << log;
        }
    }
}

// Whether the agent's mount table holds the mount of "/" as listed before the capture opened
// (every mount where the kernel does not list them by unique id, as nothing is kept by time then).
bool mountsListedBeforeCapture() {
    ExecutableProof::MountTable& mounts = ExecutableProof::MountTable::agent();
    if (!mounts.followsMountsById()) {
        return true;
    }
    struct statx sx {};
    uint64_t device = 0;
    uint64_t since = ExecutableProof::MountTable::kListedAtUnknownTime;
    return ::statx(AT_FDCWD, "/", 0, KernelMounts::kStatxUniqueMountId, &sx) == 0 &&
           mounts.deviceOfMount(sx.stx_mnt_id, device) &&
           mounts.listedOnDevice(sx.stx_mnt_id, device, &since) &&
           since == ExecutableProof::MountTable::kListedBeforeCapture;
}

// The open step where the probe is asked for and the kernel can run it: the probe is opened (the
// library's test input stands in for it), with the capture's buffer size, one ring buffer per
// online CPU and the wanted system calls; no kernel-module device is needed and none is opened.
// The agent's mount table was listed before, so that its mounts then count as older than every
// exec the capture reports.
TEST(CaptureDriverOpen, ARequestedProbeOpensWithOneRingBufferPerOnlineCpu) {
    TestSupport::TempInstallRoot root;
    root.writeFile("var/status/use-falco-ebpf", "");
    root.writeFile("btf", "");  // the support check only asks whether the kernel's BTF exists
    SyntheticCapture capture;
    addGetcwdExit(capture, 1000);
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        AgentPaths::setInstallRoot(root.root().string());
        auto observer = std::make_shared<RecordingObserver>(
            [](uint8_t tier) { return always({PPME_SYSCALL_GETCWD_X}, tier); },
            std::set<uint16_t>{PPME_SYSCALL_GETCWD_X});
        Services services;
        PublisherSetup setup(services.diagnostics, services.configObservers);
        // The open step's pauses are slept in steps of one second.
        const std::string step = std::to_string(setup.pauseSecond.count()) + " ms pause step, ";
        setup.observers = {observer};
        DriverControlsEnvironment environment;
        environment.btfFile = (root.root() / "btf").string();
        setup.driverControls = LinuxDriverControls::create(environment);
        setup.pauseSecond = 1ms;
        std::string opened = "probe not opened";
        setup.openKernelModule = [&](sinsp&, unsigned long, const std::set<uint32_t>&) {
            opened += "; kernel module opened";
        };
        setup.openModernBpf = [&](sinsp& inspector, unsigned long bytes, uint16_t cpusPerBuffer,
                                  bool onlineOnly, const std::set<uint32_t>& codes) {
            opened = std::to_string(bytes) + " bytes, " + std::to_string(cpusPerBuffer) +
                     " CPU per buffer, " + (onlineOnly ? "online CPUs only" : "every CPU") +
                     ", getcwd " + (codes.count(PPM_SC_GETCWD) != 0 ? "asked" : "not asked") +
                     (mountsListedBeforeCapture() ? ", mounts listed before it" : "");
            capture.open(inspector);
        };
        auto publisher = SinspEventPublisher::create(std::move(setup));
        if (!publisher || !publisher->start()) {
            return "publisher did not start";
        }
        const bool flowed = waitForEvents(*publisher, 1);
        (void)publisher->stop();  // always true
        return step + opened + (flowed ? "" : " (events did not flow)");
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(
        run->result,
        "1000 ms pause step, 8388608 bytes, 1 CPU per buffer, online CPUs only, getcwd asked, "
        "mounts listed before it")
        << run->log;
    for (const char* line : {" I .* 04 32fa8:400 falco-ebpf supported\n",
                             " I .* 04 32fa8:403 falco-ebpf chosen by user\n",
                             " I .* 04 32fa8:406 using Falco ebpf probe\n",
                             " I .* 04 32fa8:419 driver open success\n"}) {
        EXPECT_TRUE(std::regex_search(run->log, std::regex(line))) << line << run->log;
    }
    EXPECT_EQ(run->log.find("32fa8:414 "), std::string::npos) << run->log;
    EXPECT_TRUE(std::filesystem::exists(root.root() / "var/status/falco-ebpf-loaded"))
        << "the probe's open is marked";
}

// A publisher double for the capture module: start and stop as scripted.
class ScriptedPublisher : public falco::IEventPublisherInterface {
public:
    struct Script {
        bool startResult = true;
        bool stopResult = true;
        std::chrono::milliseconds startTakes{0};
        std::mutex lock;  // guards calls
        std::vector<std::string> calls;
        // Set by a test right before it asks the module to stop.
        std::atomic<bool> stopRequested{true};
        std::atomic<bool> destroyed{false};
        std::chrono::steady_clock::time_point startedAt;  // guarded by lock
    };
    explicit ScriptedPublisher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedPublisher() override { script_->destroyed = true; }

    bool start() override {
        {
            std::lock_guard<std::mutex> guard(script_->lock);
            script_->startedAt = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(script_->startTakes);
        record("start");
        return script_->startResult;
    }
    bool stop() override {
        record(script_->stopRequested.load() ? "stop" : "stop before the stop request");
        return script_->stopResult;
    }

private:
    void record(const char* call) {
        std::lock_guard<std::mutex> guard(script_->lock);
        script_->calls.push_back(call);
    }
    std::shared_ptr<Script> script_;
};

// A factory that fails, or that answers success with no publisher, leaves the module unstarted
// with its error line.
TEST(FalcoModule, APublisherThatCannotBeMadeIsLoggedAndFailsTheStart) {
    for (const bool factoryAnswer : {false, true}) {
        SCOPED_TRACE(factoryAnswer);
        const auto run = TestSupport::logLinesAndResultOf([factoryAnswer] {
            falco::FalcoModule module(
                [factoryAnswer](std::unique_ptr<falco::IEventPublisherInterface>&) {
                    return factoryAnswer;
                });
            const bool started = module.start();
            (void)module.stop();
            return std::string(started ? "started" : "not started");
        });
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->result, "not started");
        EXPECT_TRUE(
            TestSupport::hasLogLine(run->log, 'E', " 04 a858:47 Unable to create publisher"))
            << run->log;
    }
}

TEST(FalcoModule, RunsThePublisherFromStartToStop) {
    struct Case {
        const char* name;
        bool publisherMade;
        bool startResult;
        std::chrono::milliseconds startTakes;
        std::chrono::milliseconds runFor;
        bool moduleStarts;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"publisher cannot be made", false, true, 0ms, 0ms, false, {}},
        {"capture start fails", true, false, 0ms, 300ms, true, {"start"}},
        {"capture runs until the stop", true, true, 0ms, 300ms, true, {"start", "stop"}},
        {"stop arrives while the capture starts", true, true, 500ms, 0ms, true, {"start", "stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<ScriptedPublisher::Script>();
        script->startResult = c.startResult;
        script->startTakes = c.startTakes;
        falco::FalcoModule module([&](std::unique_ptr<falco::IEventPublisherInterface>& slot) {
            if (c.publisherMade) {
                slot = std::make_unique<ScriptedPublisher>(script);
            }
            return c.publisherMade;
        });
        EXPECT_EQ(module.getName(), "falco");
        EXPECT_EQ(module.start(), c.moduleStarts);
        std::this_thread::sleep_for(c.runFor);
        EXPECT_TRUE(module.stop());
        EXPECT_EQ(script->calls, c.calls);
        // It closes the capture library at the stop, while what it uses at its end still exists.
        EXPECT_EQ(script->destroyed.load(), c.publisherMade) << "the publisher goes with the stop";
        EXPECT_EQ(module.getName(), "falco");
    }
}

// A capture that fails to start is logged once and not stopped; one that fails to stop is logged
// too, and the module still stops.
TEST(FalcoModule, LogsACaptureThatFailsToStartOrToStop) {
    struct Case {
        const char* name;
        bool startResult;
        bool stopResult;
        const char* logged;
        const char* notLogged;
    };
    for (const Case& c :
         {Case{"start fails", false, true, "04 a858:88 Falco collection error", "04 a858:100 "},
          Case{"stop fails", true, false, "04 a858:100 Falco collection error", "04 a858:88 "}}) {
        SCOPED_TRACE(c.name);
        const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
            auto script = std::make_shared<ScriptedPublisher::Script>();
            script->startResult = c.startResult;
            script->stopResult = c.stopResult;
            falco::FalcoModule module([&](std::unique_ptr<falco::IEventPublisherInterface>& slot) {
                slot = std::make_unique<ScriptedPublisher>(script);
                return true;
            });
            if (!module.start()) {
                return "not started";
            }
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            bool started = false;
            while (!started && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
                std::lock_guard<std::mutex> guard(script->lock);
                started = !script->calls.empty();
            }
            return module.stop() ? "stopped" : "not stopped";
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, "stopped");
        EXPECT_EQ(TestSupport::countOccurrences(run->log, c.logged), 1u) << run->log;
        EXPECT_EQ(run->log.find(c.notLogged), std::string::npos) << run->log;
        // The capture's failure is the capture's: the module's own shutdown still succeeds.
        EXPECT_EQ(run->log.find("4fd2:142 "), std::string::npos) << run->log;
    }
}

// The worker waits a tenth of a second before it starts the capture, so the module's start returns
// first.
TEST(FalcoModule, TheCaptureStartsATenthOfASecondAfterTheModule) {
    auto script = std::make_shared<ScriptedPublisher::Script>();
    falco::FalcoModule module([&](std::unique_ptr<falco::IEventPublisherInterface>& slot) {
        slot = std::make_unique<ScriptedPublisher>(script);
        return true;
    });
    const auto calls = [&] {
        std::lock_guard<std::mutex> guard(script->lock);
        return script->calls.size();
    };
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(module.start());
    const auto deadline = began + 10s;
    while (calls() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(calls(), 1u) << "the capture started";
    std::chrono::steady_clock::time_point startedAt;
    {
        std::lock_guard<std::mutex> guard(script->lock);
        startedAt = script->startedAt;
    }
    EXPECT_GE(startedAt - began, 100ms);
    EXPECT_TRUE(module.stop());
}

// Each start waits on a stop request of its own: the second capture runs until the second stop,
// and neither start ends the process.
TEST(FalcoModule, RunsAgainAfterAStop) {
    auto script = std::make_shared<ScriptedPublisher::Script>();
    int made = 0;
    falco::FalcoModule module([&](std::unique_ptr<falco::IEventPublisherInterface>& slot) {
        ++made;
        slot = std::make_unique<ScriptedPublisher>(script);
        return true;
    });
    const auto calls = [&] {
        std::lock_guard<std::mutex> guard(script->lock);
        return script->calls;
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        script->stopRequested = false;
        ASSERT_TRUE(module.start());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls().size() < static_cast<size_t>(2 * round - 1) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(calls().size(), static_cast<size_t>(2 * round - 1)) << "the capture started";
        // Still capturing: the stop of the first round does not end the second. The publisher's
        // stop tells whether it came before this round's request.
        script->stopRequested = true;
        EXPECT_TRUE(module.stop());
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(calls(), (std::vector<std::string>{"start", "stop", "start", "stop"}));
}

}  // namespace

namespace {

// The shared parameter-role table on events parsed by the library: a role is found wherever the
// event's version carries it, and a value counts only with its exact size.
TEST(ParamRoles, RolesAreReadFromTheParsedEventsWithTheirExactSize) {
    const int64_t self = getpid();
    const std::string args = SyntheticCapture::nulJoined({"--x"});
    SyntheticCapture capture;
    capture.add(1000, 5000, PPME_SYSCALL_CLONE_11_X, 11, int64_t{0}, "sh",
                scap_const_sized_buffer{args.data(), args.size()}, int64_t{5000}, int64_t{5000},
                int64_t{1}, "/", int64_t{1024}, uint32_t{0x2000}, uint32_t{0}, uint32_t{0});
    capture.add(2000, 5000, PPME_PROCEXIT_1_E, 5, int64_t{0x300}, int64_t{3}, uint8_t{0},
                uint8_t{0}, int64_t{0});
    capture.add(3000, self, PPME_SYSCALL_EXECVE_8_X, 8, int64_t{0}, "self",
                scap_const_sized_buffer{args.data(), args.size()}, self, self, int64_t{1}, "/",
                int64_t{1024});
    capture.add(4000, 5000, PPME_PROCEXIT_E, 0);

    std::vector<std::string> seen;
    capture.forEach([&](sinsp_evt* event) {
        switch (event->get_type()) {
            case PPME_SYSCALL_CLONE_11_X:
                EXPECT_EQ(falco::roleParam<uint32_t>(event, 15), 0x2000u);
                EXPECT_EQ(falco::roleParam<uint64_t>(event, 15), std::nullopt) << "4 bytes, not 8";
                EXPECT_EQ(falco::roleParam<int64_t>(event, 0), std::nullopt) << "not in the row";
                EXPECT_FALSE(falco::isOwnProcessEvent(event));
                break;
            case PPME_PROCEXIT_1_E: EXPECT_EQ(falco::roleParam<int64_t>(event, 0), 0x300); break;
            case PPME_SYSCALL_EXECVE_8_X:
                EXPECT_EQ(falco::roleParam<int64_t>(event, 0), 0);
                EXPECT_TRUE(falco::isOwnProcessEvent(event));
                break;
            case PPME_PROCEXIT_E:
                EXPECT_EQ(falco::roleParam<int64_t>(event, 0), std::nullopt) << "carries nothing";
                break;
            default: return;
        }
        seen.push_back(event->get_name());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"clone", "procexit", "execve", "procexit"}));
}

}  // namespace
