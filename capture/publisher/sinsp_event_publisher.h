#pragma once

// The one place where captured events enter the agent. The publisher owns the capture library's
// inspector and the event observers. start() posts the process table once, then its event-loop
// thread opens the capture (modern BPF probe or kernel-module devices, retried until it works),
// reads events one by one and hands each to the observers registered for its event type. The
// configured capture tier decides which observers are registered and, after a change at run time,
// which system calls the capture asks for.
//
// Threads: one event-loop thread, started by start() and joined by stop(), which wakes it from its
// pauses; configuration loads re-apply the tier from the loading thread; typeCounters and
// isCapturing from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/publisher/capture_driver_open.h"
#include "capture/publisher/event_observer.h"
#include "capture/publisher/event_publisher_interface.h"
#include "capture/publisher/read_progress.h"

class sinsp;
struct scap_stats;
class DiagnosticsModule;
class LinuxDriverControls;

namespace Agent {
class ConfigObserverManager;
}  // namespace Agent

namespace falco {

// Counts of one event type.
struct EventTypeCounters {
    uint64_t in = 0;          // read from the capture
    uint64_t dispatched = 0;  // of those, with at least one registered observer
    uint64_t used = 0;        // of those, used by at least one observer
};

// What a publisher is made of. The capture module gives the agent's publisher the agent's
// observers, the start-up scan into the process sink and the agent's driver controls; tests supply
// their own parts. The two services must outlive the publisher.
struct PublisherSetup {
    PublisherSetup(DiagnosticsModule& diagnosticsModule,
                   Agent::ConfigObserverManager& configObserverManager)
        : diagnostics(diagnosticsModule), configObservers(configObserverManager) {}

    // Counts the events read and the events the capture dropped.
    DiagnosticsModule& diagnostics;
    // Where the publisher registers to hear of configuration loads (and unregisters at its end).
    Agent::ConfigObserverManager& configObservers;
    // The observers in dispatch order; the publisher keeps them alive.
    std::vector<std::shared_ptr<EventObserver>> observers;
    // Posts the process table, once, in start(); empty: no start-up scan.
    std::function<void()> scanProcesses;
    // Opens and starts the capture on the event-loop thread instead of the driver open step (for
    // instance on the library's test input). An exception it raises is logged and nothing is read.
    std::function<void(sinsp&)> openCapture;
    // The driver controls that the open step asks; needed unless openCapture is given.
    std::shared_ptr<LinuxDriverControls> driverControls;
    // The kernel module's device whose presence lets the open step try the module. Tests point it
    // at a path of their own (and stand in openKernelModule), so that what they see does not
    // depend on whether this host has the module.
    std::string kernelModuleDevice = kernelModuleDevicePath();
    // How the open step opens the kernel module's capture, with the buffer size in bytes and the
    // system-call codes; empty: the capture library's kernel-module engine. Tests stand another
    // engine in for a module that is not loaded. An exception it raises is a failed attempt.
    std::function<void(sinsp&, unsigned long, const std::set<uint32_t>&)> openKernelModule;
    // How the open step opens the modern BPF probe, with the buffer size in bytes, the CPUs that
    // share one ring buffer, whether only online CPUs get one, and the system-call codes; empty:
    // the capture library's probe. Tests stand another engine in where the probe cannot load.
    std::function<void(sinsp&, unsigned long, uint16_t, bool, const std::set<uint32_t>&)>
        openModernBpf;
    // Reads the capture's counters into the zeroed record; empty: the inspector's own
    // (sinsp::get_capture_stats). Tests stand in counters of their own, with drops a test input
    // cannot make.
    std::function<void(sinsp&, scap_stats&)> captureStats;
    // Makes the capture library's inspector, at construction and anew after each failed open;
    // empty: the library's own. The publisher turns user look-ups off on whatever is made. Tests
    // stand in an inspector whose reads fail where they choose.
    std::function<std::unique_ptr<sinsp>()> makeInspector;
    // The length of one second of the publisher's pauses: those of the open step and the one after
    // a failed read.
    std::chrono::milliseconds pauseSecond{1000};
    // Told how far the loop has read; null: no one is. Must outlive the publisher.
    ReadProgress* readProgress = nullptr;
};

class SinspEventPublisher : public virtual IEventPublisherInterface {
public:
    // A publisher of the parts that `makeSetup` gives, stored in `slot` (replacing what was
    // there). False when it could not be made; the cause is logged. The parts are made here, so
    // that a failure to make them is reported as the publisher's.
    [[nodiscard]] static bool create(std::unique_ptr<IEventPublisherInterface>& slot,
                                     const std::function<PublisherSetup()>& makeSetup);
    // A publisher of the given parts; null when it could not be made (also when it has neither an
    // openCapture nor driver controls).
    static std::unique_ptr<SinspEventPublisher> create(PublisherSetup setup);

    ~SinspEventPublisher() override;

    // Posts the process table, then starts the event loop. False when the loop's thread could not
    // be started.
    [[nodiscard]] bool start() override;
    // Stops and joins the event loop, closes the capture and logs the per-type counts. Always true.
    [[nodiscard]] bool stop() override;

    // A copy of the per-type counters (kEventTypeCount entries); may be read while the loop runs.
    std::vector<EventTypeCounters> typeCounters() const;
    // Whether the capture has been opened and started.
    bool isCapturing() const;

    struct SinspPrivateData;

private:
    explicit SinspEventPublisher(PublisherSetup setup);

    void run();
    void readEvents();
    void openDriver();
    struct DropWatch;
    void drainAfterStop(DropWatch& drops);
    void dispatch(sinsp_evt* event);
    // Reads the capture's drop counter (see DropWatch in the source).
    void readDrops(DropWatch& watch);
    // Waits `duration` or until stop; false when the publisher was stopped.
    bool pause(std::chrono::milliseconds duration);

    std::unique_ptr<SinspPrivateData> priv;
};

}  // namespace falco
