#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/hashing/file_chunk_processors.h"
#include "shared/non_copyable.h"

class HashCache;

// Hashes files into the hash cache on a thread of its own, so that a slow digest holds up only
// the callers that wait for it. Requests for one path are served by one digest; smaller files go
// first, so one large file does not keep the others waiting; the number of queued requests is
// bounded.
//
// Threads: one worker, started by start() and joined by stop(); request, forget and abandon from
// any thread; the completion callback runs on the worker.
class DigestWorker : NonCopyable {
public:
    struct Done {
        std::string path;
        bool ok = false;  // false: the file could not be read or hashed
        std::string hexDigest;
        double entropy = 0.0;  // also set when only the digest failed after reading the file
    };
    using OnDone = std::function<void(Done&& done)>;

    // `cache` must outlive the worker.
    DigestWorker(HashCache& cache, FileHashType type, std::size_t maxQueued, OnDone onDone);
    ~DigestWorker();

    // True when the worker runs (also when it already did); false when no thread could be made.
    [[nodiscard]] bool start();
    // Abandons the digest in progress and drops the queued ones (no completion for either), then
    // joins the worker.
    void stop();

    // Queues a digest of the file at `path` of `size` bytes, unless one is queued or in progress
    // for that path already. False when the queue is full.
    [[nodiscard]] bool request(const std::string& path, int64_t size);
    // Drops the queued digest of `path`: nobody waits for it any more. One in progress goes on and
    // fills the cache.
    void forget(const std::string& path);
    // Makes the digest in progress give up at its next chunk and drops the queued ones.
    void abandon();

private:
    void run();

    HashCache& cache_;
    const FileHashType type_;
    const std::size_t maxQueued_;
    const OnDone onDone_;

    mutable std::mutex mutex_;  // guards queue_, byPath_, current_ and stopping_
    std::condition_variable wake_;
    // Queued digests by (size, order of request); the path of each.
    std::map<std::pair<int64_t, uint64_t>, std::string> queue_;
    std::map<std::string, std::pair<int64_t, uint64_t>> byPath_;
    uint64_t requests_ = 0;
    std::string current_;  // the path being hashed; empty when none
    bool stopping_ = false;
    std::atomic<bool> abandonCurrent_{false};

    std::mutex threadMutex_;  // guards thread_ across start, stop and destruction
    std::thread thread_;
};
