#include "pipeline/sinks/file_mod_sink_impl.h"

#include <functional>
#include <string>
#include <unordered_set>

#include "core/hashing/file_chunk_processors.h"
#include "core/logging/log.h"
#include "pipeline/tagging/event_tagger.h"
#include "pipeline/telemetry_bundler.h"
#include "records/file_event_data.h"
#include "shared/clock.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::FileEvents, 0x112ab};

// telem.FileModEvent.FileModEventType values that are de-duplicated
constexpr int32_t kCreate = 1;
constexpr int32_t kOpenForWrite = abschema::FileEventData::kOpenForWrite;
constexpr int32_t kOpenForRead = abschema::FileEventData::kOpenForRead;

// The stop request is looked at at least this often while the worker waits for the next flush.
constexpr std::chrono::milliseconds kStopPollInterval{1000};

// What makes two records "the same operation on the same file by the same process". The path
// is part of it even when an inode is known: a file created and removed within one flush frees
// its inode for the next, so one inode under two paths is usually two files. The set holds the
// records themselves, which stay alive in the flush's list, so no path is copied.
struct SameFile {
    bool operator()(const abschema::FileEventData* a, const abschema::FileEventData* b) const {
        return a->operation == b->operation && a->device == b->device &&
               a->processKey == b->processKey && a->inode == b->inode && a->path == b->path;
    }
};

struct FileHash {
    std::size_t operator()(const abschema::FileEventData* record) const {
        uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(record->operation));
        key = key * 0x9e3779b97f4a7c15ULL ^ record->device;
        key = key * 0x9e3779b97f4a7c15ULL ^ record->processKey;
        key = key * 0x9e3779b97f4a7c15ULL ^ record->inode;
        key = key * 0x9e3779b97f4a7c15ULL ^ std::hash<std::string>{}(record->path);
        return static_cast<std::size_t>(key);
    }
};

}  // namespace

FileModSink& FileModSink::instance() {
    // The services are made before the sink, so they outlive it.
    static FileModSinkImpl sink(TelemetryBundler::instance(), EventTagger::instance(),
                                Agent::Clock::system());
    return sink;
}

FileModSinkImpl::FileModSinkImpl(TelemetrySink& downstream, EventTagger& tagger,
                                 const Agent::Clock& clock, std::chrono::milliseconds flushPeriod,
                                 size_t flushAtRecords)
    : downstream_(downstream),
      tagger_(tagger),
      clock_(clock),
      flushPeriod_(flushPeriod),
      worker_(
          SinkQueueWorker::WakeOn::Stop, [this] { return stopFlag().get(); }, flushAtRecords) {}

FileModSinkImpl::~FileModSinkImpl() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    worker_.stop();
}

bool FileModSinkImpl::init() {
    return worker_.start([this] { run(); });
}

bool FileModSinkImpl::shutdown() {
    worker_.stop();
    return true;
}

void FileModSinkImpl::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    if (!record || record->asFileEvent() == nullptr) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:32 ");  // a record this sink does not take
        return;
    }
    worker_.push(std::move(record));
}

void FileModSinkImpl::run() {
    // Hashing goes on until the stop's grace has passed, counted from when it is first asked.
    int64_t graceEndNs = 0;
    const FSUtils::GiveUp giveUp = [this, &graceEndNs] {
        if (!stopFlag().get()) {
            return false;
        }
        const int64_t now = clock_.monotonicNs();
        if (graceEndNs == 0) {
            graceEndNs = now + std::chrono::nanoseconds(kStopGrace).count();
        }
        return now >= graceEndNs;
    };
    for (;;) {
        const auto due = std::chrono::steady_clock::now() + flushPeriod_;
        if (worker_.waitForStopUntil(due, kStopPollInterval)) {
            break;
        }
        flush(downstream_, giveUp);
    }
    // What arrived since the last flush still goes out: the bundler is stopped after the sinks.
    flush(downstream_, giveUp);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:242 ");  // the worker ends
}

size_t FileModSinkImpl::removeDuplicates(std::list<std::shared_ptr<abschema::TelemData>>& records) {
    std::unordered_set<const abschema::FileEventData*, FileHash, SameFile> seen;
    seen.reserve(records.size());
    size_t removed = 0;
    for (auto it = records.begin(); it != records.end();) {
        const abschema::FileEventData* file = *it ? (*it)->asFileEvent() : nullptr;
        const bool candidate =
            file != nullptr && (file->operation == kCreate || file->operation == kOpenForWrite ||
                                file->operation == kOpenForRead);
        if (candidate && !seen.insert(file).second) {
            it = records.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void FileModSinkImpl::flushTo(TelemetrySink& sink) { flush(sink, {}); }

void FileModSinkImpl::flush(TelemetrySink& sink, const FSUtils::GiveUp& giveUp) {
    std::list<std::shared_ptr<abschema::TelemData>> records = worker_.takeAll();
    if (records.empty()) {
        return;
    }

    const size_t removed = removeDuplicates(records);
    if (removed != 0) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:178 {}", removed);  // repeated records dropped
    }

    for (auto& record : records) {
        tagger_.tag(record);
    }

    auto batch = std::make_shared<abschema::FileEventData>();
    for (const auto& record : records) {
        abschema::FileEventData* file = record->asFileEvent();
        if (file->hashWanted) {
            // hashFile opens the path once and refuses anything but a regular file, so a FIFO or
            // device named by an event never blocks or feeds the worker.
            const int32_t code =
                FSUtils::hashFile(file->path, FileHashType::SHA256, giveUp, file->sha256);
            if (code != 0) {
                // Hash error code and path.
                OMBREL_LOG('D', kLog, "{:02d} {:x}:200 {} {}", code, file->path);
            }
        }
        batch->batch.emplace_back(record, file);
        if (batch->batch.size() == kBatchSize) {
            // Records in the batch posted.
            OMBREL_LOG('D', kLog, "{:02d} {:x}:210 {}", batch->batch.size());
            batch->eventTime = batch->batch.front()->eventTime;
            sink.postTelemetry(std::move(batch));
            batch = std::make_shared<abschema::FileEventData>();
        }
    }
    if (!batch->batch.empty()) {
        // Records in the batch posted.
        OMBREL_LOG('D', kLog, "{:02d} {:x}:219 {}", batch->batch.size());
        batch->eventTime = batch->batch.front()->eventTime;
        sink.postTelemetry(std::move(batch));
    }
}
