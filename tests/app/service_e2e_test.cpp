// The real agent enrolled against the local test service: registration, delivery of every bundle
// with deletion on acknowledgement, and resending after the agent was killed.

#include <signal.h>
#include <sys/stat.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/bundle_decoder.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/private_names.h"
#include "tests/support/test_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceE2eTest : public TestSupport::PrivateAgentTest {
protected:
    ServiceE2eTest() : PrivateAgentTest("{}") {}

    void SetUp() override {
        PrivateAgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(TestSupport::writePrivateNameFiles(host_.etcDir(), TestSupport::kServiceNames));
        service_ = std::make_unique<TestSupport::TestService>();
        ASSERT_TRUE(service_->ok()) << service_->error();
    }

    TestSupport::AgentOptions agentOptions(std::vector<std::string> args = {}) const {
        TestSupport::AgentOptions result = options({"SSL_CERT_FILE=" + service_->caFile().string()});
        result.args = std::move(args);
        result.enrolled = false;
        return result;
    }

    void enrol() {
        const TestSupport::AgentRun run = TestSupport::runAgent(
            root_, agentOptions({"--key", "K1", "--server",
                                 "reg.vellacourts.com:" + std::to_string(service_->httpsPort()),
                                 "--register"}));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }

    // Sequence number -> items of the valid bundle frames the service received.
    std::map<uint64_t, uint32_t> receivedFrames() const {
        std::map<uint64_t, uint32_t> frames;
        const std::string answer = service_->command("channel");
        rapidjson::Document document;
        document.Parse(answer.c_str() + 3);
        if (document.IsObject()) {
            for (const auto& frame : document["frames"].GetArray()) {
                EXPECT_TRUE(frame["valid"].GetBool()) << frame["error"].GetString();
                frames[frame["seqnum"].GetUint64()] = frame["items"].GetUint();
            }
        }
        return frames;
    }

    std::vector<fs::path> finishedBundles() const {
        std::vector<fs::path> paths;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root_.path("var/telemcache"), error)) {
            if (entry.path().extension() == ".dat") {
                paths.push_back(entry.path());
            }
        }
        return paths;
    }

    // A short run: bundles close by age only after 30 s, so it is the stop that closes the
    // open bundle and hands it to the channel, which sends it while the connection lasts.
    void runBriefly() {
        TestSupport::AgentProcess agent(root_, agentOptions());
        EXPECT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
        std::this_thread::sleep_for(1s);
        agent.signal(SIGTERM);
        EXPECT_TRUE(agent.waitExit(20s).has_value());
    }

    size_t itemsIn(const std::vector<fs::path>& paths) const {
        size_t items = 0;
        for (const fs::path& path : paths) {
            items += TestSupport::decodeBundleFile(path).items.size();
        }
        return items;
    }

    bool allGone(const std::vector<fs::path>& paths) const {
        for (const fs::path& path : paths) {
            if (fs::exists(path)) {
                return false;
            }
        }
        return true;
    }

    // Items of the valid frames received after the first `skip` frames.
    size_t itemsReceived(size_t skip) const {
        const std::string answer = service_->command("channel");
        rapidjson::Document document;
        document.Parse(answer.c_str() + 3);
        size_t items = 0;
        if (!document.IsObject()) {
            return items;
        }
        const auto& frames = document["frames"].GetArray();
        for (size_t i = skip; i < frames.Size(); ++i) {
            EXPECT_TRUE(frames[i]["valid"].GetBool()) << frames[i]["error"].GetString();
            items += frames[i]["items"].GetUint();
        }
        return items;
    }

    size_t frameCount() const {
        const std::string answer = service_->command("channel");
        rapidjson::Document document;
        document.Parse(answer.c_str() + 3);
        return document.IsObject() ? document["frames"].Size() : 0;
    }

    std::unique_ptr<TestSupport::TestService> service_;
};

TEST_F(ServiceE2eTest, EnrolledAgentDeliversBundlesAndDeletesThemOnAcknowledgement) {
    enrol();
    struct stat status {};
    ASSERT_EQ(::stat(root_.path("etc/.device.tok").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(root_.exists("etc/registration_key"));

    runBriefly();
    EXPECT_NE(service_->command("channel").find("Bearer test-access-token"), std::string::npos);
    EXPECT_GE(frameCount(), 1u) << root_.logText();
    EXPECT_GT(itemsReceived(0), 0u);
    EXPECT_TRUE(finishedBundles().empty()) << "acknowledged bundles are deleted";
    const std::string log = root_.logText();
    for (const char* secret : {"test-access-token", "test-refresh-token", "test-device-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
    }
}

TEST_F(ServiceE2eTest, BundlesUnacknowledgedWhenTheAgentWasKilledAreSentAfterItsRestart) {
    enrol();
    ASSERT_EQ(service_->command("ack off"), "ok");
    runBriefly();
    const std::vector<fs::path> unacknowledged = finishedBundles();
    ASSERT_FALSE(unacknowledged.empty()) << "sent bundles stay until acknowledged";
    const size_t items = itemsIn(unacknowledged);

    {
        // Sent again at the first connection, still not acknowledged, and the agent killed.
        const size_t before = frameCount();
        TestSupport::AgentProcess agent(root_, agentOptions());
        ASSERT_TRUE(TestSupport::waitUntil([&] { return frameCount() > before; }, 20s))
            << root_.logText();
        agent.signal(SIGKILL);
        ASSERT_TRUE(agent.waitExit(10s).has_value());
    }
    for (const fs::path& path : unacknowledged) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }

    ASSERT_EQ(service_->command("ack on"), "ok");
    const size_t before = frameCount();
    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return allGone(unacknowledged); }, 20s))
        << root_.logText();
    EXPECT_GE(itemsReceived(before), items) << "every record of the killed run arrived";
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.waitExit(20s).has_value());
}

}  // namespace
