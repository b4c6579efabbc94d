#include "capture/publisher/sinsp_event_publisher.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "capture/publisher/sinsp_private_data.h"
#include "core/config/config_observer.h"
#include "core/config/config_props.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/logging/log.h"
#include "shared/string_utils.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Capture, 0x32fa8};

static_assert(kEventTypeCount == PPM_EVENT_MAX, "per-type tables follow the capture library");

constexpr uint64_t kStatisticsEvery = 100000;
// With a reader of the loop's progress, the drop counter is read at least this often while events
// come (the clock is looked at every kDropClockEvery events) and at empty reads: a reader that
// waits until the counter has been read past a time waits up to this long more.
constexpr std::chrono::milliseconds kDropReadEvery{10};
constexpr uint64_t kDropClockEvery = 128;
// The pause after a failed read, in the publisher's seconds.
constexpr int kErrorPauseSeconds = 2;
// At a stop, the buffers are read until they give nothing this many times in a row, and never for
// longer than this (the kernel stops writing once the capture is stopped, so the bound only matters
// where stopping it failed); it stays well inside the time a module is given to stop.
constexpr int kDrainIdleReads = 3;
constexpr std::chrono::seconds kDrainLimit{3};
// How long the library keeps the entry of a thread it saw no event of before it asks /proc whether
// the thread still runs, and how often it looks (see makeInspector).
constexpr uint32_t kUnseenThreadSeconds = 30;
constexpr uint32_t kThreadSweepSeconds = 15;

// The library's messages carry outside text (process names, paths, arguments): each is bounded and
// escaped to stay one line of the agent's log.
void sinspLogCallback(std::string&& message, sinsp_logger::severity severity) {
    switch (severity) {
        case sinsp_logger::SEV_WARNING:
            OMBREL_LOG('W', kLog, "{:02d} {:x}:59 {}",
                       Agent::escapeForLog(message));  // the library's warning
            break;
        case sinsp_logger::SEV_NOTICE:
            OMBREL_LOG('I', kLog, "{:02d} {:x}:56 {}",
                       Agent::escapeForLog(message));  // the library's notice
            break;
        case sinsp_logger::SEV_INFO:
        case sinsp_logger::SEV_DEBUG:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:53 {}",
                       Agent::escapeForLog(message));  // the library's information
            break;
        case sinsp_logger::SEV_TRACE:
            OMBREL_LOG('T', kLog, "{:02d} {:x}:49 {}",
                       Agent::escapeForLog(message));  // the library's trace
            break;
        default:
            OMBREL_LOG('E', kLog, "{:02d} {:x}:62 {}",
                       Agent::escapeForLog(message));  // the library's error
            break;
    }
}

// Whether the kernel stamped the event as it wrote it to the buffers (events the library makes up
// itself carry times of their own).
bool isKernelEvent(const sinsp_evt& event) {
    const auto type = static_cast<ppm_event_code>(event.get_type());
    return libsinsp::events::is_syscall_event(type) || libsinsp::events::is_tracepoint_event(type);
}

// A failure that repeats with every event is logged at its 1st, 10th, 100th, ... occurrence.
bool worthLogging(uint64_t occurrence) {
    while (occurrence >= 10 && occurrence % 10 == 0) {
        occurrence /= 10;
    }
    return occurrence == 1;
}

// The agent reads users by number only. The library's own table of user and group names would
// look each unknown number up in the host's user database (files, and over NSS whatever else is
// configured) on the capture loop, again at every clone and exec of a user it cannot find, and
// the capture would then read the events of those reads as well.
//
// The library drops a process from its thread table when it reads the process's exit. An exit it
// never reads (the kernel's buffers overflowed, as they do on a loaded host during a storm of
// runs) leaves the process's entry, its arguments and paths included, until the library's own
// sweep, which by default looks every 20 minutes for entries unused for 30: a storm of runs under
// long paths on a busy host so held tens of MiB for most of an hour, while a quiet host, which
// misses no exit, gave them back within the minute. The sweep drops only entries of threads that
// /proc no longer shows under the name the library knows, so it is run often: its cost is one pass
// over the table and one /proc read per entry unused for the timeout, a few milliseconds per sweep
// on a host of thousands of threads. A thread that renamed itself is taken for gone too and read
// again from /proc at its next event, as the library's own sweep did, only sooner.
std::unique_ptr<sinsp> makeInspector(const PublisherSetup& setup) {
    auto inspector = setup.makeInspector ? setup.makeInspector() : std::make_unique<sinsp>();
    inspector->set_import_users(false);
    inspector->set_thread_timeout_s(kUnseenThreadSeconds);
    inspector->set_auto_threads_purging_interval_s(kThreadSweepSeconds);
    return inspector;
}

}  // namespace

