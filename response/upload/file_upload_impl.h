#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/module/waitable_flag.h"
#include "response/upload/file_upload.h"
#include "response/upload/upload_admission.h"
#include "response/upload/upload_api.h"

class DiagnosticsModule;
class TelemetrySink;
class UploadJob;

// Uploads one order at a time in arrival order, except that orders which end after a few short
// exchanges (a refused file, or one that fits a single part) are served between the parts of a
// larger upload, so that one large or slow file cannot hold up the others.
//
// Threads: one worker, started by start() and joined by stop() on the main thread; enqueue and
// clear from any thread. queueMutex_ guards only the queue and is never held during an upload or
// a file-system call.
class FileUploadImpl final : public FileUpload {
public:
    static constexpr size_t kMaxWaiting = 30;
    // How long an idle worker sleeps before it looks at the queue again (a stop ends it at once).
    static constexpr std::chrono::milliseconds kIdlePause{500};
    // The longest error text of a status record, before the escaping of control bytes.
    static constexpr size_t kMaxErrorBytes = 512;

    struct Settings {
        // A larger file is refused with a failed status before it is hashed.
        uint64_t maxFileBytes = kDefaultMaxUploadBytes;
        // Test seam: called on the worker each time it has taken an order from the queue, before
        // it looks at the stop request, so that a test can make a stop arrive just then.
        std::function<void()> afterTake;
    };

    FileUploadImpl(TelemetrySink& sink, DiagnosticsModule& diagnostics, HttpClientFactory clients);
    FileUploadImpl(TelemetrySink& sink, DiagnosticsModule& diagnostics, HttpClientFactory clients,
                   Settings settings);
    ~FileUploadImpl() override;

    [[nodiscard]] Result enqueue(std::shared_ptr<UploadRequest> request) override;
    bool isUploading() const override { return uploading_.load(); }
    bool isRunning() const override { return workerActive_.load(); }
    void clear() override;
    void start() override;
    void stop() override;

private:
    void run();
    std::shared_ptr<UploadRequest> takeNext();
    // The oldest waiting order that isQuickUpload, taken from the queue; none when no such waits.
    std::shared_ptr<UploadRequest> takeNextQuick();
    void uploadOne(UploadJob& job);
    // Before each part of a large upload: serves the waiting quick orders, then answers whether
    // the part loop goes on.
    bool betweenParts();
    // The error text of a failed status: the step and the reason, bounded and escaped.
    static std::string failure(std::string_view step, std::string_view reason);
    void postUploadStatus(const UploadRequest& request, int32_t status, const std::string& error);

    TelemetrySink& sink_;
    DiagnosticsModule& diagnostics_;
    const HttpClientFactory clients_;
    const Settings settings_;

    std::mutex queueMutex_;  // guards queue_
    std::deque<std::shared_ptr<UploadRequest>> queue_;
    std::thread worker_;
    // The stop request: set by stop(), cleared by start(); it ends the idle wait at once and the
    // upload in progress before its next part.
    WaitableFlag stop_;
    // What isRunning and isUploading report; neither steers the worker.
    std::atomic<bool> workerActive_{false};
    std::atomic<bool> uploading_{false};
};
