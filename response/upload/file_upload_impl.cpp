#include "response/upload/file_upload_impl.h"

#include <chrono>
#include <utility>

#include "core/logging/log.h"
#include "core/diagnostics/diagnostics_module.h"
#include "pipeline/telemetry_bundler.h"
#include "records/file_upload_status_event_data.h"
#include "response/upload/upload_job.h"
#include "records/wire_kinds.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::FileUpload, 0xf417};
constexpr std::chrono::milliseconds kIdlePause{500};

}  // namespace

FileUpload& FileUpload::instance() {
    static FileUploadImpl upload(TelemetryBundler::instance(), DiagnosticsModule::instance(),
                                 [] { return Agent::Comms::HttpClient::create(); });
    return upload;
}

FileUploadImpl::FileUploadImpl(TelemetrySink& sink, DiagnosticsModule& diagnostics,
                               HttpClientFactory clients)
    : sink_(sink), diagnostics_(diagnostics), clients_(std::move(clients)) {}

FileUploadImpl::~FileUploadImpl() { stop(); }

Result FileUploadImpl::enqueue(std::shared_ptr<UploadRequest> request) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.size() >= kMaxWaiting) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:74 ");
        return Result(-1, "");
    }
    queue_.push_back(std::move(request));
    return Result();
}

void FileUploadImpl::clear() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
}

void FileUploadImpl::start() {
    if (workerActive_.load()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:189 ");
        return;
    }
    if (worker_.joinable()) {
        // A worker that left its loop without a stop (it cannot, but a thread must not be
        // overwritten while joinable).
        worker_.join();
    }
    running_.store(true);
    worker_ = std::thread(&FileUploadImpl::run, this);
}

void FileUploadImpl::stop() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_.store(false);
        cancel_.store(true);
    }
    stopped_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

std::shared_ptr<FileUpload::UploadRequest> FileUploadImpl::takeNext() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) {
        return nullptr;
    }
    std::shared_ptr<UploadRequest> request = std::move(queue_.front());
    queue_.pop_front();
    return request;
}

void FileUploadImpl::run() {
    workerActive_.store(true);
    while (running_.load()) {
        std::shared_ptr<UploadRequest> request = takeNext();
        if (!request) {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            stopped_.wait_for(lock, kIdlePause, [this] { return !running_.load(); });
            continue;
        }
        cancel_.store(false);
        if (!running_.load()) {
            // A stop came between taking the request and clearing the cancel flag: the request
            // waits for the next start like the others.
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_front(std::move(request));
            break;
        }
        UploadJob job(request);
        job.setActive(true);
        uploading_.store(true);
        uploadOne(job);
        uploading_.store(false);
    }
    workerActive_.store(false);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:114 ");
}

void FileUploadImpl::uploadOne(UploadJob& job) {
    Result result = request_resp(job, clients_);
    if (result.code != 0) {
        if (result.code == job.alreadyUploadedCode) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:126 {} {}", result.code, result.message);
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:130 {} {}", result.code, result.message);
        }
        return;
    }
    result = putUploadParts(job, cancel_, clients_);
    if (result.code != 0) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:138 {} {}", result.code, result.message);
        return;
    }
    if (cancel_.load()) {
        return;
    }
    result = complete_resp(job, clients_);
    if (result.code != 0) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:147 {} {}", result.code, result.message);
        return;
    }
    diagnostics_.increment(DiagnosticsCounter::FILE_UPLOAD_SUCCESS);
    OMBREL_LOG('I', kLog, "{:02d} {:x}:153 File Uploaded id:{} path:'{}' reason:'{}'",
               job.description(), job.path(), job.reason());
    postUploadStatus(job);
}

void FileUploadImpl::postUploadStatus(const UploadJob& job) {
    auto record = std::make_shared<abschema::FileUploadStatusEventData>();
    record->status = Wire::EventStatus::kSuccess;
    record->requestId = job.requestId();
    record->path = job.path();
    sink_.postTelemetry(record);
}
