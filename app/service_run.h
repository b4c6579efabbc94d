#pragma once

#include <vector>

#include "shared/non_copyable.h"

// Only references to modules are kept here; the module framework stays out of this header.
class ModuleBase;

namespace Agent {

// Starts the agent's services and modules in their fixed order and stops what it started, so that
// a failed start-up stops exactly what it started. The order: the channel, the bundler, the upload
// service, then the modules "falco", "utmplogreader", "AuthLogReader", "FileMod", "Process",
// "Misc", "diags" and, when DNS inspection is enabled, "DPI". Every failure logs its own line.
// Threads: the main thread only (the modules start threads of their own).
class ServiceRun : NonCopyable {
public:
    // The channel to the service: it starts first and stops last; its start and stop can fail.
    class Channel {
    public:
        virtual ~Channel() = default;
        [[nodiscard]] virtual bool start() = 0;
        [[nodiscard]] virtual bool stop() = 0;
    };

    // A service whose start and stop report no failure (the bundler, the upload service).
    class Worker {
    public:
        virtual ~Worker() = default;
        virtual void start() = 0;
        virtual void stop() = 0;
    };

    // The bundler and the upload service each have a type of their own: handed over in each
    // other's place, they would start in the wrong order, and that must not compile.
    class Bundler : public Worker {};
    class Upload : public Worker {};

    // The modules by their role; the start order is this class's, not the caller's.
    struct Modules {
        ModuleBase& capture;        // "falco"
        ModuleBase& utmpReader;     // "utmplogreader"
        ModuleBase& authLogReader;  // "AuthLogReader"
        ModuleBase& fileSink;       // "FileMod"
        ModuleBase& processSink;    // "Process"
        ModuleBase& miscSink;       // "Misc"
        ModuleBase& diagnostics;    // "diags"
        ModuleBase& dnsRunner;      // "DPI": started only when `dnsEnabled`, stopped in any case
    };

    ServiceRun(Channel& channel, Bundler& bundler, Upload& upload, const Modules& modules,
               bool dnsEnabled);

    // Starts everything in order; false at the first failure (already logged), and nothing after
    // it is started.
    [[nodiscard]] bool startAll();

    // Stops what was started: every module whose start was called (after a complete start-up all
    // eight, the DNS runner also when it was not started), in start order, then the bundler, the
    // upload service and the channel. False when some module thread did not end in time.
    [[nodiscard]] bool stopAll();

private:
    [[nodiscard]] bool startModule(ModuleBase& module);

    Channel& channel_;
    Bundler& bundler_;
    Upload& upload_;
    const Modules modules_;
    const bool dnsEnabled_;

    bool channelStarted_ = false;
    bool bundlerStarted_ = false;
    bool uploadStarted_ = false;
    std::vector<ModuleBase*> called_;  // every module whose start was called, in start order
};

}  // namespace Agent
