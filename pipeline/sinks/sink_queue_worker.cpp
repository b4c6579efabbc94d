/*
 * Runs one sink's worker thread around a queue of posted records, with queueMutex_ guarding the
 * queue, the stop flag and the wake-up flags. Producers call push() from any thread. The body
 * loops on takeNext(), takeAvailable() or waitForStopUntil(), each of which reports the stop, and
 * then drains what is left with takeAll(). stop() sets the flag under the queue lock before
 * notifying, so a body about to wait cannot miss it, and joins while holding threadMutex_, so
 * start and stop never overlap.
 */
#include "pipeline/sinks/sink_queue_worker.h"

#include <algorithm>
#include <system_error>
#include <utility>

SinkQueueWorker::SinkQueueWorker(WakeOn wakeOn, std::function<bool()> stopRequested,
                                 std::size_t wakeAtRecords)
    : wakeOn_(wakeOn), stopRequested_(std::move(stopRequested)), wakeAtRecords_(wakeAtRecords) {}

SinkQueueWorker::~SinkQueueWorker() { stop(); }

bool SinkQueueWorker::start(std::function<void()> body) {
    Agent::MutexLock threadLock(threadMutex_);
    if (thread_.joinable()) {
        return true;
    }
    {
        Agent::MutexLock lock(queueMutex_);
        // Reset before the thread exists, so a body started again after an earlier stop does not
        // see that stop at once; stopRequested_ is not reset here.
        stopping_ = false;
    }
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SinkQueueWorker::stop() {
    Agent::MutexLock threadLock(threadMutex_);
    if (!thread_.joinable()) {
        return;
    }
    {
        Agent::MutexLock lock(queueMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SinkQueueWorker::push(Record record) {
    bool wake = false;
    {
        Agent::MutexLock lock(queueMutex_);
        queue_.push_back(std::move(record));
        // Clearing sleeping_ here means the rest of a burst pushed before the body runs again
        // sends no further notify.
        if (wakeOn_ == WakeOn::EveryPush && sleeping_) {
            sleeping_ = false;
            wake = true;
        }
        // Only the push that reaches the bound wakes: a body that is busy meanwhile finds the
        // queue full when it next waits.
        if (wakeAtRecords_ != 0 && queue_.size() == wakeAtRecords_) {
            wake = true;
        }
    }
    if (wake) {
        wake_.notify_all();
    }
}

SinkQueueWorker::Next SinkQueueWorker::takeNext(std::chrono::milliseconds idleWait,
                                                Record& record) {
    Agent::UniqueMutexLock lock(queueMutex_);
    // The stop wins over a non-empty queue, leaving what is queued for takeAll().
    if (stopping()) {
        return Next::Stopped;
    }
    if (queue_.empty()) {
        sleeping_ = true;
        // No predicate: any wake-up, spurious or not, gives Idle, and the caller's next call takes
        // whatever arrived.
        wake_.wait_for(lock.native(), idleWait);
        sleeping_ = false;
        return Next::Idle;
    }
    record = std::move(queue_.front());
    queue_.pop_front();
    return Next::Taken;
}

SinkQueueWorker::Next SinkQueueWorker::takeAvailable(std::chrono::milliseconds idleWait,
                                                     Records& records) {
    Agent::UniqueMutexLock lock(queueMutex_);
    if (!stopping() && queue_.empty() && !woken_) {
        sleeping_ = true;
        wake_.wait_for(lock.native(), idleWait, [this]() REQUIRES(queueMutex_) {
            return stopping() || !queue_.empty() || woken_;
        });
        sleeping_ = false;
    }
    // Cleared whether or not it ended this wait, so one wake() ends at most one wait.
    woken_ = false;
    if (stopping()) {
        return Next::Stopped;
    }
    if (queue_.empty()) {
        return Next::Idle;
    }
    records.splice(records.end(), queue_);
    return Next::Taken;
}

void SinkQueueWorker::wake() {
    {
        Agent::MutexLock lock(queueMutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

bool SinkQueueWorker::waitForStopUntil(std::chrono::steady_clock::time_point due,
                                       std::chrono::milliseconds pollInterval) {
    Agent::UniqueMutexLock lock(queueMutex_);
    for (;;) {
        const bool stop = stopping();
        const auto now = std::chrono::steady_clock::now();
        if (stop || now >= due || full()) {
            return stop;
        }
        // Capped by pollInterval because stopRequested_ sends no signal: with 1 s left and a 100
        // ms interval, the flag is still seen within 100 ms.
        wake_.wait_for(lock.native(),
                       std::min<std::chrono::steady_clock::duration>(due - now, pollInterval));
    }
}

SinkQueueWorker::Records SinkQueueWorker::takeAll() {
    Records records;
    Agent::MutexLock lock(queueMutex_);
    records.swap(queue_);
    return records;
}
