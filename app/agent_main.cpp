#include "app/agent_main.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/enrolment/command_line.h"
#include "app/isolation_notifiers.h"
#include "app/leftover_temporaries.h"
#include "app/main_loop.h"
#include "app/service_run.h"
#include "capture/auth_log_reader.h"
#include "capture/falco_module.h"
#include "capture/netflow_report.h"
#include "capture/packet_inspect_runner.h"
#include "capture/process/capture_exec_history.h"
#include "capture/utmp_log_reader.h"
#include "comms/http_client.h"
#include "comms/registration_service.h"
#include "comms/server_comm_service.h"
#include "comms/user_agent.h"
#include "core/config/config_loader.h"
#include "core/config/config_observer.h"
#include "core/config/config_props.h"
#include "core/config/log_level_config.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/exec/program_lookup.h"
#include "core/logging/log.h"
#include "core/logging/logger.h"
#include "core/memory/heap_retention.h"
#include "core/memory/quiet_heap_return.h"
#include "core/module/module_base.h"
#include "core/module/test_settings.h"
#include "core/module/waitable_flag.h"
#include "core/paths/agent_paths.h"
#include "core/pidfile/scoped_pid_file.h"
#include "core/version/version_utils.h"
#include "pipeline/sinks/file_mod_sink.h"
#include "pipeline/sinks/misc_sink.h"
#include "pipeline/sinks/process_sink.h"
#include "pipeline/telemetry_bundler.h"
#include "response/isolation/host_isolation_handler_impl.h"
#include "response/isolation/isolation.h"
#include "response/isolation/isolation_host_source.h"
#include "response/maintenance/uninstall_handler_impl.h"
#include "response/notify/isolation_observer_manager.h"
#include "response/upload/file_upload.h"
#include "response/upload/upload_fetch_handler.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Core, 0xb359};
constexpr std::chrono::milliseconds kTick{1000};

// The main stop flag: set from signal context, never cleared.
WaitableFlag gStopFlag;

std::chrono::milliseconds tickLength() {
    return TestSettings::milliseconds("OMBREL_TEST_TICK_MS", kTick).value_or(kTick);
}

void installStopHandler() {
    struct sigaction action {};
    action.sa_handler = handleStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGPIPE, SIGTERM}) {
        ::sigaction(signal, &action, nullptr);
    }
}

// The real channel, bundler and upload service as the start-up sees them.
class ServerChannel final : public ServiceRun::Channel {
public:
    bool start() override {
        // The channel's start cannot fail; the test setting that fails module starts stands in
        // for a failure here, so that the daemon's failure path is tested from its first step.
        return !TestSettings::names("OMBREL_TEST_FAIL_INIT", "servercomm") &&
               Comms::ServerCommService::instance().start();
    }
    bool stop() override { return Comms::ServerCommService::instance().stop(); }
};

class BundlerWorker final : public ServiceRun::Bundler {
public:
    void start() override { TelemetryBundler::instance().start(); }
    void stop() override {
        // The capture has ended: what the flows did since the last periodic report would be lost
        // with the process, so it is reported while the bundler still takes records.
        falco::reportLastNetflows(&TelemetryBundler::instance(),
                                  static_cast<uint64_t>(Clock::system().coarseRealtimeNs()));
        TelemetryBundler::instance().stop();
    }
};

class UploadWorker final : public ServiceRun::Upload {
public:
    void start() override { FileUpload::instance().start(); }
    void stop() override { FileUpload::instance().stop(); }
};

// Ends the process when a module thread is still running: returning from main would wait for it
// forever in the module's destructor. _Exit skips every destructor, the isolation's among them, so
// an isolation still in force is lifted here as that destructor would: a host must not stay cut
// off because one module hung in its stop. The PID file is released too.
[[noreturn]] void endWithThreadsRunning(std::optional<ScopedPIDFile>& pidFile, int result) {
    Isolation& isolation = Isolation::instance();
    if (isolation.state() == IsolationState::Isolated) {
        // A failure is logged by the isolation; nothing more can be done on the way out.
        (void)isolation.requestState(IsolationState::Unisolated, "shutdown");
    }
    pidFile.reset();
    // An error line also flushes the log.
    OMBREL_LOG('E', kLog, "{:02d} {:x}:480 module threads still running; exiting {}", result);
    std::_Exit(result);
}

}  // namespace

void handleStopSignal(int /*signal*/) { gStopFlag.setFromSignal(true); }

