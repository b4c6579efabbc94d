/*
 * Runs the file-upload queue: enqueue appends orders to a deque under queueMutex_, and one worker
 * thread takes them oldest first and drives each through admission, the request exchange, the part
 * uploads and the completion, posting one status record per answered order to the telemetry sink.
 * While a large file is sent, betweenParts runs before each part and serves waiting quick orders
 * out of turn. start clears the stop flag and launches run; stop sets it and joins, and the flag
 * is checked between steps.
 */
#include "response/upload/file_upload_impl.h"

#include <string>
#include <utility>
#include <vector>

#include "core/config/config_props.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "pipeline/telemetry_bundler.h"
#include "records/file_upload_status_event_data.h"
#include "records/wire_kinds.h"
#include "response/upload/upload_job.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::FileUpload, 0xf417};

// The configured upload size limit: "upload.max_file_bytes" when it is a positive count, else the
// default.
uint64_t configuredMaxFileBytes() {
    return static_cast<uint64_t>(Agent::getConfigCount(
        "upload.max_file_bytes", static_cast<int64_t>(kDefaultMaxUploadBytes)));
}

}  // namespace

FileUpload& FileUpload::instance() {
    // A function-local static: built on first call with the telemetry bundler as sink and the size
    // limit read once, so later configuration changes do not reach it.
    static FileUploadImpl upload(TelemetryBundler::instance(), DiagnosticsModule::instance(),
                                 makeUploadClient,
                                 FileUploadImpl::Settings{configuredMaxFileBytes()});
    return upload;
}

FileUploadImpl::FileUploadImpl(TelemetrySink& sink, DiagnosticsModule& diagnostics,
                               HttpClientFactory clients)
    : FileUploadImpl(sink, diagnostics, std::move(clients), Settings{}) {}

FileUploadImpl::FileUploadImpl(TelemetrySink& sink, DiagnosticsModule& diagnostics,
                               HttpClientFactory clients, Settings settings)
    : sink_(sink), diagnostics_(diagnostics), clients_(std::move(clients)), settings_(settings) {}

// Joins the worker, so run never touches a destroyed object.
FileUploadImpl::~FileUploadImpl() { stop(); }

Result FileUploadImpl::enqueue(std::shared_ptr<UploadRequest> request) {
    if (!request) {
        return Result(-1, "request missing");
    }
    // A refused order is answered here and never queued, so the worker never sees it.
    if (!request->refusal.empty()) {
        postUploadStatus(*request, Wire::EventStatus::kFailed, failure("order", request->refusal));
        return Result(-1, request->refusal);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // On a full queue the lock is released before answering; the order is still usable there
        // because it was only moved inside the push_back branch.
        if (queue_.size() < kMaxWaiting) {
            queue_.push_back(std::move(request));
            return Result();
        }
    }
    // The service can send orders faster than they are served: each is answered, few are logged.
    OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:74 ");
    postUploadStatus(*request, Wire::EventStatus::kFailed,
                     failure("queue", std::to_string(kMaxWaiting) + " orders wait already"));
    return Result(-1, "");
}

void FileUploadImpl::clear() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
}

void FileUploadImpl::start() {
    // A second start while the worker runs is logged and ignored.
    if (workerActive_.load()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:189 ");
        return;
    }
    if (worker_.joinable()) {
        // A worker that left its loop without a stop (it cannot, but a thread must not be
        // overwritten while joinable).
        worker_.join();
    }
    // Cleared before the thread starts, so the new run loop does not see the previous stop and end
    // at once.
    stop_.set(false);
    workerActive_.store(true);
    worker_ = std::thread(&FileUploadImpl::run, this);
}

void FileUploadImpl::stop() {
    // Setting the flag wakes an idle worker and ends an upload before its next part; join then
    // waits for run to return. With no worker, only the flag is set.
    stop_.set(true);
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

std::shared_ptr<FileUpload::UploadRequest> FileUploadImpl::takeNextQuick() {
    std::vector<std::shared_ptr<UploadRequest>> waiting;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // A copy, so that the lstat calls inside isQuickUpload run without the lock.
        waiting.assign(queue_.begin(), queue_.end());
    }
    // Oldest first; the first quick candidate decides the result: it is taken if still queued,
    // otherwise nothing is returned even if later ones are quick.
    for (const auto& candidate : waiting) {
        if (!isQuickUpload(candidate->path, settings_.maxFileBytes, kSinglePartBytes)) {
            continue;
        }
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            // Matched by pointer identity, not by content.
            if (*it == candidate) {
                queue_.erase(it);
                return candidate;
            }
        }
        // Cleared meanwhile: look no further, the queue has changed under the copy.
        return nullptr;
    }
    return nullptr;
}

