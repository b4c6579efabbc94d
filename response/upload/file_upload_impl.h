#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "response/upload/file_upload.h"
#include "response/upload/upload_api.h"

class DiagnosticsModule;
class TelemetrySink;
class UploadJob;

// Threads: one worker, started by start() and joined by stop() on the main thread; enqueue and
// clear from any thread. queueMutex_ guards only the queue and is never held during an upload.
class FileUploadImpl final : public FileUpload {
public:
    static constexpr size_t kMaxWaiting = 30;

    FileUploadImpl(TelemetrySink& sink, DiagnosticsModule& diagnostics, HttpClientFactory clients);
    ~FileUploadImpl() override;

    Result enqueue(std::shared_ptr<UploadRequest> request) override;
    bool isUploading() const override { return uploading_.load(); }
    bool isRunning() const override { return workerActive_.load(); }
    void clear() override;
    void start() override;
    void stop() override;

private:
    void run();
    std::shared_ptr<UploadRequest> takeNext();
    void uploadOne(UploadJob& job);
    void postUploadStatus(const UploadJob& job);

    TelemetrySink& sink_;
    DiagnosticsModule& diagnostics_;
    const HttpClientFactory clients_;

    std::mutex queueMutex_;  // guards queue_
    std::deque<std::shared_ptr<UploadRequest>> queue_;
    std::mutex wakeMutex_;  // pairs with stopped_ for the idle wait
    std::condition_variable stopped_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> workerActive_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> uploading_{false};
};
