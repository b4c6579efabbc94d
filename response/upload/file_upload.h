#pragma once

#include <memory>
#include <string>

#include "shared/result.h"

// Uploads the files that the service asks for, in arrival order, on a worker thread of its own; a
// successful upload is counted and reported as a file-upload status record, and so is a file that
// is refused before any exchange (a link, or over the size limit) with a failed status.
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
    };

    // The process-wide service, made on first use.
    static FileUpload& instance();

    // Queues the request; -1 (empty message) and the request dropped when 30 wait already.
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
