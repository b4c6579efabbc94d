// The real agent with DNS inspection enabled, in a network namespace of its own: its runner starts
// the real ombrel-dpi, which reports an answer that a DNS server on a loopback address gives, and
// the flow report of a connection to the answered address names the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/dns_message.h"
#include "tests/support/dpi_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// `options` for an agent that runs the built helper, in a network of its own.
TestSupport::AgentOptions withHelper(const TestSupport::TempInstallRoot& root,
                                     TestSupport::AgentOptions options) {
    fs::copy_file(TestSupport::dpiBinary(), root.path("bin/ombrel-dpi"));
    options.privateNetwork = true;
    return options;
}

// The agent's helper once it runs as nobody; -1 when it does not within 20 seconds.
pid_t droppedHelperOf(pid_t agent) {
    pid_t helper = -1;
    const bool dropped = TestSupport::waitUntil(
        [&] {
            helper = helperOf(agent);
            return helper > 0 && TestSupport::runsAs(helper, TestSupport::nobodyUid());
        },
        seconds(20));
    return dropped ? helper : -1;
}

// The head of the runner's trace line for an IPv4 answer it put into the DNS cache; the line ends
// with the answer's name.
std::string runnerAddedHead(const std::string& address) {
    const std::string bytes = TestSupport::addressBytes(address);
    uint32_t inMemory = 0;
    std::memcpy(&inMemory, bytes.data(), sizeof inMemory);
    return " 24 18fa5:234 " + std::to_string(inMemory) + " ";
}

// Sends the A query for `name` to a DNS server in the agent's network namespace, which answers
// `address`, until the runner reports the answer (the first query may come before the helper
// listens). Each look flushes the agent's log.
bool answerUntilAdded(const TestSupport::TempInstallRoot& root, pid_t agent,
                      const std::string& name, const std::string& address) {
    const std::string line = runnerAddedHead(address) + name + "\n";
    for (int attempt = 0; attempt < 20; ++attempt) {
        bool answered = false;
        if (!TestSupport::runInNetworkOf(
                agent,
                [&] { answered = !TestSupport::askLoopbackDns(name, {address}, false).empty(); }) ||
            !answered) {
            ADD_FAILURE() << "no DNS exchange in the agent's namespace";
            return false;
        }
        if (!TestSupport::waitForMainLoopPass(root)) {
            return false;
        }
        if (root.logText().find(line) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class DnsInspectionEndToEnd : public TestSupport::PrivateAgentTest {
protected:
    DnsInspectionEndToEnd()
        : PrivateAgentTest(R"({"logging.levels": "24:T", "dpi.dns.enabled": true})") {}
};

TEST_F(DnsInspectionEndToEnd, AnswerOnTheWireReachesTheRunnerThroughTheHelper) {
    TestSupport::AgentProcess agent(root_, withHelper(root_, options()));
    const pid_t helper = droppedHelperOf(agent.pid());
    ASSERT_GT(helper, 0) << agent.err() << root_.logText();

    ASSERT_TRUE(answerUntilAdded(root_, agent.pid(), "inspected.example.test", "127.0.0.2"))
        << root_.logText();
    // The helper reports an address once: answered again, under another name, it stays silent,
    // while a new address answered behind it (handled in order) still comes through.
    ASSERT_TRUE(TestSupport::runInNetworkOf(agent.pid(), [&] {
        EXPECT_FALSE(
            TestSupport::askLoopbackDns("renamed.example.test", {"127.0.0.2"}, false).empty());
    }));
    ASSERT_TRUE(answerUntilAdded(root_, agent.pid(), "behind.example.test", "127.0.0.4"))
        << root_.logText();
    EXPECT_EQ(TestSupport::logCount(root_, runnerAddedHead("127.0.0.2")), 1u) << root_.logText();

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(helper))) << "no helper is left behind";
    EXPECT_EQ(root_.logText().find(":184 "), std::string::npos) << "the helper ran until the stop";
}

// Whether process `pid` has ended (gone, or a zombie waiting for whoever adopted it).
bool hasEnded(pid_t pid) {
    const std::string stat = TestSupport::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = stat.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] == 'Z' ||
           stat[nameEnd + 2] == 'X';
}

