// The running agent while a local user names, before a "-K", a path into a file system whose
// lookups never answer: the key is hidden, the process records of everyone else still go on, and
// the agent still stops when asked.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/private_var_log.h"
#include "tests/support/sleepy_file_system.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::AgentProcess;

using TestSupport::SleepyFileSystem;

class ProgramLookupEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    ProgramLookupEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I"})") {}

    void SetUp() override {
        if (*TestSupport::sleepyLookupFsBinary() == '\0') {
            GTEST_SKIP() << "libfuse3 was not found when the tests were built";
        }
        struct stat device {};
        if (::stat("/dev/fuse", &device) != 0) {
            GTEST_SKIP() << "no /dev/fuse here";
        }
        ModernBpfAgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(varLog_.ok());
        program_ = (fs::canonical(root_.base()) / "lookup-true").string();
        fs::copy_file("/bin/true", program_);
    }

    TestSupport::PrivateVarLog varLog_;
    std::string program_;
};

// A run by "nobody" whose word before "-K" leads into a FUSE mount (open to all users) whose
// lookups never return, repeated past the number of lookups that may be left stuck: each such
// record hides its key, every root run that follows is reported, and the agent stops within a
// few seconds of SIGTERM.
TEST_F(ProgramLookupEndToEnd, APathIntoAFileSystemThatNeverAnswersStallsNeitherRecordsNorTheStop) {
    // Declared before the file system, so that the file system goes first: a lookup stuck in it
    // would keep a process of the agent from ending until then.
    std::optional<AgentProcess> agent;
    fs::create_directory(varLog_.dir() / "fuse");
    const SleepyFileSystem sleepy(varLog_.holder(), "/var/log/fuse");
    ASSERT_TRUE(sleepy.mounted());

    TestSupport::AgentOptions options = this->options();
    options.varLog = &varLog_;
    agent.emplace(root_, options);
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait))
        << root_.logText();

    const std::string key = "K3y" + root_.base().filename().string();
    constexpr int kStuckRuns = 6;
    constexpr int kRootRuns = 10;
    for (int i = 0; i < kStuckRuns; ++i) {
        ASSERT_GT(TestSupport::runProgramAsNobody(
                      {program_, "/var/log/fuse/agentctl" + std::to_string(i), "-K", key}),
                  0);
    }
    for (int i = 0; i < kRootRuns; ++i) {
        ASSERT_GT(TestSupport::runProgram({program_, "root-" + std::to_string(i)}), 0);
    }
    std::this_thread::sleep_for(3s);
    const auto stopStarted = Clock::now();
    agent->signal(SIGTERM);
    const std::optional<int> status = agent->waitExit(30s);
    const auto stopTook = Clock::now() - stopStarted;

    std::set<std::string> rootRuns;
    int hidden = 0;
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        EXPECT_EQ(event.SerializeAsString().find(key), std::string::npos) << event.DebugString();
        if (event.args_size() == 4 && event.args(0) == program_ && event.args(2) == "-K") {
            hidden += event.args(3) == "****" ? 1 : 0;
        }
        if (event.args_size() == 2 && event.args(0) == program_) {
            rootRuns.insert(event.args(1));
        }
    }
    std::cout << "root runs reported: " << rootRuns.size() << " of " << kRootRuns << "; stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count() << " ms\n";
    EXPECT_EQ(status, 0) << agent->err();
    EXPECT_LT(stopTook, 10s);
    EXPECT_EQ(rootRuns.size(), static_cast<size_t>(kRootRuns));
    EXPECT_EQ(hidden, kStuckRuns);
}

}  // namespace
