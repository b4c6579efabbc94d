#include "comms/channel/order_worker.h"

#include <utility>

namespace Agent::Comms {

OrderWorker::~OrderWorker() { (void)stop(); }

void OrderWorker::start() {
    if (thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

size_t OrderWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t dropped = orders_.size();
    orders_.clear();
    return dropped;
}

void OrderWorker::post(Order order) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        orders_.push_back(std::move(order));
    }
    wake_.notify_all();
}

void OrderWorker::run() {
    for (;;) {
        Order order;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !running_ || !orders_.empty(); });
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
