#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/hashing/hash_cache.h"
#include "shared/non_copyable.h"

// Hashes executed files into the hash cache on a thread of its own, so that a slow digest holds
// up only the callers that wait for it. Requests for one file are served by one digest; smaller
// files go first, so one large file does not keep the others waiting; the number of queued
// requests is bounded, and each holds its file open until it is hashed or dropped. A digest that
// nobody waits for any more is given up, whether queued or in progress. A file that no longer
// shows the status it was opened in once it has been read gives no digest (Done::ok false), unless
// the request's reader ran it throughout.
//
// Threads: one worker, started by start() and joined by stop(); request, forget and abandon from
// any thread; the completion callback runs on the worker.
class DigestWorker : NonCopyable {
public:
    struct Done {
        HashCacheKey key;
        bool ok = false;       // false: the file could not be read or hashed, or changed meanwhile
        HashCacheEntry entry;  // the entry built, when ok
        RunningCheck reader;   // the request's: a process that ran the file when it was opened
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

    // Queues a digest of the opened file, unless one is queued or in progress for that file
    // already (one in progress that was given up counts as none). False when the queue is full.
    [[nodiscard]] bool request(ExecutedFileToHash&& file);
    // Nobody waits for the digest of `key` any more: a queued one is dropped, one in progress
    // gives up at its next chunk (no completion for either).
    void forget(const HashCacheKey& key);
    // Makes the digest in progress give up at its next chunk and drops the queued ones.
    void abandon();

private:
    void run();

    HashCache& cache_;
    const FileHashType type_;
    const std::size_t maxQueued_;
    const OnDone onDone_;

    using Place = std::pair<int64_t, uint64_t>;  // size, order of request
    mutable std::mutex mutex_;  // guards queue_, byKey_, current_, hashing_ and stopping_
    std::condition_variable wake_;
    std::map<Place, ExecutedFileToHash> queue_;
    std::unordered_map<HashCacheKey, Place, HashCacheKeyHash> byKey_;
    uint64_t requests_ = 0;
    HashCacheKey current_;  // the file being hashed, when hashing_
    bool hashing_ = false;
    bool stopping_ = false;
    std::atomic<bool> abandonCurrent_{false};

    std::mutex threadMutex_;  // guards thread_ across start, stop and destruction
    std::thread thread_;
};