SinspEventPublisher::SinspPrivateData::SinspPrivateData(PublisherSetup parts)
    : setup(std::move(parts)),
      inspector(makeInspector(setup)),
      observers(setup.observers),
      typeCounters(kEventTypeCount) {
    if (!setup.openCapture && !setup.driverControls) {
        throw std::invalid_argument("no way to open the capture");
    }
    for (const auto& observer : observers) {
        const std::vector<uint32_t> kinds = observer->getEventKinds(kTierHigh, false);
        for (std::size_t type = 0; type < kinds.size() && type < kEventTypeCount; ++type) {
            if (kinds[type] != 0) {
                wantedEvents.insert(static_cast<int>(type));
            }
        }
    }
    applyConfig(static_cast<uint8_t>(Agent::getConfigTier()));
    configObserver = std::make_shared<PublisherConfigObserver>([this] { refreshTier(); });
    setup.configObservers.add(configObserver);
}

void SinspEventPublisher::SinspPrivateData::resetInspector() {
    try {
        inspector->close();
    } catch (const std::exception& e) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:435 {}", e.what());  // the close failed
    }
    inspector = makeInspector(setup);
}

void SinspEventPublisher::SinspPrivateData::markCaptureOpen() {
    std::unique_lock<std::shared_mutex> guard(dispatchLock);
    captureOpen = true;
}

bool SinspEventPublisher::create(std::unique_ptr<IEventPublisherInterface>& slot,
                                 const std::function<PublisherSetup()>& makeSetup) {
    try {
        auto publisher = create(makeSetup());
        if (!publisher) {
            return false;
        }
        slot = std::move(publisher);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::exception& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:667 {}", e.what());  // the publisher was not made
        return false;
    }
}

std::unique_ptr<SinspEventPublisher> SinspEventPublisher::create(PublisherSetup setup) {
    try {
        return std::unique_ptr<SinspEventPublisher>(new SinspEventPublisher(std::move(setup)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::exception& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:667 {}", e.what());  // the publisher was not made
        return nullptr;
    }
}

SinspEventPublisher::SinspEventPublisher(PublisherSetup setup)
    : priv(std::make_unique<SinspPrivateData>(std::move(setup))) {}

SinspEventPublisher::~SinspEventPublisher() {
    (void)stop();  // always true: a stop cannot fail
    priv->configObserver->detach();
    priv->setup.configObservers.remove(priv->configObserver);
}

bool SinspEventPublisher::start() {
    SinspPrivateData& p = *priv;
    p.stopRequest.set(false);
    libsinsp_logger()->disable_timestamps();
    p.inspector->set_min_log_severity(sinsp_logger::SEV_DEBUG);
    p.inspector->set_log_callback(sinspLogCallback);

    if (p.setup.scanProcesses) {
        p.setup.scanProcesses();
    }

    try {
        p.loopThread = std::thread(&SinspEventPublisher::run, this);
    } catch (const std::system_error& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:472 {}", e.what());  // the capture thread did not start
        return false;
    }
    return true;
}

bool SinspEventPublisher::stop() {
    SinspPrivateData& p = *priv;
    p.stopRequest.set(true);
    if (p.loopThread.joinable()) {
        p.loopThread.join();
    }
    {
        std::unique_lock<std::shared_mutex> guard(p.dispatchLock);
        p.captureOpen = false;
        try {
            p.inspector->close();
        } catch (const std::exception& e) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:488 {}", e.what());  // the close failed
        }
    }
    p.inspector->set_log_callback(nullptr);

    if (Agent::shouldLog('D', static_cast<unsigned>(kLog.component))) {
        const ppm_event_info* info = scap_get_event_info_table();
        for (std::size_t type = 0; type < kEventTypeCount; ++type) {
            const LiveTypeCounters& counters = p.typeCounters[type];
            if (counters.in.load() != 0) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:498 {} in: {} used: {}", info[type].name,
                           counters.in.load(), counters.used.load());
            }
        }
    }
    return true;
}

