#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "shared/mutex.h"
#include "shared/non_copyable.h"

namespace Agent::Comms {

// Carries out the service's orders one at a time, in the order they were posted, on a thread of
// its own, so that the thread that reads the channel keeps reading acknowledgements and pings
// while a slow order (an isolation with many exclusions) runs.
// Threads: one worker, started by start and joined by stop; post from any thread.
class OrderWorker : NonCopyable {
public:
    using Order = std::function<void()>;

    ~OrderWorker();

    void start();

    // Lets the running order finish and joins the worker; orders not yet begun are dropped and
    // counted in the result.
    size_t stop();

    // Queues an order; orders posted before start wait for it.
    void post(Order order);

private:
    void run();

    Mutex mutex_;
    std::condition_variable wake_;
    std::deque<Order> orders_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace Agent::Comms
