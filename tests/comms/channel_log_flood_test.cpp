// The real agent against a service that floods it with malformed frames: the log keeps a few lines
// of each kind and one count of the rest, and what the agent logged before the flood survives.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "tests/support/agent_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/test_service.h"
#include "tests/support/text_count.h"

namespace {

using namespace std::chrono_literals;

class ChannelLogFloodTest : public TestSupport::RunningServiceAgentTest {};

// The numbers of every count line of one line identity in `log`, summed.
size_t suppressedOf(const std::string& log, const std::string& identity) {
    const std::regex count(identity + " ([0-9]+) more lines like this were suppressed\n");
    size_t sum = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it) {
        sum += std::stoul((*it)[1].str());
    }
    return sum;
}

TEST_F(ChannelLogFloodTest, MalformedFramesGiveAFewLinesAndOneCountWithoutFlushingTheLog) {
    enrol();
    // Info for the channel, so that its connection line stands in the log before the flood.
    root_.writeConfig(R"({"logging.levels": "10:I"})");
    // A window of 8 s instead of a minute keeps the test short.
    TestSupport::AgentOptions options = agentOptions();
    options.env.push_back("OMBREL_TEST_LOG_WINDOW_MS=8000");
    TestSupport::AgentProcess agent(root_, options);
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return root_.logText().find("10 159a9:331 Connected") != std::string::npos; }, 10s))
        << root_.logText();

    constexpr size_t kShort = 1500;   // frames shorter than their prefix
    constexpr size_t kUnknown = 300;  // frames of a message type nobody knows
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kShort; ++i) {
        ASSERT_EQ(service_->command("send-raw 00"), "ok");
        if (i % 5 == 0) {
            ASSERT_EQ(service_->command("send 9999 0a0b0c"), "ok");
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Every frame is accounted for: written, or counted in a count line once its window ended.
    const std::string shortLine = "10 16e02:92";
    const std::string unknownLine = "10 16e02:187";
    const auto accounted = [](const std::string& log, const std::string& identity) {
        // A written line is the identity followed by anything but a count.
        return TestSupport::countMatches(log, identity + " (size:|\\[)") +
               suppressedOf(log, identity);
    };
    std::string log;
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] {
            log = root_.logText();
            return accounted(log, shortLine) == kShort && accounted(log, unknownLine) == kUnknown;
        },
        30s))
        << "short: " << accounted(log, shortLine) << ", unknown: " << accounted(log, unknownLine)
        << "\n"
        << log;

    // Five lines per window of each kind; the flood may have spanned more than one window.
    const size_t windows = static_cast<size_t>(took / 8s) + 2;
    EXPECT_LE(TestSupport::countMatches(log, shortLine + " size:"), 5 * windows) << log;
    EXPECT_LE(TestSupport::countMatches(log, unknownLine + " \\["), 5 * windows) << log;
    EXPECT_LE(TestSupport::countMatches(log, "more lines like this were suppressed"), 2 * windows)
        << log;
    EXPECT_NE(log.find("10 159a9:331 Connected"), std::string::npos) << "the earlier lines stay";
    EXPECT_LT(log.size(), 64u * 1024) << "a bounded log";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(20s), 0) << root_.logText();
}

}  // namespace
