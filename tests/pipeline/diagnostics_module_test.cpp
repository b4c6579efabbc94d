/*
 * Drives the diagnostics module with a recording sink and a manual clock. The log-cache callback
 * doubles as a step counter: the module calls it once per worker step, so each post is stamped
 * with the number of steps taken when it arrived. The tests check which steps send statistics or
 * log messages, which counter lands in which field of the statistics event, how the configured
 * interval is read, and that stop wakes a long wait. Config properties are reset after each test,
 * so an interval set in one test does not reach the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/config_props.h"
#include "pipeline/diagnostics/diagnostics_module_impl.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/manual_clock.h"

namespace {

using std::chrono::milliseconds;

// Collects what the module posts, with the number of worker steps taken when it arrived.
class RecordingSink final : public TelemetrySink {
public:
    // One post as it arrived: its record kind, its serialized bytes and the value of `steps` at
    // that moment.
    struct Post {
        int type;
        std::string bytes;
        int step;
    };

    // Decoded telemetry is dropped without being recorded, since every check here parses
    // serialized bytes.
    void postTelemetry(std::shared_ptr<abschema::TelemData>) override {}
    void postSerialized(const std::string& bytes, int type) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The step is read under the same lock that orders the posts, so each post is tied to how
        // many log-cache calls came before it.
        posts_.push_back({type, bytes, steps.load()});
        // Wakes any `waitFor`, which checks the count again on each post.
        changed_.notify_all();
    }

    // Waits until `count` posts of the type arrived; false after 10 s.
    bool waitFor(int type, std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate overload also covers posts that arrived before the wait and spurious
        // wakeups. After 10 s it returns the predicate's last value.
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return ofTypeLocked(type).size() >= count; });
    }
    // Returns a copy, so callers can inspect posts without holding the lock while the worker keeps
    // posting.
    std::vector<Post> ofType(int type) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ofTypeLocked(type);
    }
    // Waits until the worker has taken `count` steps; false after 10 s.
    bool waitForSteps(int count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls instead of waiting on `changed_`, because steps are counted by the log-cache
        // callback, which never notifies.
        while (steps.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        return true;
    }

    // Raised once per worker step by the callbacks the tests give the module. It is atomic because
    // the worker writes it while the test thread polls it.
    std::atomic<int> steps{0};

private:
    // The caller must hold `mutex_`.
    std::vector<Post> ofTypeLocked(int type) const {
        std::vector<Post> found;
        for (const Post& post : posts_) {
            if (post.type == type) {
                found.push_back(post);
            }
        }
        return found;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Post> posts_;
};

// Record kinds as `postSerialized` receives them, used to sort the posts.
constexpr int kLogMessage = Wire::RecordKind::kLogMessage;
constexpr int kAgentStats = Wire::RecordKind::kAgentStatsEvent;

class DiagnosticsModuleTest : public ::testing::Test {
protected:
    // Resetting here keeps an interval set by `setInterval` from reaching later tests.
    ~DiagnosticsModuleTest() override { ConfigProps::instance().resetForTesting(); }

    // The log cache of a module reporting to `sink`: every step is counted in the sink, and the
    // steps listed in `logSteps` find two cached log lines each.
    static DiagnosticsModuleImpl::TakeLogLines logCache(RecordingSink& sink,
                                                        std::vector<int> logSteps = {}) {
        // `sink` is captured by reference, so it must outlive the module, while `logSteps` is
        // copied in.
        return [&sink, logSteps](std::list<std::string>& lines, int32_t& dropped) {
            const int taken = ++sink.steps;
            for (int wanted : logSteps) {
                if (wanted == taken) {
                    lines.push_back("line of step " + std::to_string(taken));
                    // Cached lines may quote host text that is not UTF-8.
                    lines.push_back("second line \xFF\xFE");
                }
            }
            dropped = 3;
        };
    }

    void setInterval(const ConfigValue& value) {
        ConfigProps::instance().resetForTesting({{"diagnostics.interval", value}});
    }

    TestSupport::ManualClock clock_;
    RecordingSink sink_;
};

// Counters set before start all appear in the single report sent at step 1. The out-of-range
// indexes 9 and 42 must leave every field alone.
TEST_F(DiagnosticsModuleTest, FirstStatisticsReportCarriesCountersSetBeforeStart) {
    DiagnosticsModuleImpl module(sink_, clock_, logCache(sink_), milliseconds(20));
    module.set(DiagnosticsCounter::EVENTS_DROPPED, 7);
    module.increment(DiagnosticsCounter::BUNDLES_SENT);
    module.increment(DiagnosticsCounter::BUNDLES_SENT);
    module.increment(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE);
    module.increment(9);  // no such counter
    module.set(42, 1);

    ASSERT_TRUE(module.start());
    ASSERT_TRUE(sink_.waitFor(kAgentStats, 1));
    // Ten more steps: the default interval sends nothing more for hours.
    EXPECT_TRUE(sink_.waitForSteps(12)) << sink_.steps.load() << " steps";
    EXPECT_TRUE(module.stop());
    const auto reports = sink_.ofType(kAgentStats);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].step, 1) << "sent at start";

    telem::AgentStatsEvent event;
    ASSERT_TRUE(event.ParseFromString(reports[0].bytes));
    EXPECT_EQ(event.num_events_dropped(), 7u);
    EXPECT_EQ(event.num_bundles_sent(), 2u);
    EXPECT_EQ(event.num_websock_connections_made(), 1u);
    EXPECT_EQ(event.num_events_received(), 0u);
    EXPECT_EQ(event.uptime_sec(), 0u) << "the clock stands still";
    EXPECT_EQ(event.shutdown_timestamp(), 0);
    EXPECT_EQ(event.meta().platform(), telem::LINUX);
    EXPECT_EQ(event.meta().endpoint_version(), "1.2.27");
    // The manual clock stands still, so the timestamp read after the fact equals the one the
    // report carried.
    EXPECT_EQ(event.meta().unix_timestamp_nsec(), static_cast<uint64_t>(clock_.coarseRealtimeNs()));
    EXPECT_TRUE(sink_.ofType(kLogMessage).empty()) << "no log lines, no log message";
}

// Indexes 0 to 8 get 100, 110, … 180, so each field's value shows which counter it came from.
// `increment(4)` then raises upload requests from 140 to 141.
TEST_F(DiagnosticsModuleTest, EveryCounterTravelsInItsOwnField) {
    DiagnosticsModuleImpl module(sink_, clock_, logCache(sink_));
    // Counter indexes as the channel, the capture loop and the upload worker pass them.
    for (uint32_t counter = 0; counter < 9; ++counter) {
        module.set(counter, 100 + 10 * counter);
    }
    module.increment(4);
    telem::AgentStatsEvent event;
    // Fills the event directly, without starting the worker. The 77 passed in comes out as the
    // meta timestamp unchanged.
    module.fillStatsEvent(77, event);
    EXPECT_EQ(event.num_websock_connections_made(), 100u);
    EXPECT_EQ(event.num_bundles_sent(), 110u);
    EXPECT_EQ(event.num_bundles_deleted_before_send(), 120u);
    EXPECT_EQ(event.num_bundles_failed_ack(), 130u);
    EXPECT_EQ(event.num_file_upload_requests(), 141u);
    EXPECT_EQ(event.num_file_upload_success(), 150u);
    EXPECT_EQ(event.num_events_received(), 160u);
    EXPECT_EQ(event.num_events_dropped(), 170u);
    // Index 8 comes out in the uptime field when the event is filled this way.
    EXPECT_EQ(event.uptime_sec(), 180u);
    EXPECT_EQ(event.meta().unix_timestamp_nsec(), 77u);
}

TEST_F(DiagnosticsModuleTest, UptimeGrowsWithTheClockFromTheWorkersStart) {
    setInterval(ConfigValue::ofText("60"));
    // Every step after the first finds the clock 7 s further on, so the uptime is told from the
    // clock, not from the steps counted.
    DiagnosticsModuleImpl::TakeLogLines steps = [this](std::list<std::string>&, int32_t&) {
        if (++sink_.steps > 1) {
            clock_.advanceSeconds(7);
        }
    };
    clock_.advanceSeconds(1000);  // before the start: not part of the uptime
    DiagnosticsModuleImpl module(sink_, clock_, steps, milliseconds(2));
    ASSERT_TRUE(module.start());
    ASSERT_TRUE(sink_.waitFor(kAgentStats, 3));
    EXPECT_TRUE(module.stop());

    std::vector<uint64_t> uptimes;
    for (const auto& post : sink_.ofType(kAgentStats)) {
        telem::AgentStatsEvent event;
        ASSERT_TRUE(event.ParseFromString(post.bytes));
        uptimes.push_back(event.uptime_sec());
    }
    // More reports may arrive before stop, and waitFor guarantees at least three, so only the
    // first three are compared.
    uptimes.resize(3);
    EXPECT_EQ(uptimes, (std::vector<uint64_t>{0, 42, 84})) << "reports at steps 1, 7 and 13";
}

// With ten-second steps, statistics go out at step 1 and then at each step where 10 × (step − 1)
// is a multiple of the interval. For 65 s that common multiple is 130 s, or 13 steps, giving steps
// 1, 14 and 27. A leading number followed by text, as in "120 x", is read. Values below 60 or
// above 21600, unparseable or overflowing text, and a boolean all fall back to 21600.
TEST_F(DiagnosticsModuleTest, StatisticsFollowTheIntervalCountedInTenSecondSteps) {
    struct Case {
        ConfigValue value;
        int32_t interval;
        std::vector<int> reportSteps;  // the worker steps that send statistics
    };
    const Case cases[] = {
        {ConfigValue::ofText("60"), 60, {1, 7, 13, 19, 25}},
        {ConfigValue::ofInteger(65), 65, {1, 14, 27}},
        {ConfigValue::ofText("120 x"), 120, {1, 13, 25}},
        {ConfigValue::ofText("21600"), 21600, {1}},
        {ConfigValue::ofText("59"), 21600, {1}},
        {ConfigValue::ofText("21601"), 21600, {1}},
        {ConfigValue::ofText("every minute"), 21600, {1}},
        {ConfigValue::ofText("99999999999"), 21600, {1}},
        {ConfigValue::ofBool(true), 21600, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        SCOPED_TRACE(c.value.text);
        setInterval(c.value);
        // A fresh sink per case starts steps and posts from zero. The shared clock never moves in
        // this test.
        RecordingSink sink;
        DiagnosticsModuleImpl module(sink, clock_, logCache(sink), milliseconds(2));
        ASSERT_TRUE(module.start());
        ASSERT_TRUE(sink.waitFor(kAgentStats, c.reportSteps.size()));
        // Reaching 28 steps guarantees the compared window is complete, so a missing report cannot
        // be merely late.
        EXPECT_TRUE(sink.waitForSteps(28)) << sink.steps.load() << " steps";
        EXPECT_TRUE(module.stop());
        EXPECT_EQ(module.reportInterval(), c.interval);

        std::vector<int> steps;
        for (const auto& post : sink.ofType(kAgentStats)) {
            // Posts arrive in step order, so the first one past step 28 ends the list.
            if (post.step > 28) {
                break;
            }
            steps.push_back(post.step);
        }
        EXPECT_EQ(steps, c.reportSteps);
    }
}

// Only steps 2 and 4 find cached lines. Each of those steps sends one message holding both lines,
// and steps without lines send nothing.
TEST_F(DiagnosticsModuleTest, CachedLogLinesGoOutAsOneLogMessagePerStep) {
    DiagnosticsModuleImpl module(sink_, clock_, logCache(sink_, {2, 4}), milliseconds(5));
    ASSERT_TRUE(module.start());
    ASSERT_TRUE(sink_.waitFor(kLogMessage, 2));
    EXPECT_TRUE(sink_.waitForSteps(6)) << sink_.steps.load() << " steps";
    EXPECT_TRUE(module.stop());

    const auto posts = sink_.ofType(kLogMessage);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].step, 2);
    EXPECT_EQ(posts[1].step, 4);
    telem::LogMessage message;
    ASSERT_TRUE(message.ParseFromString(posts[0].bytes));
    ASSERT_EQ(message.logs_size(), 2);
    EXPECT_EQ(message.logs(0).log_message(), "line of step 2");
    // Each invalid byte, 0xFF and 0xFE, becomes one U+FFFD replacement character, which is three
    // bytes in UTF-8.
    EXPECT_EQ(message.logs(1).log_message(), "second line \xEF\xBF\xBD\xEF\xBF\xBD")
        << "repaired, not lost";
    EXPECT_EQ(message.meta().platform(), telem::LINUX);
    EXPECT_EQ(message.meta().endpoint_version(), "1.2.27");
    EXPECT_EQ(message.meta().unix_timestamp_nsec(),
              static_cast<uint64_t>(clock_.coarseRealtimeNs()));
}

// Steps are 10 s apart, so stop must wake the worker's wait rather than sleep it out; here it must
// return within 5 s. The same module is started again after each stop.
TEST_F(DiagnosticsModuleTest, StopCutsTheTenSecondWaitShort) {
    DiagnosticsModuleImpl module(sink_, clock_, logCache(sink_), milliseconds(10000));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(module.start());
        // Each start sends its statistics at once, so the count grows by one per round.
        ASSERT_TRUE(sink_.waitFor(kAgentStats, static_cast<std::size_t>(round + 1)));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(module.stop());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    }
}

}  // namespace
