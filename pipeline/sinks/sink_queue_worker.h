#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "records/telem_data.h"
#include "shared/mutex.h"
#include "shared/non_copyable.h"

// The worker mechanics a sink shares with the others: one thread, the queue of records posted to
// the sink and the stop request. The sink gives the body the thread runs; the body waits for
// records or for its deadline with the calls below and, once told to stop, takes what is still
// queued with takeAll() and finishes it before it returns.
//
// Threads: owns the one worker, started by start() and joined by stop(); push and takeAll from
// any thread.
class SinkQueueWorker : NonCopyable {
public:
    using Record = std::shared_ptr<abschema::TelemData>;
    using Records = std::list<Record>;

    // Whether a push wakes a waiting body (a body that looks at the queue only at its deadline
    // needs no wake-up); a stop always wakes it.
    enum class WakeOn { Stop, EveryPush };

    // What takeNext() found.
    enum class Next { Taken, Idle, Stopped };

    // `stopRequested` is a further stop request (the module's stop flag), looked at with the queue
    // lock held wherever the stop is. With `wakeAtRecords` not 0, a queue that holds that many
    // records ends the body's waitForStopUntil early and wakes it, so that a storm is taken a part
    // at a time instead of piling up until the body's deadline.
    SinkQueueWorker(WakeOn wakeOn, std::function<bool()> stopRequested,
                    std::size_t wakeAtRecords = 0);
    // Stops the worker when it still runs.
    ~SinkQueueWorker();

    // Clears an earlier stop and starts the thread running `body`; true when it runs, also when it
    // already did. False when no thread could be made.
    [[nodiscard]] bool start(std::function<void()> body);
    // Asks the body to stop, wakes it and joins the thread; nothing when no thread runs.
    void stop();

    // Appends a record to the queue.
    void push(Record record);
    // Takes the oldest queued record into `record`. With the queue empty, waits up to `idleWait`
    // for a push or the stop and gives Idle without taking anything. Stopped as soon as a stop has
    // been asked for, whatever is queued.
    Next takeNext(std::chrono::milliseconds idleWait, Record& record);
    // As takeNext, but takes every queued record, appended to `records` oldest first; a wake()
    // also ends the wait (Idle when nothing was queued).
    Next takeAvailable(std::chrono::milliseconds idleWait, Records& records);
    // Ends the body's current or next wait in takeAvailable once.
    void wake();
    // Waits until `due`, the stop, or a queue of `wakeAtRecords` records, looking at the stop
    // request at least every `pollInterval`; true when the wait ended for the stop.
    bool waitForStopUntil(std::chrono::steady_clock::time_point due,
                          std::chrono::milliseconds pollInterval);
    // Takes every queued record, oldest first.
    Records takeAll();

private:
    bool stopping() const REQUIRES(queueMutex_) { return stopping_ || stopRequested_(); }
    bool full() const REQUIRES(queueMutex_) {
        return wakeAtRecords_ != 0 && queue_.size() >= wakeAtRecords_;
    }

    const WakeOn wakeOn_;
    const std::function<bool()> stopRequested_;
    const std::size_t wakeAtRecords_;

    Agent::Mutex queueMutex_;
    // Signalled for the stop and, with WakeOn::EveryPush, for a push that finds the body asleep:
    // a body that is busy takes what was pushed meanwhile on its next look, so a burst of posts
    // costs one wake-up rather than one broadcast each.
    std::condition_variable wake_;
    Records queue_ GUARDED_BY(queueMutex_);
    bool stopping_ GUARDED_BY(queueMutex_) = false;
    bool woken_ GUARDED_BY(queueMutex_) = false;
    // The body waits for a push; cleared by the push that wakes it.
    bool sleeping_ GUARDED_BY(queueMutex_) = false;

    // Held across start, stop and destruction; start and stop take queueMutex_ inside it.
    Agent::Mutex threadMutex_ ACQUIRED_BEFORE(queueMutex_);
    std::thread thread_ GUARDED_BY(threadMutex_);
};