int agentMain(int argc, char** argv) {
    AgentPaths::setInstallRoot(AgentPaths::installRootFromExecutable(argc > 0 ? argv[0] : ""));

    if (::geteuid() != 0) {
        std::fputs("not running as root", stderr);
        return -1;
    }
    if (argc > 1) {
        return runCommandLine(argc, argv);
    }
    keepHeapAcrossBursts();

    const AgentPaths& paths = AgentPaths::instance();
    if (!initLogging("ombrel", paths.agentLogFile(), 3)) {
        std::fputs("Failed to initialize the logger\n", stderr);
        return -1;
    }

    std::optional<ScopedPIDFile> pidFile = ScopedPIDFile::create(
        paths.agentPidFile(), std::filesystem::path(paths.binDir()) / "ombrel");
    if (!pidFile) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:708 {} : {}", "Ombrel already running", 17);
        return 1;
    }

    // Only now: another agent that still runs keeps the PID file, and its temporaries with it.
    for (const std::string& path : removeLeftoverTemporaries(paths)) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:712 removed leftover {}", escapeForLog(path));
    }

    installStopHandler();

    const Result loaded = loadConfig(paths.configFile(), paths.overrideConfigFile());
    if (loaded.code != 0) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:719 failed loading config");
        return 1;
    }
    applyLogLevels();

    Comms::setProcessUserAgent(buildUserAgent("vellacourts-ombrel"));

    const std::vector<std::shared_ptr<IsolationStateObserver>> isolationNotifiers =
        registerIsolationNotifiers(IsolationObserverManager::instance());
    std::shared_ptr<ConfigObserver> logConfigNotifier =
        std::make_shared<LogConfigNotifier>(ConfigProps::instance());
    ConfigObserverManager::instance().add(logConfigNotifier);
    // A shortened tick (test runs) shortens the channel's pauses in proportion.
    const std::chrono::milliseconds tick = tickLength();
    if (tick != kTick) {
        Comms::setChannelTimings(Comms::ChannelTimings::scaled(static_cast<double>(tick.count()) /
                                                               static_cast<double>(kTick.count())));
    }
    // Test runs give HTTPS exchanges a shorter overall deadline, so that a service that keeps the
    // agent waiting is given up on within seconds.
    if (const auto exchange = TestSettings::milliseconds("OMBREL_TEST_HTTPS_DEADLINE_MS")) {
        Comms::HttpDeadlines deadlines = Comms::HttpClient::defaultDeadlines();
        deadlines.exchange = *exchange;
        Comms::HttpClient::setDefaultDeadlines(deadlines);
    }
    TelemetryBundler::instance().setListener(&Comms::ServerCommService::instance());
    // The process sink asks the capture what processes executed since their records.
    ExecHistoryRelay::instance().answerWith(falco::CaptureExecHistory::instance().get());
    Comms::ServerCommService::instance().setHostIsolationHandler(
        std::make_shared<HostIsolationHandlerImpl>(Isolation::instance(),
                                                   TelemetryBundler::instance(),
                                                   IsolationHostSource::registration()));
    Comms::ServerCommService::instance().setFetchRequestHandler(
        std::make_shared<UploadFetchHandler>(FileUpload::instance()));
    Comms::RegistrationService::instance().setUninstallHandler(
        std::make_shared<UninstallHandlerImpl>());

    // The process records' lookups find a helper ready from the capture's first second.
    ProgramLookup::instance().prepare();

    ServerChannel channel;
    BundlerWorker bundler;
    UploadWorker upload;
    ServiceRun services(
        channel, bundler, upload,
        ServiceRun::Modules{falco::gFalcoModule, gUtmpLogReader, AuthLogReader::instance(),
                            FileModSink::instance(), ProcessSink::instance(), MiscSink::instance(),
                            DiagnosticsModule::instance(), PacketInspectRunner::instance()},
        getConfigBool("dpi.dns.enabled", false));
    if (!services.startAll()) {
        if (!services.stopAll()) {
            endWithThreadsRunning(pidFile, 1);
        }
        return 1;
    }

    OMBREL_LOG('D', kLog, "{:02d} {:x}:745 {}", getAgentVersion());  // started: the version

    // A burst's memory goes back to the system once the agent is quiet again.
    QuietHeapReturn heapReturn(Clock::system());
    MainLoop mainLoop(gStopFlag, TelemetryBundler::instance(), falco::reportNetflows,
                      ConfigProps::instance(), Clock::system(),
                      MainLoop::Settings{tick, paths.configFile(), paths.overrideConfigFile(),
                                         [&heapReturn] { heapReturn.tick(); }});
    mainLoop.run();

    OMBREL_LOG('D', kLog, "{:02d} {:x}:771 ");  // the main loop has ended
    const bool ended = services.stopAll();
    OMBREL_LOG('D', kLog, "{:02d} {:x}:468 ");  // everything has been stopped
    if (!ended) {
        // Whatever the given-up module still held is lost: the stop was not orderly.
        endWithThreadsRunning(pidFile, 1);
    }
    return 0;
}

}  // namespace Agent