void FileUploadImpl::run() {
    while (!stop_.get()) {
        std::shared_ptr<UploadRequest> request = takeNext();
        // Sleeps up to kIdlePause unless a stop arrives sooner, then looks at the queue again.
        if (!request) {
            (void)stop_.waitFor(true, static_cast<int>(kIdlePause.count()));
            continue;
        }
        if (settings_.afterTake) {
            settings_.afterTake();
        }
        if (stop_.get()) {
            // The stop came as the request was taken: it waits for the next start like the
            // others.
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_front(std::move(request));
            break;
        }
        // uploading_ covers only orders taken here, not the quick ones served inside betweenParts,
        // which run while it is already true.
        UploadJob job(request, settings_.maxFileBytes);
        job.setActive(true);
        uploading_.store(true);
        uploadOne(job);
        uploading_.store(false);
    }
    workerActive_.store(false);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:114 ");
}

bool FileUploadImpl::betweenParts() {
    while (!stop_.get()) {
        std::shared_ptr<UploadRequest> request = takeNextQuick();
        if (!request) {
            break;
        }
        UploadJob job(request, settings_.maxFileBytes);
        job.setActive(true);
        uploadOne(job);
    }
    // False ends the large upload's part loop once a stop has arrived, including one that came
    // while quick orders were served.
    return !stop_.get();
}

void FileUploadImpl::uploadOne(UploadJob& job) {
    const std::shared_ptr<const UploadRequest>& request = job.request();
    // Refused before anything is read, so that a link or an oversized file costs no time.
    Result result = admitUpload(job.path(), settings_.maxFileBytes);
    if (!result.ok()) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:130 {} {}", result.code,
                           Agent::escapeForLog(result.message));
        postUploadStatus(*request, Wire::EventStatus::kFailed, failure("check", result.message));
        return;
    }
    result = request_resp(job, clients_);
    if (!result.ok()) {
        if (result.code == job.alreadyUploadedCode) {
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:126 {} {}", result.code,
                               Agent::escapeForLog(result.message));
            // The order is settled: the service has the file. Said so, not called a failure.
            postUploadStatus(*request, Wire::EventStatus::kFileAlreadyUploaded,
                             failure("request", result.message));
        } else {
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:130 {} {}", result.code,
                               Agent::escapeForLog(result.message));
            postUploadStatus(*request, Wire::EventStatus::kFailed,
                             failure("request", result.message));
        }
        return;
    }
    // Only a large upload lets others pass: a quick one ends soon anyway and keeps the order,
    // and the orders served in passing are quick, so they never nest further.
    const bool large = !isQuickUpload(job.path(), settings_.maxFileBytes, kSinglePartBytes);
    // When the gate returns false after a stop, putUploadParts returns success early, which is why
    // stop_ is checked again before completion.
    result = putUploadParts(
        job, [this, large] { return large ? betweenParts() : !stop_.get(); }, clients_);
    if (!result.ok()) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:138 {} {}", result.code,
                           Agent::escapeForLog(result.message));
        postUploadStatus(*request, Wire::EventStatus::kFailed, failure("parts", result.message));
        return;
    }
    // A stop during the parts leaves the upload uncompleted and unreported.
    if (stop_.get()) {
        return;
    }
    result = complete_resp(job, clients_);
    if (!result.ok()) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:147 {} {}", result.code,
                           Agent::escapeForLog(result.message));
        postUploadStatus(*request, Wire::EventStatus::kFailed, failure("complete", result.message));
        return;
    }
    // Counted only after completion succeeds; already-uploaded and failed orders are not counted.
    diagnostics_.increment(DiagnosticsCounter::FILE_UPLOAD_SUCCESS);
    OMBREL_LOG('I', kLog, "{:02d} {:x}:153 File Uploaded id:{} path:'{}' reason:'{}'",
               Agent::escapeForLog(job.description()), Agent::escapeForLog(job.path()),
               Agent::escapeForLog(job.reason()));
    postUploadStatus(*request, Wire::EventStatus::kSuccess, "");
}

// Step "check" with reason "not a regular file" gives "check: not a regular file", bounded to
// kMaxErrorBytes.
std::string FileUploadImpl::failure(std::string_view step, std::string_view reason) {
    // The reason may carry the service's own text: bounded and escaped like any outside text.
    return Agent::escapeForLog(std::string(step) + ": " + std::string(reason), kMaxErrorBytes);
}

void FileUploadImpl::postUploadStatus(const UploadRequest& request, int32_t status,
                                      const std::string& error) {
    // Each answer is a new record carrying the order's id and path; success passes an empty error.
    auto record = std::make_shared<abschema::FileUploadStatusEventData>();
    record->status = status;
    record->requestId = request.requestId;
    record->path = request.path;
    record->error = error;
    sink_.postTelemetry(record);
}
