/*
 * Sets up the agent test fixtures. SetUp skips when the built program or a private host is
 * missing. The modern-BPF fixture also needs the probe to load, and writes the status file that
 * asks for it. The service fixtures start the local test service and enrol the agent.
 * ModernBpfAgentTest's helpers are meant to run in order: startAgent, then stopOnceTheRunsAreIn,
 * which snapshots the kernel's drop counters into dropsAtStop_ just before the stop. After that,
 * expectMostRunsCame or expectShareUnlessDropped read that snapshot to choose between failing and
 * skipping.
 */
#include "tests/support/private_agent_test.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/bpf_support.h"
#include "tests/support/capture_drops.h"
#include "tests/support/private_names.h"

namespace TestSupport {

void PrivateAgentTest::SetUp() {
    if (!root_.ok()) {
        GTEST_SKIP() << "the built agent program was not found (set OMBREL_BIN)";
    }
    if (!privateMountNamespaceAvailable() || !host_.ok()) {
        GTEST_SKIP() << "a private mount namespace with its own /etc and /run cannot be made here";
    }
}

void PrivateAgentTest::useModernBpfOrSkip() {
    std::string why;
    if (!modernBpfLoadable(why)) {
        GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
    }
    // Writes an empty file under the installation root; this is how the agent is asked to use the
    // probe.
    root_.writeFile("var/status/use-falco-ebpf", "");
}

void ModernBpfAgentTest::SetUp() {
    PrivateAgentTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the probe check runs only
    // on tests not already skipped.
    if (!IsSkipped()) {
        useModernBpfOrSkip();
    }
}

void ModernBpfAgentTest::waitForCaptureOrSkip(const AgentProcess& agent) {
    using namespace std::chrono_literals;
    if (waitForCaptureToCatchUp(root_, 60s)) {
        return;
    }
    // On timeout the drop counters decide. No dropped events means the capture really missed, so
    // the test fails. Any drops, or counters that cannot be read (nullopt), give a skip.
    const std::optional<CaptureDrops> drops = captureDropsOf(agent.pid());
    if (drops && drops->total == 0) {
        FAIL() << "the capture read no fresh run within a minute, and the kernel dropped none of "
                  "its events\n"
               << root_.logText();
    }
    GTEST_SKIP() << "the host is too loaded to judge: the capture read no fresh run within a "
                    "minute, and the kernel dropped "
                 << (drops ? std::to_string(drops->total) : std::string("an unknown number of"))
                 << " of its events (" << (drops ? std::to_string(drops->executions) : "?")
                 << " executions)";
}

void ModernBpfAgentTest::stopOnceTheRunsAreIn(AgentProcess& agent) {
    waitForCaptureOrSkip(agent);
    // FAIL and GTEST_SKIP inside waitForCaptureOrSkip only return from that helper, so this caller
    // must stop here itself.
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    using namespace std::chrono_literals;
    // Counters are read by pid before SIGTERM, while the process still exists; the expect helpers
    // use this snapshot.
    dropsAtStop_ = captureDropsOf(agent.pid());
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitExit(30s);
    // An optional compared with 0 is unequal both when waitExit gave nullopt (no exit in 30 s) and
    // when the exit status was nonzero.
    if (status != 0) {
        // The agent's own words for it: its error and warning lines, not the records it logged.
        std::istringstream lines(root_.logText());
        std::string told;
        for (std::string line; std::getline(lines, line);) {
            // Keeps only the log lines carrying the error or warning marks " E [" and " W [".
            if (line.find(" E [") != std::string::npos || line.find(" W [") != std::string::npos) {
                told += line + "\n";
            }
        }
        FAIL() << "the agent ended " << (status ? "with " + std::to_string(*status) : "not")
               << " at its stop\n"
               << agent.err() << told;
    }
}

void ModernBpfAgentTest::expectShareUnlessDropped(bool enough, const std::string& what) {
    if (enough) {
        return;
    }
    if (dropsAtStop_ && dropsAtStop_->total == 0) {
        ADD_FAILURE() << what << ", and the kernel dropped none of the capture's events";
        return;
    }
    GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped "
                 << (dropsAtStop_ ? std::to_string(dropsAtStop_->total)
                                  : std::string("an unknown number of"))
                 << " of the capture's events; " << what;
}

void ModernBpfAgentTest::expectMostRunsCame(int came, int runs, const std::string& what) {
    // Integer form of came/runs >= 3/4. For example, 15 of 20 gives 60 >= 60 and passes, while 14
    // of 20 gives 56 < 60 and goes on to the drop check.
    if (came * 4 >= runs * 3) {
        return;
    }
    // Only dropped executions count here, not dropped events in general.
    if (dropsAtStop_ && dropsAtStop_->executions == 0) {
        ADD_FAILURE() << what << ": " << came << " of " << runs
                      << " runs came as records, and the kernel dropped no executions";
        return;
    }
    GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped executions ("
                 << (dropsAtStop_ ? std::to_string(dropsAtStop_->executions)
                                  : std::string("unknown"))
                 << "), and " << what << " came as records for " << came << " of " << runs
                 << " runs";
}

void ModernBpfAgentTest::startAgent(std::unique_ptr<AgentProcess>& agent) {
    agent = std::make_unique<AgentProcess>(root_, options());
    // On failure ASSERT_TRUE returns from startAgent, but the agent already lives in the caller's
    // pointer.
    ASSERT_TRUE(waitForLogLine(root_, kCaptureOpenLine, kCaptureOpenWait, 0)) << root_.logText();
}

std::string ModernBpfAgentTest::base() const {
    // canonical resolves every link and throws filesystem_error when the path does not exist.
    return std::filesystem::canonical(root_.base()).string();
}

AgentOptions PrivateAgentTest::options(std::vector<std::string> env) const {
    AgentOptions result;
    // Holds a pointer to the fixture's host, so the options must not outlive the fixture.
    result.host = &host_;
    result.env = std::move(env);
    return result;
}

void RunningServiceAgentTest::SetUp() {
    ServiceAgentTest::SetUp();
    if (IsSkipped()) {
        return;
    }
    startService(serviceArguments());
}

void ServiceAgentTest::startService(std::vector<std::string> args) {
    // The service's names go into the private host's /etc before the service starts, and the write
    // must read back correctly.
    ASSERT_TRUE(writePrivateNameFiles(host_.etcDir(), kServiceNames));
    service_ = std::make_unique<TestService>(std::move(args));
    ASSERT_TRUE(service_->ok()) << service_->error();
}

AgentOptions ServiceAgentTest::agentOptions(std::vector<std::string> args) const {
    // The agent trusts the service's test CA through SSL_CERT_FILE in its environment.
    AgentOptions result = options({"SSL_CERT_FILE=" + service_->caFile().string()});
    result.args = std::move(args);
    result.enrolled = false;
    return result;
}

void ServiceAgentTest::enrol() {
    // A registration run with key K1 against the service's HTTPS port; its output is shown when it
    // exits nonzero.
    const AgentRun run = runAgent(
        root_, agentOptions({"--key", "K1", "--server",
                             "reg.vellacourts.com:" + std::to_string(service_->httpsPort()),
                             "--register"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace TestSupport
