#include "tests/support/private_agent_test.h"

#include <utility>

namespace TestSupport {

void PrivateAgentTest::SetUp() {
    if (!root_.ok()) {
        GTEST_SKIP() << "the built agent program was not found (set OMBREL_BIN)";
    }
    if (!privateMountNamespaceAvailable() || !host_.ok()) {
        GTEST_SKIP() << "a private mount namespace with its own /etc and /run cannot be made here";
    }
}

AgentOptions PrivateAgentTest::options(std::vector<std::string> env) const {
    AgentOptions result;
    result.host = &host_;
    result.env = std::move(env);
    return result;
}

}  // namespace TestSupport
