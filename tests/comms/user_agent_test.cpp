#include "comms/user_agent.h"

#include <gtest/gtest.h>

#include "core/version/version_utils.h"

namespace {

TEST(UserAgent, JoinsProductVersionMachineAndDistribution) {
    Agent::UnameInfo uname;
    uname.machine = "x86_64";
    Agent::OsReleaseInfo osRelease;
    osRelease.prettyName = "Debian GNU/Linux 12 (bookworm)";
    const std::string version = Agent::getAgentVersion();
    EXPECT_EQ(Agent::formatUserAgent("vellacourts-ombrel", uname, osRelease),
              "vellacourts-ombrel/" + version + " (linux;x86_64;Debian GNU/Linux 12 (bookworm))");
    EXPECT_EQ(Agent::formatUserAgent("vellacourts-ombrel", uname, Agent::OsReleaseInfo{}),
              "vellacourts-ombrel/" + version + " (linux;x86_64;)");
    EXPECT_EQ(Agent::formatUserAgent("vellacourts-ombrel", std::nullopt, std::nullopt),
              "vellacourts-ombrel/" + version + " (linux)");
}

TEST(UserAgent, ReadsThisHostsFacts) {
    const auto uname = Agent::readUname();
    ASSERT_TRUE(uname);
    const std::string text = Agent::buildUserAgent("vellacourts-ombrel");
    EXPECT_EQ(
        text.rfind("vellacourts-ombrel/" + Agent::getAgentVersion() + " (linux;" + uname->machine,
                   0),
        0u)
        << text;
    EXPECT_EQ(text.back(), ')');
}

}  // namespace
