#pragma once

// Uploads the files that the service asks for, one at a time, on a worker thread.
// Threads: one worker, started by start() and joined by stop().
class FileUpload {
public:
    // The process-wide service, made on first use.
    static FileUpload& instance();

    virtual void start() = 0;
    virtual void stop() = 0;

    virtual ~FileUpload() = default;
};
