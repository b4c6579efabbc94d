#pragma once

// A fixture for tests that run the real agent program: a temporary installation root and a
// PrivateHost, with every test of the fixture skipped when the built program is missing or no
// private mount namespace can be made here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/capture_drops.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/test_service.h"

namespace TestSupport {

class PrivateAgentTest : public ::testing::Test {
protected:
    // `config` becomes etc/agent.conf.
    explicit PrivateAgentTest(std::string_view config) : root_(config) {}

    void SetUp() override;

    // For tests of the live capture, after SetUp: skips, saying why, where the modern BPF probe
    // cannot load; otherwise asks the agent to use it. Callers check IsSkipped() afterwards.
    void useModernBpfOrSkip();

    // Options that run the agent with this fixture's private host and the extra `env` entries.
    AgentOptions options(std::vector<std::string> env = {}) const;

    TempInstallRoot root_;
    PrivateHost host_;
};

// The same, for tests of the live capture: every test is also skipped where the modern BPF probe
// cannot load, and the agent is asked to use it.
class ModernBpfAgentTest : public PrivateAgentTest {
protected:
    using PrivateAgentTest::PrivateAgentTest;

    void SetUp() override;

    // Waits until the capture of `agent` has read every run started before (see
    // waitForCaptureToCatchUp), a minute at most. When it has not, the test is skipped where the
    // kernel dropped events of that capture (or its counters cannot be read): the host outran
    // the capture, so the fresh runs waited for may be lost and what it read is not known. It
    // fails otherwise. Callers check IsSkipped() afterwards.
    void waitForCaptureOrSkip(const AgentProcess& agent);

    // Stops `agent` once the records of every run started before are in: the capture takes runs
    // in the order they started, and the stop hands on every record it took, so once the agent
    // logs a later run through the loader, the records of these are in. Needs process lines at
    // info (see waitForCaptureToCatchUp). Skips as waitForCaptureOrSkip does; callers check
    // IsSkipped() afterwards.
    void stopOnceTheRunsAreIn(AgentProcess& agent);

    // Expects most of `runs` to have come as records (`came`): a loaded host may lose a few to
    // the kernel's drops. Where fewer than three quarters came and the kernel dropped executions
    // of the capture that stopOnceTheRunsAreIn stopped (or its counters could not be read), the
    // counts cannot speak: the test is skipped, unless another check fails it.
    void expectMostRunsCame(int came, int runs, const std::string& what);

    // Expects `enough` of a share that a host whose kernel drops none of the capture's events
    // gives (records that carry their digest). Every record whose run spans events the kernel
    // dropped rightly goes without its digest: where the capture that stopOnceTheRunsAreIn
    // stopped had drops (or its counters could not be read), the share tells nothing and the
    // test is skipped, saying so, unless another check fails it.
    void expectShareUnlessDropped(bool enough, const std::string& what);

    std::optional<CaptureDrops> dropsAtStop_;  // read by stopOnceTheRunsAreIn

    // Starts the agent into `agent` and waits until its capture runs.
    void startAgent(std::unique_ptr<AgentProcess>& agent);

    // The installation root's base folder with every link resolved, as the agent's records name it.
    std::string base() const;
};

// The same with the local test service, whose names the agent's private /etc resolves to
// 127.0.0.1 and whose test CA the agent trusts.
class ServiceAgentTest : public PrivateAgentTest {
protected:
    using PrivateAgentTest::PrivateAgentTest;

    // Starts the service with `args`.
    void startService(std::vector<std::string> args);

    // Options that run the agent (not yet enrolled) against the service, with `args`.
    AgentOptions agentOptions(std::vector<std::string> args = {}) const;

    // Enrols the agent with the service (a registration run that must succeed).
    void enrol();

    std::unique_ptr<TestService> service_;
};

// The same with the service already started, with serviceArguments(), before each test.
class RunningServiceAgentTest : public ServiceAgentTest {
protected:
    explicit RunningServiceAgentTest(std::string_view config = "{}") : ServiceAgentTest(config) {}

    void SetUp() override;

    virtual std::vector<std::string> serviceArguments() const { return {}; }
};

}  // namespace TestSupport
