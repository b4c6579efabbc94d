/*
 * Runs posted orders one at a time, in FIFO order, on one thread. post appends under mutex_ and
 * notifies wake_. run waits until an order is queued or running_ is cleared, pops the front and
 * calls it outside the lock, so posting never waits for a running order. stop clears running_,
 * joins the thread and discards what is still queued.
 */
#include "comms/channel/order_worker.h"

#include <utility>

namespace Agent::Comms {

OrderWorker::~OrderWorker() { (void)stop(); }

void OrderWorker::start() {
    if (thread_.joinable()) {
        return;
    }
    {
        MutexLock lock(mutex_);
        running_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

size_t OrderWorker::stop() {
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    MutexLock lock(mutex_);
    const size_t dropped = orders_.size();
    orders_.clear();
    return dropped;
}

void OrderWorker::post(Order order) {
    {
        MutexLock lock(mutex_);
        orders_.push_back(std::move(order));
    }
    wake_.notify_all();
}

void OrderWorker::run() {
    for (;;) {
        Order order;
        {
            UniqueMutexLock lock(mutex_);
            wake_.wait(lock.native(),
                       [this]() REQUIRES(mutex_) { return !running_ || !orders_.empty(); });
            // Checked before the queue, so once stop clears running_ no further order starts even
            // if some are queued; stop counts those.
            if (!running_) {
                return;
            }
            order = std::move(orders_.front());
            orders_.pop_front();
        }
        order();
    }
}

}  // namespace Agent::Comms