std::vector<EventTypeCounters> SinspEventPublisher::typeCounters() const {
    std::vector<EventTypeCounters> copy(kEventTypeCount);
    for (std::size_t type = 0; type < kEventTypeCount; ++type) {
        const LiveTypeCounters& counters = priv->typeCounters[type];
        copy[type] = {counters.in.load(std::memory_order_relaxed),
                      counters.dispatched.load(std::memory_order_relaxed),
                      counters.used.load(std::memory_order_relaxed)};
    }
    return copy;
}

bool SinspEventPublisher::isCapturing() const { return priv->captureOpen.load(); }

bool SinspEventPublisher::pause(std::chrono::milliseconds duration) {
    return !priv->stopRequest.waitFor(true, static_cast<int>(duration.count()));
}

void SinspEventPublisher::run() {
    // The last line of defence: whatever escapes the loop ends the capture, never the agent.
    try {
        readEvents();
    } catch (const std::exception& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:527 capture ended: {}", e.what());
    } catch (...) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:529 capture ended");
    }
}

// The capture's drop counter as last read, and the furthest time told to the progress reader when
// it was read: the kernel counts a drop within microseconds of its stamp, so every event stamped
// before that time that it dropped is in the count.
struct SinspEventPublisher::DropWatch {
    uint64_t drops = 0;
    uint64_t told = 0;       // the furthest time told as read through
    uint64_t countedAt = 0;  // `told` at the last read of the counter
    std::chrono::steady_clock::time_point readAt{};
};

void SinspEventPublisher::readDrops(DropWatch& watch) {
    SinspPrivateData& p = *priv;
    ReadProgress* const progress = p.setup.readProgress;
    const uint64_t told = watch.told;
    watch.readAt = std::chrono::steady_clock::now();
    try {
        scap_stats stats{};
        if (p.setup.captureStats) {
            p.setup.captureStats(*p.inspector, stats);
        } else {
            p.inspector->get_capture_stats(&stats);
        }
        if (stats.n_drops > watch.drops) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:560 Drops +{} {}", stats.n_drops - watch.drops,
                       stats.n_drops);
            watch.drops = stats.n_drops;
            p.setup.diagnostics.set(DiagnosticsCounter::EVENTS_DROPPED, watch.drops);
            if (progress != nullptr) {
                // Counted since the last read: events stamped from a little before what had been
                // read then (stamped just before, counted just after) until now.
                const uint64_t from = watch.countedAt > ReadProgress::kStampToCountNs
                                          ? watch.countedAt - ReadProgress::kStampToCountNs
                                          : 0;
                progress->eventsLost(from, progress->now());
            }
        }
        watch.countedAt = told;
        if (progress != nullptr) {
            progress->dropsCountedThrough(told);
        }
    } catch (const std::exception& e) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:569 {}",
                   Agent::escapeForLog(e.what()));  // no statistics
    }
}

void SinspEventPublisher::readEvents() {
    SinspPrivateData& p = *priv;
    if (p.setup.openCapture) {
        try {
            p.setup.openCapture(*p.inspector);
            p.markCaptureOpen();
        } catch (const std::exception& e) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:424 {}", e.what());  // the open failed
            return;
        }
    } else {
        openDriver();
    }
    DiagnosticsModule& diagnostics = p.setup.diagnostics;
    uint64_t eventCount = 0;
    DropWatch drops;
    uint64_t readFailures = 0;
    ReadProgress* const progress = p.setup.readProgress;
    // Tells how far the loop read, and reads the drop counter when it is due, so that the reader
    // learns in time whether that span lost events.
    const auto tellReadThrough = [&](uint64_t time, bool lookAtClock) {
        progress->readThrough(time);
        drops.told = std::max(drops.told, time);
        if (lookAtClock && std::chrono::steady_clock::now() - drops.readAt >= kDropReadEvery) {
            readDrops(drops);
        }
    };
    bool afterEmptyRead = true;
    while (!p.stopRequest.get()) {
        sinsp_evt* event = nullptr;
        int32_t result = SCAP_SUCCESS;
        // An empty read looks at the buffers before it sleeps: what the kernel had written by
        // this time has been read then. The clock is read only for a read that follows an empty
        // one: in a storm nearly every read finds an event, and the first empty read after them,
        // which tells nothing, sleeps only 2 ms before the next one tells.
        const uint64_t readBegan = progress != nullptr && afterEmptyRead ? progress->now() : 0;
        afterEmptyRead = false;
        try {
            result = p.inspector->next(&event);
        } catch (const std::exception& e) {
            if (worthLogging(++readFailures)) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:537 {} ({} times)",
                           Agent::escapeForLog(e.what()), readFailures);
            }
            pause(kErrorPauseSeconds * p.setup.pauseSecond);
            continue;
        } catch (...) {
            if (worthLogging(++readFailures)) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:537 {} ({} times)", "unknown", readFailures);
            }
            pause(kErrorPauseSeconds * p.setup.pauseSecond);
            continue;
        }
        if (result == SCAP_TIMEOUT) {
            afterEmptyRead = true;
            if (progress != nullptr && readBegan != 0) {
                tellReadThrough(readBegan, true);
            }
            continue;
        }
        if (result == SCAP_FILTERED_EVENT) {
            continue;
        }
        if (result != SCAP_SUCCESS) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:540 {}",
                       Agent::escapeForLog(p.inspector->getlasterr()));  // read failed
            pause(kErrorPauseSeconds * p.setup.pauseSecond);
            continue;
        }

        if (++eventCount % kStatisticsEvery == 0) {
            readDrops(drops);
        }
        diagnostics.increment(DiagnosticsCounter::EVENTS_RECEIVED);
        dispatch(event);
        if (progress != nullptr && isKernelEvent(*event)) {
            tellReadThrough(event->get_ts(), eventCount % kDropClockEvery == 0);
        }
    }
    drainAfterStop(drops);
}

