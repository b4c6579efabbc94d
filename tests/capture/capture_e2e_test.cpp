// The running daemon's capture from end to end: the modern BPF probe opens, the start-up process
// table and then a program run and its exit reach bundle files as process records; without a
// usable driver the daemon keeps running, retrying the open without busy looping.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/process_event_data.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;
using TestSupport::TempInstallRoot;

constexpr uint32_t kExitFlag = abschema::ProcessEventData::kExit;
constexpr uint32_t kCreateFlag = abschema::ProcessEventData::kCreate;

class CaptureEndToEnd : public TestSupport::PrivateAgentTest {
protected:
    CaptureEndToEnd() : PrivateAgentTest(R"({"logging.levels": "4:I,9:I"})") {}

    bool logShows(const std::string& text) const {
        return root_.logText().find(text) != std::string::npos;
    }

    bool waitForLogLine(const std::string& text, std::chrono::seconds timeout) const {
        return TestSupport::waitForLogLine(root_, text, timeout);
    }
};

std::vector<telem::ProcessEvent> processEvents(const TempInstallRoot& root) {
    return TestSupport::messagesOfKind<telem::ProcessEvent>(
        TestSupport::decodeBundleDirectory(root.path("var/telemcache")),
        Wire::RecordKind::kProcess);
}

TEST_F(CaptureEndToEnd, ProgramRunsAndExitsReachBundlesAsProcessRecords) {
    useModernBpfOrSkip();
    if (IsSkipped()) {
        return;
    }
    AgentProcess agent(root_, options());
    ASSERT_TRUE(waitForLogLine(TestSupport::kCaptureOpenLine, TestSupport::kCaptureOpenWait))
        << root_.logText();
    EXPECT_TRUE(logShows("32fa8:406 using Falco ebpf probe"));
    EXPECT_FALSE(logShows("32fa8:414 "));
    EXPECT_TRUE(root_.exists("var/status/falco-ebpf-loaded"));

    std::random_device random;
    std::ostringstream unique;
    unique << "ombrel-e2e-" << getpid() << "-" << random();
    const fs::path program = fs::canonical(root_.base()) / unique.str();
    fs::copy_file("/bin/true", program);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    const std::vector<std::string> args{"--marker=" + unique.str(), "second arg"};
    const pid_t child = TestSupport::runProgram({program.string(), args[0], args[1]});
    ASSERT_GT(child, 0);
    // Run through the dynamic loader: a record for the loader and a copy naming the program.
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const pid_t loaded = TestSupport::runProgram({loader, program.string(), "X"});
    ASSERT_GT(loaded, 0);

    // The loader's run is logged once the loop has read it, and so every event before it.
    ASSERT_TRUE(waitForLogLine(":438 " + program.string(), 120s)) << root_.logText();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(60s), 0) << agent.err();

    const std::vector<telem::ProcessEvent> events = processEvents(root_);
    const telem::ProcessEvent* exec = nullptr;
    const telem::ProcessEvent* exit = nullptr;
    std::vector<std::vector<std::string>> loadedArgs;
    bool kernelSeen = false;
    bool selfSeen = false;
    for (const telem::ProcessEvent& event : events) {
        const uint32_t pid = event.target().pid();
        if (event.target().executable().path() == "kernel") {
            kernelSeen = true;
        }
        if (pid == static_cast<uint32_t>(getpid()) && event.is_existing_process_already_running()) {
            selfSeen = true;
        }
        if (pid == static_cast<uint32_t>(child) && (event.event_flags() & kCreateFlag) != 0 &&
            event.target().executable().path() == program.string()) {
            exec = &event;
        }
        if (pid == static_cast<uint32_t>(loaded) && (event.event_flags() & kCreateFlag) != 0) {
            loadedArgs.emplace_back(event.args().begin(), event.args().end());
        }
        if (pid == static_cast<uint32_t>(child) && (event.event_flags() & kExitFlag) != 0) {
            exit = &event;
        }
    }
    EXPECT_TRUE(kernelSeen) << "the start-up scan posts the kernel record";
    EXPECT_TRUE(selfSeen) << "the start-up scan posts this test's own process";
    ASSERT_NE(exec, nullptr) << events.size() << " process records, none for the program run";
    EXPECT_EQ(std::vector<std::string>(exec->args().begin(), exec->args().end()),
              (std::vector<std::string>{program.string(), args[0], args[1]}));
    EXPECT_EQ(exec->parent().pid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(exec->target().parent_pid(), static_cast<uint32_t>(getpid()));
    ASSERT_NE(exit, nullptr) << "no exit record for pid " << child;
    EXPECT_EQ(exit->target().uniquepid(), exec->target().uniquepid());
    EXPECT_EQ(exit->exit_code(), 0);
    // Either record may wait for its own digest, so the two reach the bundles in either order.
    std::vector<std::vector<std::string>> expected{{loader, program.string(), "X"},
                                                   {program.string(), "X"}};
    std::sort(expected.begin(), expected.end());
    std::sort(loadedArgs.begin(), loadedArgs.end());
    EXPECT_EQ(loadedArgs, expected);
}

TEST_F(CaptureEndToEnd, WithoutADriverTheDaemonRunsOnAndRetriesQuietly) {
    if (fs::exists("/dev/vlct-falco0")) {
        GTEST_SKIP() << "the kernel module's device exists here";
    }
    AgentProcess agent(root_, options());
    ASSERT_TRUE(waitForLogLine("32fa8:430 15", 60s)) << root_.logText();
    // A busy retry loop would use about the whole of every window. The rest of the start-up may
    // still be under way when the line is written (later on a loaded machine), so the daemon only
    // has to be found quiet in one of several windows, and the bound is loose.
    std::chrono::milliseconds used{};
    for (int window = 0; window < 6; ++window) {
        const auto before = TestSupport::cpuTime(agent.pid());
        std::this_thread::sleep_for(3s);
        used = TestSupport::cpuTime(agent.pid()) - before;
        if (used < 1500ms) {
            break;
        }
    }
    EXPECT_LT(used, 1500ms) << "the daemon is busy while it waits for a driver";
    std::cout << "daemon CPU while waiting 3 s: " << used.count() << " ms\n";
    EXPECT_FALSE(logShows("32fa8:419 "));

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();
}

}  // namespace
