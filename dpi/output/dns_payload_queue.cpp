#include "dpi/output/dns_payload_queue.h"

#include <utility>

void DnsPayloadQueue::push(std::shared_ptr<DnsPayload> payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (payloads_.size() >= capacity_) {
        ++dropped_;
        return;
    }
    payloads_.push_back(std::move(payload));
}

std::shared_ptr<DnsPayload> DnsPayloadQueue::pop() {
    std::lock_guard<std::mutex> lock(mutex_);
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
