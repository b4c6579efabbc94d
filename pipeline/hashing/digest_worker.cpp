#include "pipeline/hashing/digest_worker.h"

#include <optional>
#include <system_error>

#include "pipeline/hashing/hash_cache.h"

DigestWorker::DigestWorker(HashCache& cache, FileHashType type, std::size_t maxQueued,
                           OnDone onDone)
    : cache_(cache), type_(type), maxQueued_(maxQueued), onDone_(std::move(onDone)) {}

DigestWorker::~DigestWorker() { stop(); }

bool DigestWorker::start() {
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (thread_.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        queue_.clear();
        byPath_.clear();
        abandonCurrent_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool DigestWorker::request(const std::string& path, int64_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (path == current_ || byPath_.count(path) != 0) {
            return true;
        }
        if (stopping_ || queue_.size() >= maxQueued_) {
            return false;
        }
        const auto place = std::make_pair(size, requests_++);
        queue_.emplace(place, path);
        byPath_.emplace(path, place);
    }
    wake_.notify_all();
    return true;
}

void DigestWorker::forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byPath_.find(path);
    if (found != byPath_.end()) {
        queue_.erase(found->second);
        byPath_.erase(found);
    }
}

void DigestWorker::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    byPath_.clear();
    abandonCurrent_ = true;
}

std::size_t DigestWorker::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void DigestWorker::run() {
    const FSUtils::GiveUp giveUp = [this] { return abandonCurrent_.load(); };
    for (;;) {
        Done done;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            current_.clear();
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            done.path = queue_.begin()->second;
            byPath_.erase(done.path);
            queue_.erase(queue_.begin());
            current_ = done.path;
            // An abandon before this digest began was meant for the previous one.
            abandonCurrent_ = false;
        }
        const std::optional<HashCacheEntry> entry =
            cache_.build(done.path, type_, &done.entropy, giveUp);
        if (abandonCurrent_) {
            continue;
        }
        if (entry) {
            done.ok = true;
            done.hexDigest = entry->hexDigest;
            done.entropy = entry->entropy;
        }
        onDone_(std::move(done));
    }
}
