/*
 * A mutex-guarded deque bounded by capacity_. push drops and counts a payload when the queue is
 * full. waitPop sleeps on pushed_ until a payload is there or the time runs out.
 */
#include "dpi/output/dns_payload_queue.h"

#include <utility>

void DnsPayloadQueue::push(std::shared_ptr<DnsPayload> payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (payloads_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        payloads_.push_back(std::move(payload));
    }
    // Notified after the lock is released, so the woken waiter does not at once block on the
    // mutex.
    pushed_.notify_one();
}

std::shared_ptr<DnsPayload> DnsPayloadQueue::pop() { return waitPop(0); }

std::shared_ptr<DnsPayload> DnsPayloadQueue::waitPop(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With zero or a negative timeout nothing waits, so pop returns at once.
    if (timeoutMs > 0) {
        pushed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return !payloads_.empty(); });
    }
    if (payloads_.empty()) {
        return nullptr;
    }
    std::shared_ptr<DnsPayload> front = std::move(payloads_.front());
    payloads_.pop_front();
    return front;
}

size_t DnsPayloadQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_.size();
}

uint64_t DnsPayloadQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}
