#include "pipeline/sinks/file_mod_sink_impl.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "capture/records/file_event_data.h"
#include "core/logging/log.h"
#include "pipeline/hashing/file_chunk_processors.h"
#include "pipeline/tagging/event_tagger.h"
#include "pipeline/telemetry_bundler.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::FileEvents, 0x112ab};

// telem.FileModEvent.FileModEventType values that are de-duplicated
constexpr int32_t kCreate = 1;
constexpr int32_t kOpenForWrite = 15;
constexpr int32_t kOpenForRead = 18;

// The stop request is looked at at least this often while the worker waits for the next flush.
constexpr std::chrono::milliseconds kStopPollInterval{1000};

// What makes two records "the same operation on the same file by the same process". The path
// tells files apart only when the capture library gave no inode.
using DuplicateIdentity = std::tuple<int32_t, uint64_t, uint64_t, uint64_t, std::string>;

DuplicateIdentity identityOf(const abschema::FileEventData& record) {
    return {record.operation, record.device, record.processKey, record.inode,
            record.inode == 0 ? record.path : std::string()};
}

}  // namespace

FileModSink& FileModSink::instance() {
    // What the worker uses is made first, so that it is destroyed after the sink.
    static FileModSinkImpl& sink = []() -> FileModSinkImpl& {
        TelemetryBundler::instance();
        EventTagger::instance();
        static FileModSinkImpl impl;
        return impl;
    }();
    return sink;
}

FileModSinkImpl::FileModSinkImpl(TelemetrySink* downstream, std::chrono::milliseconds flushPeriod,
                                 EventTagger* tagger)
    : downstream_(downstream), flushPeriod_(flushPeriod), tagger_(tagger) {}

FileModSinkImpl::~FileModSinkImpl() {
    stop();
    stopWorker();
}

bool FileModSinkImpl::init() {
    std::lock_guard<std::mutex> workerLock(workerMutex_);
    if (worker_.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = false;
    }
    try {
        worker_ = std::thread(&FileModSinkImpl::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool FileModSinkImpl::shutdown() {
    stopWorker();
    return true;
}

void FileModSinkImpl::stopWorker() {
    std::lock_guard<std::mutex> workerLock(workerMutex_);
    if (!worker_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

TelemetrySink& FileModSinkImpl::downstream() {
    return downstream_ != nullptr ? *downstream_ : TelemetryBundler::instance();
}

void FileModSinkImpl::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    if (!record || record->asFileEvent() == nullptr) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:32 ");
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(record));
}

void FileModSinkImpl::run() {
    for (;;) {
        const auto due = std::chrono::steady_clock::now() + flushPeriod_;
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            for (;;) {
                stop = stopping_ || stopFlag().get();
                const auto now = std::chrono::steady_clock::now();
                if (stop || now >= due) {
                    break;
                }
                wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                         due - now, kStopPollInterval));
            }
        }
        if (stop) {
            break;
        }
        flushTo(downstream());
    }
    // What arrived since the last flush still goes out: the bundler is stopped after the sinks.
    flushTo(downstream());
    OMBREL_LOG('D', kLog, "{:02d} {:x}:242 ");
}

size_t FileModSinkImpl::removeDuplicates(std::list<std::shared_ptr<abschema::TelemData>>& records) {
    std::set<DuplicateIdentity> seen;
    size_t removed = 0;
    for (auto it = records.begin(); it != records.end();) {
        const abschema::FileEventData* file = *it ? (*it)->asFileEvent() : nullptr;
        const bool candidate =
            file != nullptr && (file->operation == kCreate || file->operation == kOpenForWrite ||
                                file->operation == kOpenForRead);
        if (candidate && !seen.insert(identityOf(*file)).second) {
            it = records.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void FileModSinkImpl::flushTo(TelemetrySink& sink) {
    std::list<std::shared_ptr<abschema::TelemData>> records;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty()) {
            return;
        }
        records.swap(queue_);
    }

    const size_t removed = removeDuplicates(records);
    if (removed != 0) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:178 {}", removed);
    }

    EventTagger& tagger = tagger_ != nullptr ? *tagger_ : EventTagger::instance();
    for (auto& record : records) {
        tagger.tag(record);
    }

    auto batch = std::make_shared<abschema::FileEventData>();
    for (const auto& record : records) {
        abschema::FileEventData* file = record->asFileEvent();
        if (file->hashWanted) {
            // hashFile opens the path once and refuses anything but a regular file, so a FIFO or
            // device named by an event never blocks or feeds the worker.
            const int32_t code = FSUtils::hashFile(file->path, FileHashType::SHA256, file->sha256);
            if (code != 0) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:200 {} {}", code, file->path);
            }
        }
        batch->batch.emplace_back(record, file);
        if (batch->batch.size() == kBatchSize) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:210 {}", batch->batch.size());
            batch->eventTime = batch->batch.front()->eventTime;
            sink.postTelemetry(std::move(batch));
            batch = std::make_shared<abschema::FileEventData>();
        }
    }
    if (!batch->batch.empty()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:219 {}", batch->batch.size());
        batch->eventTime = batch->batch.front()->eventTime;
        sink.postTelemetry(std::move(batch));
    }
}
