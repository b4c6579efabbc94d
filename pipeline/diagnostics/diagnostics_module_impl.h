#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/diagnostics/diagnostics_module.h"
#include "pipeline/telemetry_sink.h"
#include "shared/clock.h"

// Forward declared to keep the generated protobuf headers out of this header.
namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace telem {
class AgentStatsEvent;
}  // namespace telem

// The diagnostics module: keeps the counters and, on its worker, sends them as agent statistics
// at start and every `diagnostics.interval` seconds, and the cached warning lines every step.
//
// Threads: one worker, started by init() and joined by shutdown(); increment and set from any
// thread.
class DiagnosticsModuleImpl final : public DiagnosticsModule {
public:
    // Moves the cached log lines into the list and gives the number of lines dropped.
    using TakeLogLines = std::function<void(std::list<std::string>&, int32_t&)>;

    static constexpr int32_t kDefaultIntervalSeconds = 21600;
    static constexpr int32_t kMinIntervalSeconds = 60;
    static constexpr uint64_t kStepSeconds = 10;
    static constexpr std::chrono::milliseconds kStep{10000};

    // `sink` receives the reports as serialized messages; `clock` stamps them and measures the
    // uptime; `takeLogLines` is asked for the cached lines every step. One step waits `step` but
    // counts as 10 s whatever its real length. Sink and clock must outlive the module.
    DiagnosticsModuleImpl(TelemetrySink& sink, const Agent::Clock& clock, TakeLogLines takeLogLines,
                          std::chrono::milliseconds step = kStep);
    ~DiagnosticsModuleImpl() override;

    std::string getName() override;
    bool init() override;
    bool shutdown() override;

    using DiagnosticsModule::increment;
    using DiagnosticsModule::set;
    void increment(uint32_t counter) override;
    void set(uint32_t counter, uint64_t value) override;

    // One telem.LogMessage of the lines, or one telem.AgentStatsEvent of the counters, posted to
    // the sink as serialized messages.
    void reportLogs(const std::list<std::string>& lines);
    void reportStats();
    // The statistics message as reportStats builds it, with the given time stamp.
    void fillStatsEvent(uint64_t timestampNs, telem::AgentStatsEvent& event);

    // The statistics interval the worker uses, in seconds.
    int32_t reportInterval() const { return reportInterval_.load(); }

private:
    void run();
    void readIntervalOverride();
    void stopWorker();
    // Posts the message as serialized bytes of kind `kind`.
    void postMessage(const google::protobuf::MessageLite& message, int32_t kind);

    TelemetrySink& sink_;
    const Agent::Clock& clock_;
    const TakeLogLines takeLogLines_;
    const std::chrono::milliseconds step_;

    std::mutex mutex_;  // guards counters_ and stopRequested_; the worker's timed wait uses it
    std::condition_variable wake_;
    std::array<uint64_t, kDiagnosticsCounterCount> counters_{};
    bool stopRequested_ = false;

    std::thread worker_;
    // Written by the worker only, before its first report.
    std::atomic<int32_t> reportInterval_{kDefaultIntervalSeconds};
};
