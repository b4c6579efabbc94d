#include "pipeline/sinks/process_sink_impl.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "records/process_event_data.h"
#include "records/technique_tag.h"
#include "comms/url/credential_text.h"
#include "core/logging/log.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/tagging/event_tagger.h"
#include "pipeline/telemetry_bundler.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Process, 0x1169e};

constexpr std::chrono::milliseconds kIdleWait{250};
constexpr double kHighEntropy = -7.6;
constexpr TechniqueTag kSoftwarePacking = makeTechniqueTag(1027, 2);  // T1027.002

}  // namespace

ProcessSink& ProcessSink::instance() {
    // The services are made before the sink, so they outlive it.
    static ProcessSinkImpl sink(TelemetryBundler::instance(), EventTagger::instance(),
                                HashCache::instance());
    return sink;
}

ProcessSinkImpl::ProcessSinkImpl(TelemetrySink& downstream, EventTagger& tagger,
                                 HashCache& hashes)
    : downstream_(downstream),
      tagger_(tagger),
      hashes_(hashes),
      worker_(SinkQueueWorker::WakeOn::EveryPush, [this] { return stopFlag().get(); }) {}

ProcessSinkImpl::~ProcessSinkImpl() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    worker_.stop();
}

bool ProcessSinkImpl::init() {
    return worker_.start([this] { run(); });
}

bool ProcessSinkImpl::shutdown() {
    worker_.stop();
    return true;
}

void ProcessSinkImpl::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    if (!record || record->asProcessEvent() == nullptr) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:32 ");  // a record this sink does not take
        return;
    }
    worker_.push(std::move(record));
}

void ProcessSinkImpl::run() {
    for (;;) {
        std::shared_ptr<abschema::TelemData> record;
        const SinkQueueWorker::Next next = worker_.takeNext(kIdleWait, record);
        if (next == SinkQueueWorker::Next::Stopped) {
            break;
        }
        if (next == SinkQueueWorker::Next::Taken) {
            process(std::move(record));
        }
    }
    // Records still queued are finished too: the bundler is stopped after the sinks.
    for (auto& record : worker_.takeAll()) {
        process(std::move(record));
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:127 ");  // the worker ends
}

void ProcessSinkImpl::process(std::shared_ptr<abschema::TelemData> record) {
    abschema::ProcessEventData& event = *record->asProcessEvent();
    if (std::optional<std::string> digest = FSUtils::hashFileCached(
            hashes_, event.target.exePath, FileHashType::SHA256, event.entropy)) {
        event.target.exeSha256 = std::move(*digest);
    }
    maskProxyCredentials(event.env);
    tagHighEntropy(event);
    tagger_.tag(record);
    downstream_.postTelemetry(std::move(record));
}

void ProcessSinkImpl::maskProxyCredentials(std::vector<std::string>& environment) {
    for (std::string& entry : environment) {
        if (entry.compare(0, 4, "http") != 0) {
            continue;
        }
        const auto [name, value] = Agent::splitPair(entry, "=");
        std::string masked = Agent::maskUrlCredentials(value);
        if (masked != value) {
            entry = std::string(name) + "=" + masked;
        }
    }
}

void ProcessSinkImpl::tagHighEntropy(abschema::ProcessEventData& record) {
    if (record.entropy == 0.0 || record.eventFlags == abschema::ProcessEventData::kExit) {
        return;
    }
    if (record.entropy < kHighEntropy) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:170 {} {}", record.entropy, record.target.exePath);
        record.techniques.push_back(kSoftwarePacking);
    }
}
