#pragma once

#include <memory>
#include <string>

#include "shared/result.h"

// Uploads the files that the service asks for, in arrival order, on a worker thread of its own.
// Every order is answered with exactly one file-upload status record: success (counted), the
// service's word that it holds the file already, or a failure that names the step ("order",
// "queue", "check", "request", "parts", "complete") and the reason. Only an upload cut short by
// stop() ends unreported.
// Threads: one worker, started by start() and joined by stop() (both on the main thread);
// enqueue and clear from any thread.
class FileUpload {
public:
    // One fetch order of the service, never changed once made.
    struct UploadRequest {
        std::string token;  // the access token when the order arrived
        std::string requestId;
        std::string type;  // "file"
        std::string path;  // the file to upload: an absolute path to a regular file, not a link
        std::string serviceUrl;  // the upload API's base URL
        std::string reason;
        // Why the order is refused before any work (a text over its bound); empty otherwise.
        std::string refusal;
    };

    // The process-wide service, made on first use.
    static FileUpload& instance();

    // Queues the request. A refused request is answered with a failed status at once and gives
    // -1 with its refusal; when 30 wait already the request is answered with a failed status and
    // dropped, and the result is -1 with an empty message.
    [[nodiscard]] virtual Result enqueue(std::shared_ptr<UploadRequest> request) = 0;
    virtual bool isUploading() const = 0;
    virtual bool isRunning() const = 0;
    // Drops the waiting requests; the upload in progress goes on.
    virtual void clear() = 0;
    virtual void start() = 0;
    // Stops the worker after the exchange it is in; an upload that has not begun its completion
    // ends unreported. Waiting requests stay queued for a later start.
    virtual void stop() = 0;

    virtual ~FileUpload() = default;
};
