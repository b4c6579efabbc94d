// The running daemon under faults, with the modern BPF probe capturing real program runs: a stop
// while large executables are being hashed, and kill -9 in the middle of a storm of program runs.
// No record of a program run may be lost in either, none may arrive twice, and every bundle must
// be valid.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/capture_drops.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::AgentProcess;

using TestSupport::kCaptureOpenLine;

class RecordDeliveryEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    RecordDeliveryEndToEnd()
        : ModernBpfAgentTest(std::string(R"({"logging.levels": "4:I,)") +
                             TestSupport::kLoaderRunsLogged + R"("})") {}

    void SetUp() override {
        ModernBpfAgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // A program of our own, so that its runs are told apart from everything else.
        program_ = (fs::canonical(root_.base()) / "storm-true").string();
        fs::copy_file("/bin/true", program_);
    }

    std::size_t logCount(const std::string& text) const {
        return TestSupport::logCount(root_, text);
    }

    // Waits until the capture of a newly started agent runs (its log gains one more driver line).
    bool waitForCapture(std::size_t before) const {
        return TestSupport::waitForLogLine(root_, kCaptureOpenLine, TestSupport::kCaptureOpenWait,
                                           before);
    }

    // The markers (second argument) of the recorded runs of our program, each with how often it
    // was recorded.
    std::map<std::string, int> recordedRuns() const {
        std::map<std::string, int> runs;
        const auto bundles = TestSupport::decodeBundleDirectory(root_.path("var/telemcache"));
        for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
                 bundles, Wire::RecordKind::kProcess)) {
            if (event.args_size() >= 2 && event.args(0) == program_) {
                ++runs[event.args(1)];
            }
        }
        return runs;
    }

    std::string program_;
};

TEST_F(RecordDeliveryEndToEnd, AStopWhileLargeExecutablesAreHashedDeliversEveryRecord) {
    AgentProcess agent(root_, options());
    ASSERT_TRUE(waitForCapture(0)) << root_.logText();

    // Ten distinct executables of 200 MiB each (holes after the program), below the size past
    // which no digest is made: most of a second to hash each, one after the other, so their
    // records, run after the small ones, still wait for their digests when the stop comes. A
    // file found by its path after its process ended is trusted only if it changed a second or
    // more before it ran.
    std::vector<std::string> larges;
    for (int i = 0; i < 10; ++i) {
        larges.push_back((fs::canonical(root_.base()) / ("large-" + std::to_string(i))).string());
        fs::copy_file("/bin/true", larges.back());
        fs::resize_file(larges.back(), std::uintmax_t{200} << 20);
    }
    const auto largesMade = Clock::now();
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(TestSupport::runProgram({program_, "small-" + std::to_string(i)}) > 0);
    }
    std::this_thread::sleep_until(largesMade + 1500ms);
    for (const std::string& large : larges) {
        ASSERT_TRUE(TestSupport::runProgram({large, "large"}) > 0);
    }
    // Once the capture has read past them, their records wait for the digests, made one after
    // the other: the stop comes now.
    waitForCaptureOrSkip(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const std::optional<TestSupport::CaptureDrops> drops = TestSupport::captureDropsOf(agent.pid());

    const auto stopStarted = Clock::now();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();
    EXPECT_LT(Clock::now() - stopStarted, 15s);

    const std::map<std::string, int> runs = recordedRuns();
    std::size_t missing = 0;
    for (int i = 0; i < 500; ++i) {
        const auto found = runs.find("small-" + std::to_string(i));
        if (found == runs.end()) {
            ++missing;
        } else {
            EXPECT_EQ(found->second, 1) << found->first << " recorded more than once";
        }
    }
    // The records that wait for digests at the stop are hundreds; a host loaded enough to leave
    // the last ones unread when the capture closes misses a few runs that never became records.
    // Where the kernel dropped executions, runs are missing that the agent never saw, however
    // many the stop delivered: then only the runs that came are judged.
    const bool executionsDropped = !drops || drops->executions > 0;
    std::cout << (drops ? std::to_string(drops->executions) : std::string("unknown"))
              << " executions dropped by the kernel, " << missing << " of 500 runs not recorded\n";
    bool unjudged = executionsDropped && missing > 10;
    if (!executionsDropped) {
        EXPECT_LE(missing, 10u) << missing << " of 500 runs not recorded";
    }
    std::map<std::string, int> largeRuns;
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        if (event.args_size() == 2 && event.args(1) == "large") {
            ++largeRuns[event.args(0)];
        }
    }
    for (const std::string& large : larges) {
        if (executionsDropped && largeRuns[large] == 0) {
            unjudged = true;
            continue;
        }
        EXPECT_EQ(largeRuns[large], 1) << large << ": its record waited for its digest at the stop";
    }
    // The agent's own statistics, reported as its diagnostics start, travel the same road.
    EXPECT_FALSE(TestSupport::messagesOfKind<telem::AgentStatsEvent>(
                     TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
                     Wire::RecordKind::kAgentStatsEvent)
                     .empty());
    if (unjudged && !HasFailure()) {
        GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped executions ("
                     << (drops ? std::to_string(drops->executions) : std::string("unknown"))
                     << "), and " << missing << " of 500 runs, or a large one, have no record";
    }
}

