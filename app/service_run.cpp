/*
 * ServiceRun records what it has tried to start, in flags and in called_, so that stopAll after a
 * full or partial startAll stops exactly that. It stops modules first, then the bundler, the
 * upload service and the channel. startAll walks a fixed chain and returns at the first failure. A
 * std::system_error thrown by any start becomes a logged false; other exception types pass
 * through.
 */
#include "app/service_run.h"

#include <system_error>

#include "core/logging/log.h"
#include "core/module/module_base.h"

namespace Agent {

namespace {

// The start-up's lines share the source id of the program's start-up and shutdown.
constexpr LogSite kLog{LogComponent::Core, 0xb359};

}  // namespace

ServiceRun::ServiceRun(Channel& channel, Bundler& bundler, Upload& upload, const Modules& modules,
                       bool dnsEnabled)
    : channel_(channel),
      bundler_(bundler),
      upload_(upload),
      modules_(modules),
      dnsEnabled_(dnsEnabled) {}

bool ServiceRun::startModule(ModuleBase& module) {
    // A module whose start failed is stopped too: a slow init goes on in its thread.
    called_.push_back(&module);
    // The module is recorded before its start runs, so one whose start throws is still stopped.
    return module.start();
}

bool ServiceRun::startAll() {
    try {
        // The flag is set before the start, so a failed channel start still gets its stop. In that
        // case stopAll stops only the channel, since nothing else has been marked.
        channelStarted_ = true;
        if (!channel_.start()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:383 Module start error");
            return false;
        }
        // Both worker flags are also set before their start, so a start that throws is still
        // stopped.
        bundlerStarted_ = true;
        bundler_.start();
        uploadStarted_ = true;
        upload_.start();

        if (!startModule(modules_.capture)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:393 Module start error");
            return false;
        }
        if (!startModule(modules_.utmpReader)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:399 Module start error");
            return false;
        }
        if (!startModule(modules_.authLogReader)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:405 Module start error");
            return false;
        }
        if (!startModule(modules_.fileSink)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:411 Module start error");
            return false;
        }
        if (!startModule(modules_.processSink)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:417 Module start error");
            return false;
        }
        if (!startModule(modules_.miscSink)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:423 Module start error");
            return false;
        }
        if (!startModule(modules_.diagnostics)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:429 Module start error");
            return false;
        }
        // With DNS disabled the short-circuit skips startModule, so the runner is not recorded
        // here.
        if (dnsEnabled_ && !startModule(modules_.dnsRunner)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:437 Module start error");
            return false;
        }
    } catch (const std::system_error& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:444 {}", e.what());
        return false;
    }
    // The shutdown stops the DNS runner whether or not it runs; stopping one that never started
    // only sets its stop flag.
    if (!dnsEnabled_) {
        // Recorded last, so after a full start-up the runner is stopped right after diagnostics.
        called_.push_back(&modules_.dnsRunner);
    }
    return true;
}

bool ServiceRun::stopAll() {
    bool modulesEnded = true;
    for (ModuleBase* module : called_) {
        // stop() comes before && so that every module is stopped even after one has failed.
        // Reversed, the short-circuit would skip the rest.
        modulesEnded = module->stop() && modulesEnded;
    }
    if (bundlerStarted_) {
        bundler_.stop();
    }
    if (uploadStarted_) {
        upload_.stop();
    }
    // A failed channel stop is logged but leaves the result unchanged; the result covers module
    // threads only.
    if (channelStarted_ && !channel_.stop()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:466 Servercomms Error");
    }
    return modulesEnded;
}

}  // namespace Agent
