// The real agent with DNS inspection enabled, in a network namespace of its own: its runner starts
// the real ombrel-dpi, which reports an answer that a DNS server on a loopback address gives.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/dns_message.h"
#include "tests/support/dpi_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Children of any of the process's threads whose command name is ombrel-dpi.
pid_t helperOf(pid_t agent) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(agent) + "/task", error)) {
        std::istringstream children(TestSupport::readWholeFile(task.path() / "children"));
        pid_t child = 0;
        while (children >> child) {
            if (TestSupport::readWholeFile("/proc/" + std::to_string(child) + "/comm") ==
                "ombrel-dpi\n") {
                return child;
            }
        }
    }
    return -1;
}

bool runsAs(pid_t pid, uid_t uid) {
    const std::string id = std::to_string(uid);
    const std::string status =
        TestSupport::readWholeFile("/proc/" + std::to_string(pid) + "/status");
    return status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t") != std::string::npos;
}

class DnsInspectionEndToEnd : public TestSupport::PrivateAgentTest {
protected:
    DnsInspectionEndToEnd()
        : PrivateAgentTest(R"({"logging.levels": "24:T", "dpi.dns.enabled": true})") {}
};

TEST_F(DnsInspectionEndToEnd, AnswerOnTheWireReachesTheRunnerThroughTheHelper) {
    fs::copy_file(TestSupport::dpiBinary(), root_.path("bin/ombrel-dpi"));
    TestSupport::AgentOptions agentOptions = options();
    agentOptions.privateNetwork = true;
    TestSupport::AgentProcess agent(root_, agentOptions);

    pid_t helper = -1;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            helper = helperOf(agent.pid());
            return helper > 0 && runsAs(helper, TestSupport::nobodyUid());
        },
        seconds(20)))
        << agent.err() << root_.logText();

    // The answer goes out until the helper's socket has seen it; each look flushes the log.
    const std::string name = "inspected.example.test";
    const std::string address = TestSupport::addressBytes("127.0.0.2");
    uint32_t inMemory = 0;
    std::memcpy(&inMemory, address.data(), sizeof inMemory);
    const std::string line = " 24 18fa5:234 " + std::to_string(inMemory) + " " + name + "\n";
    bool reported = false;
    for (int attempt = 0; attempt < 20 && !reported; ++attempt) {
        ASSERT_TRUE(TestSupport::runInNetworkOf(agent.pid(), [&] {
            EXPECT_FALSE(TestSupport::askLoopbackDns(name, {"127.0.0.2"}, false).empty());
        }));
        ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_));
        reported = root_.logText().find(line) != std::string::npos;
    }
    EXPECT_TRUE(reported) << root_.logText();

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(helper))) << "no helper is left behind";
    EXPECT_EQ(root_.logText().find(":184 "), std::string::npos) << "the helper ran until the stop";
}

}  // namespace
