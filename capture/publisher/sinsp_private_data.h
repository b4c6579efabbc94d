#pragma once

// The state behind SinspEventPublisher, shared by the publisher's sources (event loop, driver open,
// interest tables). Includes the capture library: for the publisher's .cpp files only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <libsinsp/sinsp.h>

#include "capture/publisher/event_observer.h"
#include "capture/publisher/publisher_config_observer.h"
#include "capture/publisher/sinsp_event_publisher.h"
#include "core/module/waitable_flag.h"

namespace falco {

// EventTypeCounters as the loop keeps them: one writer (the loop), readers on other threads.
struct LiveTypeCounters {
    std::atomic<uint64_t> in{0};
    std::atomic<uint64_t> dispatched{0};
    std::atomic<uint64_t> used{0};

    // The loop is the only writer, so a relaxed load and store is enough and costs no locked
    // instruction.
    static void bump(std::atomic<uint64_t>& counter) {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};

struct SinspEventPublisher::SinspPrivateData {
    explicit SinspPrivateData(PublisherSetup parts);

    // Rebuilds observersByType for the tier and switches the system calls of event types that
    // gained or lost all their observers.
    void applyConfig(uint8_t tier);
    // Needs dispatchLock held exclusively.
    void rebuildDispatch(uint8_t tier);
    // applyConfig with the tier configured now.
    void refreshTier();
    // After a failed open: a fresh inspector, so that the next attempt starts from a clean state.
    void resetInspector();
    // After a successful open: sets captureOpen under dispatchLock.
    void markCaptureOpen();

    PublisherSetup setup;

    std::thread loopThread;
    // Set by stop (cleared by start); the loop and the open step's pauses wait on it.
    WaitableFlag stopRequest;
    std::unique_ptr<sinsp> inspector;
    std::vector<std::shared_ptr<EventObserver>> observers;
    // Which observers get each event type; the pointers are owned by `observers`.
    std::vector<std::vector<EventObserver*>> observersByType;
    std::vector<LiveTypeCounters> typeCounters;
    // Shared while one event is dispatched; exclusive while observersByType is rebuilt and system
    // calls are switched, and while the capture is opened for switching or closed.
    std::shared_mutex dispatchLock;
    std::shared_ptr<PublisherConfigObserver> configObserver;
    // The event types any observer wants at the highest tier: what the capture is opened with.
    std::set<int> wantedEvents;
    // The capture has been opened and started. Changed only under dispatchLock held exclusively,
    // so that system calls are switched only on an open capture; read without it by isCapturing.
    std::atomic<bool> captureOpen{false};

    uint64_t observerFailures = 0;  // loop thread only
};

}  // namespace falco
