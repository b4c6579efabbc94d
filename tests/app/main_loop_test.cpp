#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_loop.h"
#include "core/config/config_loader.h"
#include "core/config/config_observer_manager_impl.h"
#include "core/config/config_props.h"
#include "core/logging/log_rate_limit.h"
#include "core/paths/agent_paths.h"
#include "pipeline/telemetry_sink.h"
#include "records/upgrade_status_event_data.h"
#include "shared/clock.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::writeWholeFile;

class RecordingSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        records.push_back(std::move(record));
    }
    std::vector<std::shared_ptr<abschema::TelemData>> records;
};

class MainLoopTest : public ::testing::Test {
protected:
    // The updater's status file is found through the process's installation root.
    void SetUp() override {
        fs::create_directories(dir_.path() / "var" / "status");
        AgentPaths::setInstallRoot(dir_.path().string());
        writeWholeFile(configPath(), R"({"marker": "a"})");
        ASSERT_EQ(Agent::loadConfig(configPath(), overridePath(), config_).code, 0);
    }

    std::string configPath() const { return (dir_.path() / "agent.conf").string(); }
    std::string overridePath() const { return (dir_.path() / "override.json").string(); }
    fs::path updaterStatusPath() const { return AgentPaths::instance().updaterStatusUnsentFile(); }

    Agent::MainLoop makeLoop() {
        return Agent::MainLoop(
            stopFlag_, sink_,
            [this](TelemetrySink* sink, uint64_t nowNs, bool purge) {
                EXPECT_EQ(sink, &sink_);
                EXPECT_EQ(nowNs, static_cast<uint64_t>(clock_.coarseRealtimeNs()));
                purges_.push_back(purge);
                recordsAtReport_.push_back(sink_.records.size());
                intervalsAtReport_.push_back(
                    Agent::getConfigString(config_, "diagnostics.interval", "none"));
            },
            config_, clock_,
            Agent::MainLoop::Settings{std::chrono::milliseconds(10), configPath(), overridePath()});
    }

    static void ticks(Agent::MainLoop& loop, int count) {
        for (int i = 0; i < count; ++i) {
            loop.tick();
        }
    }

