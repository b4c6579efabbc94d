#include "capture/falco_module.h"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/driver/linux_driver_controls.h"
#include "capture/file/file_config_observer.h"
#include "capture/file/file_observer.h"
#include "capture/misc/ptrace_observer.h"
#include "capture/misc/volume_observer.h"
#include "capture/network/flow_cache.h"
#include "capture/network/netsniff_observer.h"
#include "capture/network/network_observer.h"
#include "capture/process/capture_exec_history.h"
#include "capture/process/gone_process_sweep.h"
#include "capture/process/interpreter_file_watcher.h"
#include "capture/process/process_chain_map.h"
#include "capture/process/process_info_cache.h"
#include "capture/process/process_observer.h"
#include "capture/process/process_record_builder.h"
#include "capture/publisher/event_publisher_interface.h"
#include "capture/publisher/sinsp_event_publisher.h"
#include "core/config/config_observer.h"
#include "core/config/config_props.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "pipeline/sinks/file_mod_sink.h"
#include "pipeline/sinks/misc_sink.h"
#include "pipeline/sinks/process_sink.h"
#include "pipeline/telemetry_bundler.h"

namespace falco {

namespace {
constexpr Agent::LogSite kLog{Agent::LogComponent::Capture, 0xa858};
constexpr std::chrono::milliseconds kStartDelay{100};

// The agent's observers, in dispatch order, each with the sink its records go to.
std::vector<std::shared_ptr<EventObserver>> agentObservers() {
    return {
        SinspEventFileObserver::create(&FileModSink::instance(), FileConfigObserver::instance(),
                                       special::ProcessFileWatcher::instance(),
                                       AgentPaths::instance().installRoot()),
        SinspEventNetworkObserver::create(&TelemetryBundler::instance(), FlowCache::instance(),
                                          SinspEventNetworkObserver::aggregateDnsSetting()),
        SinspEventProcessObserver::create(ProcessSink::instance(), ProcessInfoCache::instance(),
                                          ProcessChainMap::instance(),
                                          special::ProcessFileWatcher::instance()),
        SinspEventPtraceObserver::create(&MiscSink::instance(), ProcessInfoCache::instance()),
        SinspEventNetSniffObserver::create(&TelemetryBundler::instance()),
        SinspEventVolumeObserver::create(&MiscSink::instance()),
        CaptureExecHistory::instance(),
    };
}

// The agent's driver controls: one object for the whole run, so that whether this process opened
// the probe is remembered across publishers.
std::shared_ptr<LinuxDriverControls> agentDriverControls() {
    static const std::shared_ptr<LinuxDriverControls> controls = LinuxDriverControls::create();
    return controls;
}

// The agent's publisher: made at the module's init, when the services it feeds can be made (the
// global module itself is built before main has found the installation root).
PublisherSetup agentPublisherSetup() {
    PublisherSetup setup(DiagnosticsModule::instance(), Agent::ConfigObserverManager::instance());
    setup.observers = agentObservers();
    setup.scanProcesses = [&sink = ProcessSink::instance(), &cache = ProcessInfoCache::instance()] {
        scanInitialProcesses(sink, cache);
    };
    setup.driverControls = agentDriverControls();
    setup.readProgress = &GoneProcessSweep::instance();
    return setup;
}

}  // namespace

struct FalcoModule::State {
    PublisherFactory factory;
    std::thread worker;
    std::promise<void> stopPromise;
    std::unique_ptr<IEventPublisherInterface> publisher;
};

FalcoModule::FalcoModule()
    : FalcoModule([](std::unique_ptr<IEventPublisherInterface>& slot) {
          return SinspEventPublisher::create(slot, agentPublisherSetup);
      }) {}

FalcoModule::FalcoModule(PublisherFactory factory) : state_(std::make_unique<State>()) {
    state_->factory = std::move(factory);
}

FalcoModule::~FalcoModule() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    if (state_->worker.joinable()) {
        OMBREL_LOG('E', kLog,
                   "{:02d} {:x}:36 FalcoModule::~FalcoModule() - main thread still running!");
        state_->worker.join();
    }
    state_->publisher.reset();
}

std::string FalcoModule::getName() {
    static const std::string name = "falco";
    return name;
}

bool FalcoModule::init() {
    if (!state_->factory(state_->publisher) || !state_->publisher) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:47 Unable to create publisher");
        return false;
    }
    // Each start gets a promise of its own: a promise is fulfilled once and gives its future
    // once, so a module started again after a stop could neither wait on the old one nor be woken
    // by it.
    state_->stopPromise = std::promise<void>();
    std::future<void> stopRequested = state_->stopPromise.get_future();
    try {
        state_->worker = std::thread(&FalcoModule::run, this, std::move(stopRequested));
    } catch (const std::system_error& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:51 {}", e.what());
        return false;
    }
    return true;
}

void FalcoModule::run(std::future<void> stopRequested) {
    OMBREL_LOG('I', kLog, "{:02d} {:x}:78 ");
    std::this_thread::sleep_for(kStartDelay);
    IEventPublisherInterface* publisher = state_->publisher.get();
    if (!publisher->start()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:88 Falco collection error");
        return;
    }
    stopRequested.wait();
    if (!publisher->stop()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:100 Falco collection error");
    }
}

bool FalcoModule::shutdown() {
    try {
        state_->stopPromise.set_value();
    } catch (const std::future_error&) {
        // Already fulfilled: a second shutdown has nothing more to wake.
    }
    if (state_->worker.joinable()) {
        state_->worker.join();
    }
    // The publisher goes now rather than at exit: it unregisters from the configuration registry
    // and closes the capture library, which must not happen after those are destroyed.
    state_->publisher.reset();
    return true;
}

FalcoModule gFalcoModule;

}  // namespace falco
