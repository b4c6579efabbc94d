#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// The bytes of one captured DNS message (DNS over TCP without its length prefix).
struct DnsPayload {
    std::vector<uint8_t> bytes;
};

// First-in-first-out hand-over of captured messages from the capture loop to the worker. Bounded:
// while the worker is held up (the agent does not read the pipe) new messages are dropped and
// counted instead of growing the queue until memory runs out.
// Threads: push from the capture loop, pop from the worker, the rest from any thread.
class DnsPayloadQueue {
public:
    static constexpr size_t kDefaultCapacity = 4096;

    explicit DnsPayloadQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // Appends at the back; a full queue drops the payload and counts it.
    void push(std::shared_ptr<DnsPayload> payload);
    // The payload at the front, or an empty pointer when the queue is empty.
    std::shared_ptr<DnsPayload> pop();
    // As pop, but waits up to `timeoutMs` for a payload to arrive.
    std::shared_ptr<DnsPayload> waitPop(int timeoutMs);

    size_t size() const;
    uint64_t dropped() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;  // guards payloads_ and dropped_
    std::condition_variable pushed_;
    std::deque<std::shared_ptr<DnsPayload>> payloads_;
    uint64_t dropped_ = 0;
};
