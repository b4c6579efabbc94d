#include "comms/user_agent.h"

#include <fstream>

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

// The distribution part as this host's os-release names it, read here line by line.
std::string hostPrettyName() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string value = line.substr(12);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return "";
}

TEST(UserAgent, ReadsThisHostsFacts) {
    const auto uname = Agent::readUname();
    ASSERT_TRUE(uname);
    const std::string prettyName = hostPrettyName();
    if (prettyName.empty()) {
        GTEST_SKIP() << "this host's /etc/os-release names no distribution";
    }
    EXPECT_EQ(Agent::buildUserAgent("vellacourts-ombrel"),
              "vellacourts-ombrel/" + Agent::getAgentVersion() + " (linux;" + uname->machine +
                  ";" + prettyName + ")");
}

}  // namespace
