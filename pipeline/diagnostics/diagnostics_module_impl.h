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

#include "pipeline/diagnostics_module.h"
#include "pipeline/telemetry_sink.h"

namespace telem {
class AgentStatsEvent;
}  // namespace telem

// The diagnostics module: keeps the counters and, on its worker, sends them as agent statistics
// at start and every `diagnostics.interval` seconds, and the cached warning lines every step.
class DiagnosticsModuleImpl final : public DiagnosticsModule {
public:
    using TakeLogLines = std::function<void(std::list<std::string>&, int32_t&)>;

    // Production defaults; tests replace what they need.
    struct Options {
        TelemetrySink* sink = nullptr;         // null: the process-wide bundler
        std::chrono::milliseconds step{10000};  // one step counts as 10 s whatever its real length
        TakeLogLines takeLogLines;              // empty: the logger's cached lines
    };

    static constexpr int32_t kDefaultIntervalSeconds = 21600;
    static constexpr int32_t kMinIntervalSeconds = 60;
    static constexpr uint64_t kStepSeconds = 10;

    DiagnosticsModuleImpl();
    explicit DiagnosticsModuleImpl(Options options);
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
    void fillStatsEvent(telem::AgentStatsEvent& event, uint64_t timestampNs);

    // The statistics interval the worker uses, in seconds.
    int32_t reportInterval() const { return reportInterval_.load(); }

private:
    void run();
    void readIntervalOverride();
    void stopWorker();

    Options options_;

    std::mutex mutex_;  // guards counters_ and stopRequested_; the worker's timed wait uses it
    std::condition_variable wake_;
    std::array<uint64_t, kDiagnosticsCounterCount> counters_{};
    bool stopRequested_ = false;

    std::thread worker_;
    // Written by the worker only, before its first report.
    std::atomic<int32_t> reportInterval_{kDefaultIntervalSeconds};
};