// What the kernel wrote before the stop still sits in the capture buffers, and under load the
// loop can be seconds behind: those events happened while the agent ran, so they are handed on
// before the capture is closed, not dropped with it. The capture is stopped first so that the
// buffers only empty from here on.
void SinspEventPublisher::drainAfterStop(DropWatch& drops) {
    SinspPrivateData& p = *priv;
    if (!p.captureOpen.load()) {
        return;
    }
    try {
        p.inspector->stop_capture();
    } catch (const std::exception&) {
        // An engine without a stop step (the test input, a file) still has its events read; the
        // time bound below ends the reading where the buffers keep filling.
    }

    DiagnosticsModule& diagnostics = p.setup.diagnostics;
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    int idleReads = 0;
    while (idleReads < kDrainIdleReads && std::chrono::steady_clock::now() < deadline) {
        sinsp_evt* event = nullptr;
        int32_t result = SCAP_SUCCESS;
        try {
            result = p.inspector->next(&event);
        } catch (const std::exception&) {
            return;
        }
        if (result == SCAP_TIMEOUT) {
            ++idleReads;
            continue;
        }
        if (result == SCAP_FILTERED_EVENT) {
            continue;
        }
        if (result != SCAP_SUCCESS) {
            return;  // the end of the input or a failed read: nothing more will come
        }
        idleReads = 0;
        diagnostics.increment(DiagnosticsCounter::EVENTS_RECEIVED);
        dispatch(event);
        if (p.setup.readProgress != nullptr && isKernelEvent(*event)) {
            p.setup.readProgress->readThrough(event->get_ts());
            drops.told = std::max(drops.told, event->get_ts());
        }
    }
    // Once stopped, the kernel stamps nothing more: one read of the counter covers all read.
    if (p.setup.readProgress != nullptr) {
        readDrops(drops);
    }
}

void SinspEventPublisher::dispatch(sinsp_evt* event) {
    SinspPrivateData& p = *priv;
    std::shared_lock<std::shared_mutex> guard(p.dispatchLock);
    const uint16_t type = event->get_type();
    if (type >= p.observersByType.size()) {
        return;
    }
    LiveTypeCounters& counters = p.typeCounters[type];
    LiveTypeCounters::bump(counters.in);
    const std::vector<EventObserver*>& list = p.observersByType[type];
    if (list.empty()) {
        return;
    }
    LiveTypeCounters::bump(counters.dispatched);
    bool used = false;
    for (EventObserver* observer : list) {
        // One observer's failure must neither end the capture nor keep the event from the others.
        try {
            used = observer->handleEvent(event) || used;
        } catch (const std::exception& e) {
            if (worthLogging(++p.observerFailures)) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:590 observer failed on event {}: {} ({} times)",
                           type, Agent::escapeForLog(e.what()), p.observerFailures);
            }
        } catch (...) {
            if (worthLogging(++p.observerFailures)) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:595 observer failed on event {} ({} times)",
                           type, p.observerFailures);
            }
        }
    }
    if (used) {
        LiveTypeCounters::bump(counters.used);
    }
}

}  // namespace falco
