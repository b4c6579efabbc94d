/*
 * Hashes queued files into the cache on one worker thread. queue_ is a map ordered by Place, so
 * its first entry is always the next file to hash. byKey_ finds a queued entry by key, which lets
 * request skip duplicates and forget drop one. The worker takes the first entry under mutex_ and
 * builds the digest outside the lock. The build polls abandonCurrent_, and the result reaches
 * onDone_ unless the digest was abandoned.
 */
#include "pipeline/hashing/digest_worker.h"

#include <optional>
#include <system_error>

#include "pipeline/hashing/hash_cache.h"

DigestWorker::DigestWorker(HashCache& cache, FileHashType type, std::size_t maxQueued,
                           OnDone onDone)
    : cache_(cache), type_(type), maxQueued_(maxQueued), onDone_(std::move(onDone)) {}

DigestWorker::~DigestWorker() { stop(); }

bool DigestWorker::start() {
    // threadMutex_ keeps start and stop from making or joining the thread at the same time; a
    // joinable thread means the worker already runs.
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (thread_.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared so that a worker restarted after stop() waits for requests instead of returning
        // at once.
        stopping_ = false;
    }
    abandonCurrent_ = false;
    try {
        thread_ = std::thread(&DigestWorker::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void DigestWorker::stop() {
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Cleared under the lock, so the worker's wait sees stopping_; abandonCurrent_ makes a
        // digest in progress give up, and run then skips its completion.
        queue_.clear();
        byKey_.clear();
        abandonCurrent_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // Joined without holding mutex_, which the worker needs in order to leave its wait.
        thread_.join();
    }
}

bool DigestWorker::request(ExecutedFileToHash&& file) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A digest in progress that was given up gives no completion: the file is queued anew.
        if ((hashing_ && current_ == file.key && !abandonCurrent_) ||
            byKey_.count(file.key) != 0) {
            return true;
        }
        // A request without an opened file is refused, like one made while stopping or with a full
        // queue.
        if (stopping_ || queue_.size() >= maxQueued_ || !file.file) {
            return false;
        }
        // Smaller files come first, and the request counter keeps each Place unique: size 100
        // (request 12) precedes size 4096 (request 7), which precedes size 4096 (request 9).
        const Place place = std::make_pair(file.size, requests_++);
        byKey_.emplace(file.key, place);
        queue_.emplace(place, std::move(file));
    }
    wake_.notify_all();
    return true;
}

void DigestWorker::forget(const HashCacheKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byKey_.find(key);
    if (found != byKey_.end()) {
        queue_.erase(found->second);
        byKey_.erase(found);
    }
    // A digest in progress is not stopped here; it gives up at its next chunk.
    if (hashing_ && current_ == key) {
        abandonCurrent_ = true;
    }
}

void DigestWorker::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    byKey_.clear();
    abandonCurrent_ = true;
}

void DigestWorker::run() {
    // Read by cache_.build without the lock, since abandonCurrent_ is atomic.
    const FSUtils::GiveUp giveUp = [this] { return abandonCurrent_.load(); };
    for (;;) {
        ExecutedFileToHash file;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Cleared before waiting, so that while idle a request is not taken for a duplicate of
            // the file last hashed.
            hashing_ = false;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            file = std::move(queue_.begin()->second);
            byKey_.erase(file.key);
            queue_.erase(queue_.begin());
            current_ = file.key;
            hashing_ = true;
            // An abandon before this digest began was meant for the previous one.
            abandonCurrent_ = false;
        }
        Done done;
        done.key = file.key;
        done.reader = file.reader;
        std::optional<HashCacheEntry> entry =
            cache_.build(*file.file, file.path, type_, nullptr, giveUp, file.reader);
        // Drops this request's hold on the opened file before the completion runs.
        file.file.reset();
        {
            // No longer in progress before anyone hears of it: a request for the same file made
            // once the completion is known is a new digest, not one already under way.
            std::lock_guard<std::mutex> lock(mutex_);
            hashing_ = false;
            if (abandonCurrent_) {
                // Back to the wait, which returns when stop() caused the abandon.
                continue;
            }
        }
        // A failed build is still reported, with ok left false.
        if (entry) {
            done.ok = true;
            done.entry = std::move(*entry);
        }
        // mutex_ is not held here, so the callback may call request or forget.
        onDone_(std::move(done));
    }
}
