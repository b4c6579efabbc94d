// The sinks' shared worker: a post wakes a sleeping body at once, and posts made while the body is
// busy are all taken on its next look without waking it.

#include "pipeline/sinks/sink_queue_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "records/file_event_data.h"

namespace {

using namespace std::chrono_literals;

// The module's stop flag of the workers here, raised only when a stop alone did not end the body
// in time: a stop that no longer reaches the body then fails the test instead of hanging it in the
// join.
class BoundedStop {
public:
    std::function<bool()> flag() {
        return [this] { return raised_.load(); };
    }
    // Stops the worker; false when the stop alone did not end the body within 10 s.
    bool stop(SinkQueueWorker& worker) {
        auto stopped = std::async(std::launch::async, [&worker] { worker.stop(); });
        if (stopped.wait_for(10s) == std::future_status::ready) {
            return true;
        }
        raised_ = true;
        worker.wake();  // the body looks at the flag when its wait ends
        stopped.wait();
        return false;
    }

private:
    std::atomic<bool> raised_{false};
};

// What one takeAvailable() of the body gave.
struct Take {
    SinkQueueWorker::Next next;
    std::size_t records;
};

// A body that takes what is available in a loop and records each take. Its wait lasts far longer
// than the tests wait, so only a push or a wake ends it in time; while held, the body stays busy
// after a take. Whatever a test's outcome, the hold is released and the worker stopped before the
// records go, so a failing test neither hangs nor leaves the body writing to freed memory.
class TakingBody {
public:
    TakingBody(SinkQueueWorker& worker, BoundedStop& stop) : worker_(worker), stop_(stop) {}
    ~TakingBody() {
        hold_ = false;
        (void)stop_.stop(worker_);
    }

    bool start() {
        return worker_.start([this] {
            for (;;) {
                SinkQueueWorker::Records records;
                const auto next = worker_.takeAvailable(30s, records);
                if (next == SinkQueueWorker::Next::Stopped) {
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    takes_.push_back({next, records.size()});
                    changed_.notify_all();
                }
                while (hold_) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    }
    void hold(bool busy) { hold_ = busy; }
    bool waitForTakes(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return takes_.size() >= count; });
    }
    std::vector<Take> takes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return takes_;
    }

private:
    SinkQueueWorker& worker_;
    BoundedStop& stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Take> takes_;
    std::atomic<bool> hold_{false};
};

TEST(SinkQueueWorker, APostWakesASleepingBodyAndPostsDuringWorkAreAllTaken) {
    BoundedStop stop;
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::EveryPush, stop.flag());
    TakingBody body(worker, stop);
    ASSERT_TRUE(body.start());

    std::this_thread::sleep_for(50ms);  // the body is asleep now
    body.hold(true);
    worker.push(std::make_shared<abschema::FileEventData>());
    ASSERT_TRUE(body.waitForTakes(1)) << "a post to a sleeping body must wake it";
    // The body is held busy now.
    for (int i = 0; i < 20; ++i) {
        worker.push(std::make_shared<abschema::FileEventData>());
    }
    body.hold(false);
    ASSERT_TRUE(body.waitForTakes(2));
    ASSERT_TRUE(stop.stop(worker)) << "a stop ends the body";
    const std::vector<Take> takes = body.takes();
    std::size_t total = 0;
    for (const Take& take : takes) {
        total += take.records;
    }
    EXPECT_EQ(takes.front().records, 1u);
    EXPECT_EQ(total, 21u) << "nothing posted while the body was busy is left behind";
}

TEST(SinkQueueWorker, AWakeEndsTheCurrentOrTheNextWaitOnce) {
    BoundedStop stop;
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::EveryPush, stop.flag());
    TakingBody body(worker, stop);
    body.hold(true);
    ASSERT_TRUE(body.start());

    worker.wake();
    ASSERT_TRUE(body.waitForTakes(1)) << "a wake ends the body's wait";
    // The body is held busy now: a wake meanwhile is kept for its next wait.
    worker.wake();
    body.hold(false);
    ASSERT_TRUE(body.waitForTakes(2)) << "a wake while the body works ends its next wait at once";
    // Each wake counts once: the next wait lasts until the push.
    worker.push(std::make_shared<abschema::FileEventData>());
    ASSERT_TRUE(body.waitForTakes(3));
    ASSERT_TRUE(stop.stop(worker)) << "a stop ends the body";
    std::vector<SinkQueueWorker::Next> results;
    for (const Take& take : body.takes()) {
        results.push_back(take.next);
    }
    EXPECT_EQ(results, (std::vector<SinkQueueWorker::Next>{SinkQueueWorker::Next::Idle,
                                                           SinkQueueWorker::Next::Idle,
                                                           SinkQueueWorker::Next::Taken}));
}

TEST(SinkQueueWorker, ATakeFromAnEmptyQueueWaitsItsIdleTimeInsteadOfSpinning) {
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::EveryPush, [] { return false; });
    // Taken on the test's own thread: a wait can only last longer on a busy host, never less.
    int takes = 0;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
        SinkQueueWorker::Record record;
        ASSERT_EQ(worker.takeNext(100ms, record), SinkQueueWorker::Next::Idle);
        ++takes;
    }
    EXPECT_LE(takes, 20);
}

TEST(SinkQueueWorker, AQueueReachingItsBoundEndsTheBodysWaitAtOnce) {
    BoundedStop stop;
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::Stop, stop.flag(), 3);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> takes;  // records per take
    ASSERT_TRUE(worker.start([&] {
        // Deadline and poll far beyond what the test waits: only the bound ends the wait in time.
        while (!worker.waitForStopUntil(std::chrono::steady_clock::now() + 60s, 30s)) {
            const SinkQueueWorker::Records records = worker.takeAll();
            std::lock_guard<std::mutex> lock(mutex);
            takes.push_back(records.size());
            changed.notify_all();
        }
    }));
    for (int i = 0; i < 3; ++i) {
        worker.push(std::make_shared<abschema::FileEventData>());
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return !takes.empty(); }))
            << "the third record wakes the body";
        EXPECT_EQ(takes, std::vector<std::size_t>{3});
    }
    EXPECT_TRUE(stop.stop(worker))
        << "a stop wakes the waiting body instead of leaving it to its next look";
}

}  // namespace