    TestSupport::TempDir dir_;
    Agent::ConfigObserverManagerImpl observers_;
    ConfigProps config_{observers_};
    TestSupport::ManualClock clock_;
    WaitableFlag stopFlag_;
    RecordingSink sink_;
    std::vector<bool> purges_;
    std::vector<std::string> intervalsAtReport_;  // "diagnostics.interval" at each flow report
    std::vector<size_t> recordsAtReport_;         // records posted before each flow report

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(MainLoopTest, EveryThirtyFirstTickReportsFlowsAndEveryFourthReportPurges) {
    Agent::MainLoop loop = makeLoop();
    ticks(loop, 30);
    EXPECT_TRUE(purges_.empty());
    ticks(loop, 1);
    EXPECT_EQ(purges_, std::vector<bool>({false}));
    ticks(loop, 31 * 7);
    EXPECT_EQ(purges_, std::vector<bool>({false, false, false, true, false, false, false, true}));
    EXPECT_TRUE(sink_.records.empty()) << "no updater status file, nothing to post";
}

TEST_F(MainLoopTest, UpdaterStatusIsPostedOnceAndAnUnusableOneIsDropped) {
    Agent::MainLoop loop = makeLoop();
    writeWholeFile(updaterStatusPath(),
                   "# Status\ntimestamp=1700000000\nrequested_version=1.3.0\nstatus=-5\n");
    ticks(loop, 31);
    ASSERT_EQ(sink_.records.size(), 1u);
    EXPECT_EQ(recordsAtReport_, std::vector<size_t>{1u})
        << "the status goes to the sink before the same tick's flow report";
    auto* upgrade = sink_.records[0]->asUpgradeStatusEvent();
    ASSERT_NE(upgrade, nullptr);
    EXPECT_EQ(upgrade->requestedVersion, "1.3.0");
    EXPECT_EQ(upgrade->statusCode, 2);
    EXPECT_FALSE(fs::exists(updaterStatusPath()));

    writeWholeFile(updaterStatusPath(), "status=0\n");
    ticks(loop, 31);
    EXPECT_EQ(sink_.records.size(), 1u);
    EXPECT_FALSE(fs::exists(updaterStatusPath()));
}

TEST_F(MainLoopTest, OverrideCheckReloadsOnChangeAndOnceAfterTheOverrideWentAway) {
    Agent::MainLoop loop = makeLoop();
    auto marker = [this] { return Agent::getConfigString(config_, "marker", ""); };

    // No override file since start: agent.conf alone is reloaded once.
    writeWholeFile(configPath(), R"({"marker": "b"})");
    ticks(loop, 60);
    EXPECT_EQ(marker(), "a") << "nothing happens before the 61st tick";
    ticks(loop, 1);
    EXPECT_EQ(marker(), "b");
    writeWholeFile(configPath(), R"({"marker": "c"})");
    ticks(loop, 61);
    EXPECT_EQ(marker(), "b");

    // A new override file counts as changed.
    writeWholeFile(overridePath(), R"({"diagnostics.interval": 120})");
    ticks(loop, 61);
    EXPECT_EQ(marker(), "c");
    EXPECT_EQ(Agent::getConfigString(config_, "diagnostics.interval", ""), "120");

    // Unchanged override: no reload.
    writeWholeFile(configPath(), R"({"marker": "d"})");
    ticks(loop, 61);
    EXPECT_EQ(marker(), "c");

    // A change of letter case alone is a change: "3:d" sets info, "3:D" debug.
    writeWholeFile(overridePath(), R"({"logging.levels": "3:d"})");
    ticks(loop, 61);
    writeWholeFile(overridePath(), R"({"logging.levels": "3:D"})");
    ticks(loop, 61);
    EXPECT_EQ(Agent::getConfigString(config_, "logging.levels", ""), "3:D");

    // Override gone: one reload of agent.conf alone.
    fs::remove(overridePath());
    ticks(loop, 61);
    EXPECT_EQ(marker(), "d");
    EXPECT_EQ(Agent::getConfigString(config_, "diagnostics.interval", "none"), "none");
    EXPECT_EQ(Agent::getConfigString(config_, "logging.levels", "none"), "none")
        << "the override loaded after the first reload of agent.conf alone stayed";
}

// Tick 1891 (31 x 61) is the first that both duties fall due on: the flow report still sees the
// configuration of before the override check's reload.
TEST_F(MainLoopTest, OnATickWhereBothDutiesFallDueTheFlowReportRunsFirst) {
    Agent::MainLoop loop = makeLoop();
    ticks(loop, 31 * 61 - 1);
    ASSERT_EQ(intervalsAtReport_.size(), 60u);
    writeWholeFile(overridePath(), R"({"diagnostics.interval": 120})");
    ticks(loop, 1);
    ASSERT_EQ(intervalsAtReport_.size(), 61u);
    EXPECT_EQ(intervalsAtReport_.back(), "none");
    EXPECT_EQ(Agent::getConfigString(config_, "diagnostics.interval", ""), "120");
}

// The failures of the periodic duties log their lines, and a failed reload leaves the override mark
// as the duty says: cleared after a failed reload of agent.conf alone, unchanged after a failed
// reload with the override file. The mark shows in whether a later check without an override file
// reloads agent.conf again (line 155).
TEST_F(MainLoopTest, FailedDutiesLogTheirLinesAndKeepTheOverrideMarkRight) {
    const auto log = TestSupport::logLinesOf([this] {
        Agent::MainLoop loop = makeLoop();
        writeWholeFile(updaterStatusPath(), "status=0\n");  // no requested version
        writeWholeFile(configPath(), "[1]");                 // no JSON object: every load fails
        ticks(loop, 61);  // no override file, mark set: agent.conf alone, failing
        ticks(loop, 61);  // mark cleared: nothing
        writeWholeFile(overridePath(), R"({"diagnostics.interval": 120})");
        ticks(loop, 61);  // a new override file, failing
        fs::remove(overridePath());
        ticks(loop, 61);  // the mark is still clear: nothing
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', " 01 b359:111 ")) << *log;
    // Every one of the seven 31st ticks traces the missing status: the first, after its warning
    // about the unusable file, the others because the file is gone.
    EXPECT_EQ(TestSupport::countMatches(
                  *log, " T \\[T:\\d+\\] 01 b359:113 No upgrade status available"),
              7u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, " T \\[T:\\d+\\] 01 b359:155 reloading agent config"),
              1u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, " W \\[T:\\d+\\] 01 b359:160 -1 "), 1u) << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, " E \\[T:\\d+\\] 01 b359:176 -1 "), 1u) << *log;
}

