/*
 * Keeps diagnostic counters that any thread may change under one mutex, and runs a worker thread
 * that reports them. Every step the worker forwards cached log lines; at start and then each
 * report interval it sends a statistics snapshot. Both kinds of report are serialized and posted
 * to a sink. init() starts the worker; shutdown() and the destructor stop and join it through
 * stopWorker(), which sets stopRequested_ and wakes the worker's timed wait. The process-wide
 * instance posts to the telemetry bundler, while the constructor lets other instances take their
 * own sink, clock, log source and step.
 */
#include "pipeline/diagnostics/diagnostics_module_impl.h"

#include <stdexcept>
#include <utility>

#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "core/logging/logger.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "pipeline/telemetry_bundler.h"
#include "records/wire_kinds.h"
#include "shared/clock.h"
#include "shared/utf8_text.h"
#include "telemetry/telemetry.pb.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Activity, 0xf7bf};

using Agent::kNsPerSecond;

// The process-wide bundler as the module's sink, looked up at each report. The capture thread
// updates the counters from its start on, also where no report is ever sent, and making the
// bundler creates its first bundle file.
class ProcessBundlerSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        TelemetryBundler::instance().postTelemetry(std::move(record));
    }
    void postSerialized(const std::string& bytes, int type) override {
        TelemetryBundler::instance().postSerialized(bytes, type);
    }
};

}  // namespace

DiagnosticsModule& DiagnosticsModule::instance() {
    // Declared before the module: function-local statics are destroyed in reverse order, so the
    // sink still exists while the module's destructor stops its worker.
    static ProcessBundlerSink bundler;
    static DiagnosticsModuleImpl diagnostics(bundler, Agent::Clock::system(),
                                             Agent::takeCachedLogLines);
    return diagnostics;
}

DiagnosticsModuleImpl::DiagnosticsModuleImpl(TelemetrySink& sink, const Agent::Clock& clock,
                                             TakeLogLines takeLogLines,
                                             std::chrono::milliseconds step)
    : sink_(sink), clock_(clock), takeLogLines_(std::move(takeLogLines)), step_(step) {}

DiagnosticsModuleImpl::~DiagnosticsModuleImpl() {
    // The module thread calls shutdown() on this object: it must end before the object does.
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    stopWorker();
}

std::string DiagnosticsModuleImpl::getName() { return "diags"; }

bool DiagnosticsModuleImpl::init() {
    // Joins a worker left by an earlier init() first, because assigning a new thread over a
    // joinable std::thread calls std::terminate.
    stopWorker();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopWorker() leaves the flag set, so it is cleared before the new worker starts;
        // otherwise the worker would exit at its first wait.
        stopRequested_ = false;
    }
    worker_ = std::thread(&DiagnosticsModuleImpl::run, this);
    return true;
}

bool DiagnosticsModuleImpl::shutdown() {
    stopWorker();
    return true;
}

void DiagnosticsModuleImpl::stopWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under the mutex. The worker checks it under the same mutex in its wait
        // predicate, so a stop cannot slip in between that check and the wait.
        stopRequested_ = true;
    }
    wake_.notify_all();
    // Only a started, not yet joined worker is joined, so a later call, such as the destructor
    // after shutdown(), returns at once.
    if (worker_.joinable()) {
        worker_.join();
    }
}