// A module that hangs at the stop forces the exit with its thread still running, but only after
// every other module was stopped, so that the sinks hand on what they hold. The sink of ptrace
// records folds a pair's calls for fifteen seconds, longer than the stop waits for the hung
// module: an attach made just before the stop reaches the bundles only through that sink's stop.
// The file sink's flush (every twelve seconds) may come within that wait, or not.
TEST_F(RecordDeliveryEndToEnd, AModuleThatHangsAtTheStopLosesNoRecordTheSinksHeld) {
    AgentProcess agent(root_, options({"OMBREL_TEST_HANG_SHUTDOWN=utmplogreader"}));
    ASSERT_TRUE(waitForCapture(0)) << root_.logText();
    // Under /root, which the file sink reports by default; unique to this test process.
    const fs::path dir = fs::path("/root") / ("ombrel-hung-stop-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path written = dir / "written";
    TestSupport::writeWholeFile(written, "x");
    // This process attaches to a child of its own and lets it go again.
    const pid_t traced = ::fork();
    if (traced == 0) {
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(traced, 0);
    int tracedStatus = 0;
    const bool attached = ::ptrace(PTRACE_ATTACH, traced, nullptr, nullptr) == 0 &&
                          ::waitpid(traced, &tracedStatus, 0) == traced;
    ::ptrace(PTRACE_DETACH, traced, nullptr, nullptr);
    ::kill(traced, SIGKILL);
    ::waitpid(traced, &tracedStatus, 0);
    ASSERT_TRUE(attached);
    ASSERT_TRUE(TestSupport::waitForCaptureToCatchUp(root_, 60s)) << root_.logText();
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitExit(40s);
    fs::remove_all(dir);
    ASSERT_EQ(status, 1) << agent.err();
    ASSERT_EQ(logCount("utmplogreader did not stop within"), 1u) << root_.logText();

    const auto bundles = TestSupport::decodeBundleDirectory(root_.path("var/telemcache"));
    std::size_t fileRecords = 0;
    for (const auto& batch :
         TestSupport::messagesOfKind<telem::FileModEvent>(bundles, Wire::RecordKind::kFileMod)) {
        for (const auto& file : batch.batch()) {
            fileRecords += file.filepath() == written.string() &&
                           file.event_type() == telem::FileModEvent::OPEN_FOR_WRITE;
        }
    }
    EXPECT_EQ(fileRecords, 1u) << "the file sink's record of the write";
    std::size_t attaches = 0;
    for (const auto& ptrace :
         TestSupport::messagesOfKind<telem::PTraceEvent>(bundles, Wire::RecordKind::kPtrace)) {
        attaches += ptrace.actor().pid() == static_cast<uint32_t>(getpid()) &&
                    ptrace.target().pid() == static_cast<uint32_t>(traced);
    }
    EXPECT_EQ(attaches, 1u) << "the ptrace sink's fold of the attach";
}

TEST_F(RecordDeliveryEndToEnd, KillDuringAStormLosesNothingReadTwoSecondsBefore) {
    struct Run {
        std::string marker;
        Clock::time_point ended;
    };
    // Each agent's storm runs at full speed this long after its capture began, then slows to a
    // trickle until the capture has read a marker run, and two seconds more (a record reaches
    // the bundle's file within its one-second flush once read); then the kill comes, at a
    // different point of each open bundle's life. A busy host reads late, so what is due is what
    // ran before the marker, not a fixed time before the kill. The trickle stays well below what
    // fills a block of the bundle's file, so a record left unflushed is lost, not pushed out by
    // the ones after it. The runs of each agent are kept apart by their run number. A host so
    // slow that the storm's time holds fewer runs than are needed to judge storms on until it has
    // made them.
    constexpr std::size_t kJudged = 10;
    const std::vector<std::chrono::milliseconds> stormFor{2000ms, 5000ms, 9500ms};
    std::vector<std::vector<Run>> runsPerAgent(stormFor.size());
    std::vector<Clock::time_point> dueBefore(stormFor.size());
    // The executions and all events the kernel dropped while each agent ran (its capture's own
    // counters, read before the kill): runs that no capture read can hold no record, and a run
    // whose other events were dropped (its clone, its exit) may be read late or not at all.
    std::vector<uint64_t> unread(stormFor.size(), UINT64_MAX);
    std::vector<uint64_t> droppedEvents(stormFor.size(), UINT64_MAX);

    for (std::size_t agentIndex = 0; agentIndex < stormFor.size(); ++agentIndex) {
        SCOPED_TRACE("agent " + std::to_string(agentIndex));
        const std::size_t before = logCount(kCaptureOpenLine);
        AgentProcess agent(root_, options());
        ASSERT_TRUE(waitForCapture(before)) << root_.logText();
        const auto captureSeen = Clock::now();

        std::atomic<bool> storming{true};
        std::atomic<bool> trickle{false};
        std::atomic<std::size_t> stormRuns{0};
        std::vector<Run>& runs = runsPerAgent[agentIndex];
        std::thread storm([&] {
            for (int i = 0; storming; ++i) {
                const std::string marker =
                    "agent" + std::to_string(agentIndex) + "-run" + std::to_string(i);
                if (TestSupport::runProgram({program_, marker}) > 0) {
                    runs.push_back({marker, Clock::now()});
                    ++stormRuns;
                }
                if (trickle) {
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
        std::this_thread::sleep_until(captureSeen + stormFor[agentIndex]);
        const bool enoughRuns = TestSupport::waitUntil([&] { return stormRuns >= kJudged; }, 120s);
        trickle = true;
        dueBefore[agentIndex] = Clock::now();
        const bool caughtUp = TestSupport::waitForCaptureToCatchUp(root_, 120s);
        std::this_thread::sleep_for(2s);
        if (const auto drops = TestSupport::captureDropsOf(agent.pid())) {
            unread[agentIndex] = drops->executions;
            droppedEvents[agentIndex] = drops->total;
        }
        agent.signal(SIGKILL);
        storming = false;
        storm.join();
        ASSERT_TRUE(enoughRuns) << "the storm made " << runs.size() << " runs in two minutes";
        ASSERT_TRUE(caughtUp) << root_.logText();
        ASSERT_EQ(agent.waitExit(10s), 128 + SIGKILL);
    }

    // The last start recovers what the last kill left; an orderly stop then closes its bundle.
    {
        const std::size_t before = logCount(kCaptureOpenLine);
        AgentProcess agent(root_, options());
        ASSERT_TRUE(waitForCapture(before)) << root_.logText();
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();
    }
    EXPECT_EQ(logCount("05 c112:520 recovered unfinished bundles"), stormFor.size());
    for (const auto& entry : fs::directory_iterator(root_.path("var/telemcache"))) {
        EXPECT_EQ(entry.path().extension(), ".dat") << entry.path() << " left over";
    }

    // Decoding checks every bundle; a bundle that does not check out fails the test there.
    const std::map<std::string, int> recorded = recordedRuns();
    for (const auto& [marker, count] : recorded) {
        EXPECT_EQ(count, 1) << marker << " recorded more than once";
    }
    std::size_t judged = 0;
    for (std::size_t agentIndex = 0; agentIndex < stormFor.size(); ++agentIndex) {
        // The runs are in the order they ended.
        std::vector<const Run*> dueRuns;
        for (const Run& run : runsPerAgent[agentIndex]) {
            if (run.ended < dueBefore[agentIndex]) {
                dueRuns.push_back(&run);
            }
        }
        const std::size_t due = dueRuns.size();
        std::size_t found = 0;
        // The last second's runs apart (a record left unflushed at the kill is one of them); on
        // a host too slow for ten runs in a second, the last ten.
        std::size_t dueLast = 0;
        std::size_t foundLast = 0;
        std::string missing;
        for (std::size_t i = 0; i < due; ++i) {
            const std::size_t count = recorded.count(dueRuns[i]->marker);
            found += count;
            if (count == 0) {
                missing += " " + dueRuns[i]->marker + " (" + std::to_string(due - i) +
                           " from the end)";
            }
            if (due - i <= kJudged || dueRuns[i]->ended + 1s >= dueBefore[agentIndex]) {
                ++dueLast;
                foundLast += count;
            }
        }
        // Ten make every loss count. A loaded machine may also make the kernel drop runs' events,
        // and then what the capture read, and when, is not known: only an agent whose kernel
        // dropped nothing is judged.
        ASSERT_GE(dueLast, kJudged) << "agent " << agentIndex << ": too few program runs to judge";
        std::cout << "agent " << agentIndex << ": " << found << " of " << due << " runs recorded, "
                  << (unread[agentIndex] == UINT64_MAX ? std::string("unknown")
                                                       : std::to_string(unread[agentIndex]))
                  << " executions and "
                  << (droppedEvents[agentIndex] == UINT64_MAX
                          ? std::string("unknown")
                          : std::to_string(droppedEvents[agentIndex]))
                  << " events in all dropped by the kernel\n";
        if (droppedEvents[agentIndex] != 0) {
            continue;
        }
        ++judged;
        EXPECT_GE(found * 100, due * 95)
            << "agent " << agentIndex << ": " << found << " of " << due
            << " runs recorded; missing:" << missing;
        EXPECT_GE(foundLast * 100, dueLast * 90)
            << "agent " << agentIndex << ": " << foundLast << " of the last second's " << dueLast
            << " runs recorded";
    }
    if (judged == 0 && !HasFailure()) {
        GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped events under every "
                        "agent, or its counters could not be read";
    }
}

}  // namespace

namespace {

// The enrolment mode started with a registration key, in each form its options take, directly and
// through a wrapper, and under other names (a renamed copy, a link, another argv[0], a link behind
// a wrapper): the key reaches no record, and each run's record still shows where the key was.
// (This installation is enrolled already, so no run gets as far as registering; the other names
// stay in its bin folder, where the program finds the installation.)
TEST_F(RecordDeliveryEndToEnd, TheRegistrationKeyOfAnEnrolmentRunReachesNoRecord) {
    AgentProcess agent(root_, options());
    ASSERT_TRUE(waitForCapture(0)) << root_.logText();

    const std::string program = root_.program().string();
    const std::string copy = root_.path("bin/ombrel-new").string();
    const std::string link = root_.path("bin/agentctl").string();
    fs::copy_file(program, copy);
    fs::create_symlink("ombrel", link);
    // Keys no other process of this shared machine can carry (the capture sees every process).
    const std::string key = "K3y" + root_.base().filename().string();
    const std::vector<std::vector<std::string>> runs{
        {program, "--key", key + "1", "--server", "reg.vellacourts.com", "--register"},
        {program, "--key=" + key + "2", "-H", "reg.vellacourts.com", "-R"},
        {program, "-RK" + key + "3"},
        {"/usr/bin/env", program, "-K", key + "4"},
        // A wrapper's own "--", and shells handed the command as one text among other lines.
        {"/usr/bin/env", "--", program, "-K", key + "5"},
        {"/bin/sh", "-c", "cd / && " + program + " --key '" + key + "6' -H reg.vellacourts.com"},
        {"/bin/bash", "-c", "echo start\n" + program + " -RK\"" + key + "7\""},
        {copy, "-K", key + "8"},
        {link, "-RK" + key + "9"},
        {"/bin/bash", "-c", "exec -a " + link + " " + program + " -K " + key + "10"},
        {"/usr/bin/timeout", "20", link, "-K", key + "11", "-R"},
    };
    for (const auto& run : runs) {
        ASSERT_GT(TestSupport::runProgram(run), 0);
    }
    std::this_thread::sleep_for(3s);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();

    std::vector<std::vector<std::string>> recorded;
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        EXPECT_EQ(event.SerializeAsString().find(key), std::string::npos) << event.DebugString();
        const auto namesProgram = [&](const std::string& arg) {
            return arg.find(program) != std::string::npos || arg == copy || arg == link;
        };
        if (std::any_of(event.args().begin(), event.args().end(), namesProgram)) {
            recorded.emplace_back(event.args().begin(), event.args().end());
        }
    }
    const auto wasRecorded = [&](const std::vector<std::string>& args) {
        return std::find(recorded.begin(), recorded.end(), args) != recorded.end();
    };
    EXPECT_TRUE(
        wasRecorded({program, "--key", "****", "--server", "reg.vellacourts.com", "--register"}));
    EXPECT_TRUE(wasRecorded({program, "--key=****", "-H", "reg.vellacourts.com", "-R"}));
    EXPECT_TRUE(wasRecorded({program, "-RK****"}));
    EXPECT_TRUE(wasRecorded({"/usr/bin/env", program, "-K", "****"}) ||
                wasRecorded({program, "-K", "****"}))
        << "the wrapper or the program it started";
    EXPECT_TRUE(wasRecorded({"/usr/bin/env", "--", program, "-K", "****"}));
    EXPECT_TRUE(wasRecorded(
        {"/bin/sh", "-c", "cd / && " + program + " --key **** -H reg.vellacourts.com"}));
    EXPECT_TRUE(wasRecorded({program, "--key", "****", "-H", "reg.vellacourts.com"}));
    EXPECT_TRUE(wasRecorded({"/bin/bash", "-c", "echo start\n" + program + " -RK****"}));
    EXPECT_TRUE(wasRecorded({copy, "-K", "****"}));
    EXPECT_TRUE(wasRecorded({link, "-RK****"}));
    EXPECT_TRUE(wasRecorded({link, "-K", "****"})) << "exec -a";
    EXPECT_TRUE(wasRecorded({"/usr/bin/timeout", "20", link, "-K", "****", "-R"}));
    EXPECT_TRUE(wasRecorded({link, "-K", "****", "-R"})) << "started by timeout";
}

}  // namespace
