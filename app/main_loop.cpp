/*
 * run blocks on the stop flag for one tick at a time and calls tick after each timeout. tick
 * advances two independent member counters. Every 31 ticks it forwards the updater status and
 * reports flows; every 61 ticks it rechecks the override file; the everyTick hook runs last. The
 * counters, the flow report count and the override state persist across ticks. Only the stop flag
 * is touched from outside the loop's thread.
 */
#include "app/main_loop.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/config/config_loader.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "pipeline/telemetry_sink.h"
#include "records/upgrade_status_event_data.h"
#include "response/maintenance/updater_status.h"
#include "shared/clock.h"
#include "shared/file_utils.h"

namespace Agent {

namespace {
constexpr LogSite kLog{LogComponent::Core, 0xb359};
}  // namespace

MainLoop::MainLoop(WaitableFlag& stopFlag, TelemetrySink& sink, FlowReporter flowReporter,
                   ConfigProps& config, const Clock& clock, Settings settings)
    : stopFlag_(stopFlag),
      sink_(sink),
      flowReporter_(std::move(flowReporter)),
      config_(config),
      clock_(clock),
      settings_(std::move(settings)) {}

void MainLoop::run() {
    // waitFor takes the tick as whole milliseconds in an int.
    const int tickMs = static_cast<int>(settings_.tick.count());
    while (!stopFlag_.waitFor(true, tickMs)) {
        // waitFor gives false also when its lock fails; only a flag that is really set ends the
        // loop.
        if (stopFlag_.get()) {
            break;
        }
        tick();
    }
}

void MainLoop::tick() {
    // A burst of limited lines is reported once its window ends, also when nothing follows it.
    reportSuppressedLogLines(clock_);
    // Both counters start at 0, so the first status forward follows tick 31 and the first override
    // check follows tick 61. The two coincide every 1891 ticks (31 × 61).
    if (++ticks31_ == 31) {
        forwardUpdaterStatus();
        reportFlows();
        ticks31_ = 0;
    }
    if (++ticks61_ == 61) {
        recheckOverride();
        ticks61_ = 0;
    }
    if (settings_.everyTick) {
        settings_.everyTick();
    }
}

void MainLoop::forwardUpdaterStatus() {
    auto record = std::make_shared<abschema::UpgradeStatusEventData>();
    const Result result = readUpdaterStatus(record);
    if (result.code == 0) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:117 statver: {}", record->requestedVersion);
        sink_.postTelemetry(std::move(record));
        return;
    }
    // Code -7 gets no warning. Every failure, -7 included, ends with the trace line.
    if (result.code != -7) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:111 {} {}", result.code, result.message);
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:113 No upgrade status available");
}

void MainLoop::reportFlows() {
    const uint64_t nowNs = static_cast<uint64_t>(clock_.coarseRealtimeNs());
    // The count starts at 1, so reports 1, 2 and 3 pass purge false and report 4 passes true. The
    // first purge therefore comes at tick 124.
    const uint64_t call = flowReportCalls_++;
    flowReporter_(&sink_, nowNs, call % 4 == 0);
}

void MainLoop::recheckOverride() {
    const bool overrideExists = FSUtils::pathExists(settings_.overridePath);
    if (overrideExists) {
        // An unchanged override file costs no reload. After a failed load, overrideApplied_ keeps
        // its previous value.
        if (!overrideConfigChanged(settings_.overridePath, config_)) {
            return;
        }
        const Result result = loadConfig(settings_.configPath, settings_.overridePath, config_);
        if (result.code == 0) {
            overrideApplied_ = true;
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:176 {} {}", result.code, result.message);
        }
        return;
    }
    // Without the file, only the first check after an applied override reloads agent.conf alone.
    // The flag is cleared even when that reload fails, so the reload is not retried every 61
    // ticks.
    if (overrideApplied_) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:155 reloading agent config");
        const Result result = loadConfig(settings_.configPath, "", config_);
        if (result.code != 0) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:160 {} {}", result.code, result.message);
        }
        overrideApplied_ = false;
    }
}

}  // namespace Agent