void DiagnosticsModuleImpl::increment(uint32_t counter) {
    // Out-of-range counter numbers are ignored. The array's size is fixed, so this check needs no
    // lock.
    if (counter >= counters_.size()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_[counter];
}

void DiagnosticsModuleImpl::set(uint32_t counter, uint64_t value) {
    if (counter >= counters_.size()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[counter] = value;
}

void DiagnosticsModuleImpl::readIntervalOverride() {
    const std::string text = Agent::getConfigString("diagnostics.interval", "21600");
    // The default text means no override. std::stoi also accepts a leading number, so "120s" is
    // read as 120.
    if (text == "21600") {
        return;
    }
    int value = 0;
    try {
        value = std::stoi(text);
    } catch (const std::logic_error&) {  // std::invalid_argument or std::out_of_range
        OMBREL_LOG('D', kLog, "{:02d} {:x}:209 Invalid diagnostics override using default");
        return;
    }
    // The override can only shorten the interval: 60 through 21600 are taken, while 30 or 43200
    // keep the default.
    if (value >= kMinIntervalSeconds && value <= kDefaultIntervalSeconds) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:199 Diagnostics interval override {}", value);
        reportInterval_ = value;
    } else {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:204 Diagnostics outside threshold using default");
    }
}

void DiagnosticsModuleImpl::run() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:182 module start");
    const int64_t startNs = clock_.realtimeNs();
    readIntervalOverride();

    uint64_t seconds = 0;
    while (!stopFlag().get()) {
        std::list<std::string> lines;
        int32_t dropped = 0;
        takeLogLines_(lines, dropped);
        if (!lines.empty()) {
            reportLogs(lines);
        }
        // seconds grows by 10 per step, so stats go out at start and then whenever the count is a
        // multiple of the interval. An interval of 60 reports every 6th step; an interval of 65
        // reports only every 130 counted seconds.
        if (seconds % static_cast<uint64_t>(reportInterval_) == 0) {
            set(DiagnosticsCounter::UPTIME_SEC,
                static_cast<uint64_t>((clock_.realtimeNs() - startNs) / kNsPerSecond));
            reportStats();
        }
        // The lock lives only until the end of this iteration, so the log and stats work above
        // runs without holding the counters' mutex.
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate keeps a stop that comes before the wait from being lost.
        if (wake_.wait_for(lock, step_, [this] { return stopRequested_; })) {
            break;
        }
        seconds += kStepSeconds;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:238 module exit");
}

void DiagnosticsModuleImpl::reportLogs(const std::list<std::string>& lines) {
    telem::LogMessage message;
    TelemetryEncoder::fillMeta(static_cast<uint64_t>(clock_.coarseRealtimeNs()),
                               message.mutable_meta());
    // A cached line may quote host text (a path, a configuration key) that is not UTF-8; one such
    // line must not make the whole message unparsable.
    for (const std::string& line : lines) {
        message.add_logs()->set_log_message(Agent::toValidUtf8(line));
    }
    postMessage(message, Wire::RecordKind::kLogMessage);
}

void DiagnosticsModuleImpl::fillStatsEvent(uint64_t timestampNs, telem::AgentStatsEvent& event) {
    std::array<uint64_t, kDiagnosticsCounterCount> snapshot{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copying under the lock gives one consistent set of values, and the message is then built
        // without blocking increment() and set().
        snapshot = counters_;
    }
    auto value = [&snapshot](DiagnosticsCounter counter) {
        return snapshot[static_cast<uint32_t>(counter)];
    };
    TelemetryEncoder::fillMeta(timestampNs, event.mutable_meta());
    event.set_num_websock_connections_made(value(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE));
    event.set_num_bundles_sent(value(DiagnosticsCounter::BUNDLES_SENT));
    event.set_num_bundles_deleted_before_send(
        value(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND));
    event.set_num_bundles_failed_ack(value(DiagnosticsCounter::BUNDLES_FAILED_ACK));
    event.set_num_file_upload_requests(value(DiagnosticsCounter::FILE_UPLOAD_REQUESTS));
    event.set_num_file_upload_success(value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS));
    event.set_num_events_received(value(DiagnosticsCounter::EVENTS_RECEIVED));
    event.set_num_events_dropped(value(DiagnosticsCounter::EVENTS_DROPPED));
    event.set_uptime_sec(value(DiagnosticsCounter::UPTIME_SEC));
}

void DiagnosticsModuleImpl::reportStats() {
    telem::AgentStatsEvent event;
    fillStatsEvent(static_cast<uint64_t>(clock_.coarseRealtimeNs()), event);
    postMessage(event, Wire::RecordKind::kAgentStatsEvent);
}

void DiagnosticsModuleImpl::postMessage(const google::protobuf::MessageLite& message,
                                        int32_t kind) {
    std::string bytes;
    // Serialized into a fresh string, so the sink gets exactly this one message's bytes together
    // with its record kind.
    message.AppendToString(&bytes);
    sink_.postSerialized(bytes, kind);
}
