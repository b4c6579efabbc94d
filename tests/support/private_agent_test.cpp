#include "tests/support/private_agent_test.h"

#include <string>
#include <utility>

#include "tests/support/bpf_support.h"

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
    root_.writeFile("var/status/use-falco-ebpf", "");
}

void ModernBpfAgentTest::SetUp() {
    PrivateAgentTest::SetUp();
    if (!IsSkipped()) {
        useModernBpfOrSkip();
    }
}

AgentOptions PrivateAgentTest::options(std::vector<std::string> env) const {
    AgentOptions result;
    result.host = &host_;
    result.env = std::move(env);
    return result;
}

}  // namespace TestSupport
