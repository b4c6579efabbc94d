// The sinks' shared worker: a post wakes a sleeping body at once, and posts made while the body is
// busy are all taken on its next look without waking it.

#include "pipeline/sinks/sink_queue_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "records/file_event_data.h"

namespace {

using namespace std::chrono_literals;

TEST(SinkQueueWorker, APostWakesASleepingBodyAndPostsDuringWorkAreAllTaken) {
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::EveryPush, [] { return false; });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> takes;  // records per take
    std::atomic<bool> holdBody{false};
    ASSERT_TRUE(worker.start([&] {
        for (;;) {
            SinkQueueWorker::Records records;
            // Far longer than the test waits: only a wake-up ends the sleep in time.
            const auto next = worker.takeAvailable(30s, records);
            if (next == SinkQueueWorker::Next::Stopped) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                takes.push_back(records.size());
                changed.notify_all();
            }
            while (holdBody) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }));
    const auto waitForTakes = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return takes.size() >= count; });
    };

    std::this_thread::sleep_for(50ms);  // the body is asleep now
    holdBody = true;
    worker.push(std::make_shared<abschema::FileEventData>());
    ASSERT_TRUE(waitForTakes(1)) << "a post to a sleeping body must wake it";
    // The body is held busy now.
    for (int i = 0; i < 20; ++i) {
        worker.push(std::make_shared<abschema::FileEventData>());
    }
    holdBody = false;
    ASSERT_TRUE(waitForTakes(2));
    worker.stop();
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t total = 0;
    for (const std::size_t take : takes) {
        total += take;
    }
    EXPECT_EQ(takes.front(), 1u);
    EXPECT_EQ(total, 21u) << "nothing posted while the body was busy is left behind";
}

TEST(SinkQueueWorker, AWakeEndsTheCurrentOrTheNextWaitOnce) {
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::EveryPush, [] { return false; });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SinkQueueWorker::Next> results;
    std::atomic<bool> holdBody{true};
    ASSERT_TRUE(worker.start([&] {
        for (;;) {
            SinkQueueWorker::Records records;
            // Far longer than the test waits: only a wake-up ends the wait in time.
            const auto next = worker.takeAvailable(30s, records);
            if (next == SinkQueueWorker::Next::Stopped) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(next);
                changed.notify_all();
            }
            while (holdBody) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }));
    const auto waitForResults = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return results.size() >= count; });
    };

    worker.wake();
    ASSERT_TRUE(waitForResults(1)) << "a wake ends the body's wait";
    // The body is held busy now: a wake meanwhile is kept for its next wait.
    worker.wake();
    holdBody = false;
    ASSERT_TRUE(waitForResults(2)) << "a wake while the body works ends its next wait at once";
    // Each wake counts once: the next wait lasts until the push.
    worker.push(std::make_shared<abschema::FileEventData>());
    ASSERT_TRUE(waitForResults(3));
    worker.stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(results, (std::vector<SinkQueueWorker::Next>{SinkQueueWorker::Next::Idle,
                                                           SinkQueueWorker::Next::Idle,
                                                           SinkQueueWorker::Next::Taken}));
}

TEST(SinkQueueWorker, AQueueReachingItsBoundEndsTheBodysWaitAtOnce) {
    SinkQueueWorker worker(SinkQueueWorker::WakeOn::Stop, [] { return false; }, 3);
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
    worker.stop();
}

}  // namespace
