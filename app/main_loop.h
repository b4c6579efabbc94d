#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/module/waitable_flag.h"
#include "shared/non_copyable.h"

class ConfigProps;
class TelemetrySink;

namespace Agent {

class Clock;

// The daemon's main loop: waits on the stop flag in ticks and carries the periodic duties.
// Every 31st tick it forwards the updater's status to the sink and triggers the flow report (every
// fourth report also purges ended flows); every 61st tick it re-checks the local override file and
// reloads the configuration into `config` when that changed, or once after the override went away.
// Every tick ends with the settings' `everyTick` step, when one is given.
// Threads: runs on the thread that calls run() (the main thread); the stop flag is set from a
// signal handler.
class MainLoop : NonCopyable {
public:
    using FlowReporter = std::function<void(TelemetrySink* sink, uint64_t nowNs, bool purge)>;

    struct Settings {
        std::chrono::milliseconds tick{1000};
        std::string configPath;    // agent.conf
        std::string overridePath;  // the local override file
        std::function<void()> everyTick;
    };

    // The flow report is stamped with the coarse real time of `clock`.
    MainLoop(WaitableFlag& stopFlag, TelemetrySink& sink, FlowReporter flowReporter,
             ConfigProps& config, const Clock& clock, Settings settings);

    // Runs until the stop flag is set; a stop is seen at the end of the current tick at the latest.
    void run();

    // The work due after one elapsed tick.
    void tick();

private:
    void forwardUpdaterStatus();
    void reportFlows();
    void recheckOverride();

    WaitableFlag& stopFlag_;
    TelemetrySink& sink_;
    FlowReporter flowReporter_;
    ConfigProps& config_;
    const Clock& clock_;
    Settings settings_;

    unsigned ticks31_ = 0;
    unsigned ticks61_ = 0;
    uint64_t flowReportCalls_ = 1;
    // The last load is taken to have applied the override file; true at start, so that the first
    // check without an override file reloads agent.conf alone once.
    bool overrideApplied_ = true;
};

}  // namespace Agent