// The mark stays set when a reload with the override file fails: the override applied before still
// holds, so once its file is gone agent.conf alone is loaded again and the override's settings go.
TEST_F(MainLoopTest, AFailedReloadWithTheOverrideKeepsTheMarkSoTheOverrideLeavesWithItsFile) {
    Agent::MainLoop loop = makeLoop();
    auto interval = [this] { return Agent::getConfigString(config_, "diagnostics.interval", "none"); };
    writeWholeFile(overridePath(), R"({"diagnostics.interval": 120})");
    ticks(loop, 61);
    ASSERT_EQ(interval(), "120");

    writeWholeFile(configPath(), "[1]");  // no JSON object: the reload fails
    writeWholeFile(overridePath(), R"({"diagnostics.interval": 240})");
    ticks(loop, 61);
    ASSERT_EQ(interval(), "120") << "a failed load changes nothing";

    writeWholeFile(configPath(), R"({"marker": "e"})");
    fs::remove(overridePath());
    ticks(loop, 61);
    EXPECT_EQ(Agent::getConfigString(config_, "marker", ""), "e");
    EXPECT_EQ(interval(), "none");
}

// No status file is the updater's normal state: it is traced, never warned about.
TEST_F(MainLoopTest, AnAbsentUpdaterStatusFileGivesOnlyItsTraceLine) {
    ASSERT_FALSE(fs::exists(updaterStatusPath()));
    const auto log = TestSupport::logLinesOf([this] {
        Agent::MainLoop loop = makeLoop();
        ticks(loop, 62);
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(TestSupport::countMatches(
                  *log, " T \\[T:\\d+\\] 01 b359:113 No upgrade status available"),
              2u)
        << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, " 01 b359:111 "), 0u) << *log;
    // Nor does the 61st tick's reload of agent.conf alone, which succeeds, warn of anything.
    EXPECT_EQ(TestSupport::countOccurrences(*log, " 01 b359:155 reloading agent config"), 1u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, " [WE] \\[T:\\d+\\] "), 0u) << *log;
}

// A burst of limited lines is reported by the first tick after its window ended, an ordinary
// tick as much as a 31st, also when no further line of the burst comes.
TEST_F(MainLoopTest, AnyTickReportsABurstOfLimitedLinesOnceItsWindowHasEnded) {
    const auto log = TestSupport::logLinesOf([this] {
        constexpr Agent::LogSite kFlooded{Agent::LogComponent::Core, 0xf100d};
        for (int i = 0; i < 20; ++i) {
            OMBREL_LOG_LIMITED('W', kFlooded, "{:02d} {:x}:7 flood {}", i);
        }
        Agent::MainLoop loop = makeLoop();
        loop.tick();
        OMBREL_LOG('W', kFlooded, "{:02d} {:x}:8 window ends");
        clock_.advanceNs(Agent::Clock::system().monotonicNs() + 61'000'000'000);
        loop.tick();
    });
    ASSERT_TRUE(log.has_value());
    const size_t windowEnds = log->find(" 01 f100d:8 window ends");
    ASSERT_NE(windowEnds, std::string::npos) << *log;
    EXPECT_EQ(TestSupport::countMatches(
                  log->substr(windowEnds),
                  " W \\[T:\\d+\\] 01 f100d:7 15 more lines like this were suppressed\n"),
              1u)
        << *log;
    EXPECT_EQ(TestSupport::countOccurrences(*log, "more lines like this"), 1u) << *log;
}

TEST_F(MainLoopTest, RunTicksUntilTheStopRequestAndEndsWithinATickOfIt) {
    std::atomic<int> ticksSeen{0};
    std::atomic<bool> returned{false};
    Agent::MainLoop loop(stopFlag_, sink_, [](TelemetrySink*, uint64_t, bool) {}, config_, clock_,
                         Agent::MainLoop::Settings{std::chrono::milliseconds(10), configPath(),
                                                   overridePath(), [&] { ++ticksSeen; }});
    std::thread runner([&] {
        loop.run();
        returned = true;
    });
    // Without a stop request the loop goes on ticking.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ticksSeen.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(ticksSeen.load(), 5);
    EXPECT_FALSE(returned.load()) << "the loop ended before any stop request";

    const auto begin = std::chrono::steady_clock::now();
    stopFlag_.setFromSignal(true);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

}  // namespace