TEST_F(DnsInspectionEndToEnd, HelperEndsWhenTheAgentIsKilled) {
    TestSupport::AgentProcess agent(root_, withHelper(root_, options()));
    const pid_t helper = droppedHelperOf(agent.pid());
    ASSERT_GT(helper, 0) << agent.err() << root_.logText();

    // No stop reaches the runner: the helper must go by itself, with its packet socket.
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.waitExit(seconds(10)).has_value());
    EXPECT_TRUE(TestSupport::waitUntil([&] { return hasEnded(helper); }, seconds(3)))
        << "a helper outlives the agent";
    if (!hasEnded(helper)) {
        ::kill(helper, SIGKILL);  // our own child's child; nothing else's
    }
}

// A TCP connection from 127.0.0.2 to `server`:`port` (127.0.0.1 would not be reported) that
// carries `count` bytes up; the server side accepts and reads them.
bool tcpExchange(const char* server, uint16_t port, std::size_t count) {
    sockaddr_in serverAddress{};
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_port = htons(port);
    sockaddr_in clientAddress{};
    clientAddress.sin_family = AF_INET;
    if (::inet_pton(AF_INET, server, &serverAddress.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.2", &clientAddress.sin_addr) != 1) {
        return false;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int accepted = -1;
    bool done =
        listener >= 0 && client >= 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::bind(client, reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) == 0 &&
        (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
    const std::string data(count, 'x');
    std::size_t moved = 0;
    while (done && moved < count) {
        const ssize_t sent = ::send(client, data.data(), count - moved, 0);
        char buffer[4096];
        const ssize_t received = sent > 0 ? ::recv(accepted, buffer, sizeof buffer, 0) : -1;
        done = received > 0;
        moved += done ? static_cast<std::size_t>(received) : 0;
    }
    for (const int fd : {accepted, client, listener}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return done;
}

// The same agent with the capture's modern BPF probe, so that it also reports flows.
class DnsNamedFlowsEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    DnsNamedFlowsEndToEnd()
        : ModernBpfAgentTest(R"({"logging.levels": "4:I,24:T", "dpi.dns.enabled": true})") {}
};

TEST_F(DnsNamedFlowsEndToEnd, FlowToAnAnsweredAddressIsReportedUnderTheAnsweredName) {
    TestSupport::AgentProcess agent(root_, withHelper(root_, options()));
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait))
        << "the capture did not open: " << root_.logText();
    ASSERT_GT(droppedHelperOf(agent.pid()), 0) << agent.err() << root_.logText();

    const std::string name = "named.example.test";
    ASSERT_TRUE(answerUntilAdded(root_, agent.pid(), name, "127.0.0.5")) << root_.logText();
    // An address that was never answered stays unnamed.
    bool exchanged = false;
    ASSERT_TRUE(TestSupport::runInNetworkOf(agent.pid(), [&] {
        exchanged = tcpExchange("127.0.0.5", 8080, 3000) && tcpExchange("127.0.0.6", 8080, 3000);
    }));
    ASSERT_TRUE(exchanged) << "the exchanges in the agent's namespace failed";

    // Several reporting passes (every 31st tick of 20 ms) see the flows before the stop.
    std::this_thread::sleep_for(3s);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(60)), 0) << agent.err();
    const auto bundles = TestSupport::decodeBundleDirectory(root_.path("var/telemcache"));

    std::map<std::string, std::string> namesByRemote;  // the client flows' remote addresses
    std::size_t serverFlows = 0;
    for (const auto& report :
         TestSupport::messagesOfKind<telem::NetflowReport>(bundles, Wire::RecordKind::kNetflow)) {
        for (const auto& flow : report.flows()) {
            if (flow.protocol() != IPPROTO_TCP ||
                flow.process().pid() != static_cast<uint32_t>(getpid())) {
                continue;
            }
            if (flow.is_remote_initiated()) {
                ++serverFlows;
                EXPECT_EQ(flow.dns_name(), "") << "a server-side flow is never named";
                continue;
            }
            std::string& reported = namesByRemote[flow.raddr_str()];
            if (reported.empty()) {
                reported = flow.dns_name();
            }
        }
    }
    EXPECT_GT(serverFlows, 0u) << "the accepting sides are reported too";
    ASSERT_EQ(namesByRemote.count("127.0.0.5"), 1u) << "no flow report of the connection";
    EXPECT_EQ(namesByRemote["127.0.0.5"], name);
    ASSERT_EQ(namesByRemote.count("127.0.0.6"), 1u);
    EXPECT_EQ(namesByRemote["127.0.0.6"], "");
}

}  // namespace
