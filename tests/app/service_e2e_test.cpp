// The real agent enrolled against the local test service: registration, delivery of every bundle
// with deletion on acknowledgement, resending after the agent was killed, and delivery of every
// record exactly once across the service's restart, a reconnect order, a reset connection and
// malformed service frames.

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/text/credential_text.h"
#include "records/wire_kinds.h"
#include "schemas/frame_prefix.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/test_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceE2eTest : public TestSupport::RunningServiceAgentTest {
protected:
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
};

TEST_F(ServiceE2eTest, EnrolledAgentDeliversBundlesAndDeletesThemOnAcknowledgement) {
    enrol();
    struct stat status {};
    ASSERT_EQ(::stat(root_.path("etc/.device.tok").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(root_.exists("etc/registration_key"));

    runBriefly();
    if (frameCount() == 0) {
        // The only bundle of so short a run is the one that the stop closes; on a loaded machine
        // the channel can stop before it goes out, and then it goes out at the next start.
        runBriefly();
    }
    EXPECT_NE(service_->command("channel").find("Bearer test-access-token"), std::string::npos);
    EXPECT_GE(frameCount(), 1u) << root_.logText();
    EXPECT_GT(itemsReceived(0), 0u);
    // The bundle closed by the stop itself may still wait for its acknowledgement when the channel
    // stops on a loaded machine; it stays on disk and goes out at the next start.
    EXPECT_LE(finishedBundles().size(), 1u) << "acknowledged bundles are deleted";
    const std::string log = root_.logText();
    for (const char* secret : {"test-access-token", "test-refresh-token", "test-device-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
    }
}

// The daemon's own wiring: its requests name the product "vellacourts-ombrel", and an uninstall
// order in the registration answer reaches the updater hand-over, which leaves the order's reason
// in the status folder.
TEST_F(ServiceE2eTest, DaemonNamesItsProductAndHandsAnUninstallOrderToTheUpdater) {
    enrol();
    const auto httpRequests = [this] {
        rapidjson::Document requests;
        requests.Parse(service_->command("http-requests").c_str() + 3);
        return requests;
    };
    const rapidjson::SizeType enrolmentRequests = httpRequests().GetArray().Size();
    ASSERT_EQ(service_->command("registration-merge " +
                                Agent::base64Encode(R"({"uninstall":{"reason":"retired"}})")),
              "ok");
    TestSupport::AgentProcess agent(root_, agentOptions());
    const std::string signalled = "var/status/.uninstall_signalled";
    EXPECT_TRUE(TestSupport::waitUntil([&] { return root_.exists(signalled); }, 20s))
        << root_.logText();
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.waitExit(20s).has_value());

    const std::string text = root_.exists(signalled) ? root_.readFile(signalled) : "";
    EXPECT_EQ(text.substr(text.find('\n') + 1), "reason=retired");
    const rapidjson::Document requests = httpRequests();
    ASSERT_GT(requests.GetArray().Size(), enrolmentRequests);
    for (rapidjson::SizeType i = enrolmentRequests; i < requests.GetArray().Size(); ++i) {
        std::string userAgent;
        for (const auto& header : requests[i]["headers"].GetArray()) {
            if (strcasecmp(header[0].GetString(), "User-Agent") == 0) {
                userAgent = header[1].GetString();
            }
        }
        EXPECT_EQ(userAgent.rfind("vellacourts-ombrel/", 0), 0u) << userAgent;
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

// ---- Disruptions of the channel ----

enum class Disruption { ServiceRestart, ReconnectOrder, DroppedConnection, MalformedFrames };

struct DisruptionCase {
    const char* name;
    Disruption disruption;
    bool reconnects;  // the agent must open a new connection to the same service
};

void PrintTo(const DisruptionCase& c, std::ostream* out) { *out << c.name; }

// One bundle as the service kept it or the agent audited it: its bytes and what it carried.
struct KeptBundle {
    std::string bytes;
    uint64_t seqnum = 0;                // the service's copies only
    std::vector<std::string> versions;  // requested versions of its upgrade status records
};

std::string hex(const uint8_t* bytes, size_t size) {
    std::ostringstream out;
    for (size_t i = 0; i < size; ++i) {
        out << std::hex << (bytes[i] >> 4) << (bytes[i] & 0xf);
    }
    return out.str();
}

class ChannelDisruptionTest : public ServiceE2eTest,
                              public ::testing::WithParamInterface<DisruptionCase> {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--keep-bundles", kept_.path().string()};
    }

    // Each upgrade status record travels alone in a status bundle that is closed at once, so a
    // posted status is a record of a known name that reaches the channel without waiting for the
    // bundler's age limit, and it closes the telemetry bundle open before it.
    void postStatus(const std::string& version) {
        const fs::path file = root_.path("var/status/.updaterstatus_unsent");
        root_.writeFile("var/status/.updaterstatus_unsent",
                        "timestamp=" + std::to_string(::time(nullptr)) +
                            "\nrequested_version=" + version + "\nstatus=0\n");
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(file); }, 20s))
            << root_.logText();
        posted_.push_back(version);
    }

    void postStatuses(const std::string& batch, int count) {
        for (int i = 0; i < count; ++i) {
            postStatus(batch + "." + std::to_string(i));
        }
    }

    static std::vector<KeptBundle> readBundles(const fs::path& directory) {
        std::vector<KeptBundle> bundles;
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() != ".dat") {
                continue;
            }
            KeptBundle bundle;
            bundle.bytes = TestSupport::readWholeFile(it->path());
            const std::string name = it->path().filename().string();
            const size_t seq = name.find("-seq");
            if (seq != std::string::npos) {
                bundle.seqnum = std::stoull(name.substr(seq + 4));
            }
            const TestSupport::DecodedBundle decoded = TestSupport::decodeBundleFile(it->path());
            for (const auto& status : TestSupport::messagesOfKind<telem::UpgradeStatusEvent>(
                     {decoded}, Wire::RecordKind::kUpgradeStatus)) {
                bundle.versions.push_back(status.requested_version());
            }
            bundles.push_back(std::move(bundle));
        }
        return bundles;
    }

    std::multiset<std::string> acknowledgedVersions() const {
        std::multiset<std::string> versions;
        for (const KeptBundle& bundle : readBundles(root_.path("var/auditsent"))) {
            versions.insert(bundle.versions.begin(), bundle.versions.end());
        }
        return versions;
    }

    void disrupt(Disruption disruption) {
        switch (disruption) {
            case Disruption::ServiceRestart:
                // Gone without a word (its answer never comes); records made while it is away
                // wait for it.
                (void)service_->command("quit");
                postStatuses("down", 3);
                ASSERT_TRUE(service_->restart()) << service_->error();
                break;
            case Disruption::ReconnectOrder:
                ASSERT_EQ(service_->command("reconnect maintenance r-1"), "ok");
                break;
            case Disruption::DroppedConnection: ASSERT_EQ(service_->command("drop"), "ok"); break;
            case Disruption::MalformedFrames: {
                const std::string ack =
                    std::to_string(Wire::wireNumber(Wire::ServerMessageKind::kBundleAck));
                const auto prefix =
                    FramePrefix::make(100, Wire::wireNumber(Wire::ServerMessageKind::kBundleAck));
                for (const std::string& command :
                     {std::string("send-raw 00"),  // shorter than a prefix
                      "send-raw " + hex(prefix.data(), prefix.size()) + "0a",  // cut short
                      std::string("send 9999 0a0b0c"),          // a message type nobody knows
                      "send " + ack + " ffffffffffffffffffff",  // an ack that does not parse
                      std::string("send-text not a binary message")}) {
                    ASSERT_EQ(service_->command(command), "ok") << command;
                }
                break;
            }
        }
    }

    TestSupport::TempDir kept_;
    std::vector<std::string> posted_;
};

TEST_P(ChannelDisruptionTest, AgentSurvivesAndDeliversEveryRecordExactlyOnce) {
    enrol();
    // Acknowledged bundles are kept aside instead of deleted: the agent's own account of what
    // it delivered, to hold against what the service kept.
    root_.writeConfig(R"({"comms.debug_audit_sent": true})");
    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    postStatuses("before", 3);  // the last ones are still in flight when the disruption comes
    disrupt(GetParam().disruption);
    postStatuses("during", 2);
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    postStatuses("after", 2);

    const std::multiset<std::string> expected(posted_.begin(), posted_.end());
    EXPECT_TRUE(TestSupport::waitUntil([&] { return acknowledgedVersions() == expected; }, 30s))
        << root_.logText();
    if (GetParam().reconnects) {
        const std::string channel = service_->command("channel");
        rapidjson::Document document;
        document.Parse(channel.c_str() + 3);
        ASSERT_TRUE(document.IsObject()) << channel;
        EXPECT_GE(document["connections"].Size(), 2u) << channel;
    }
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(20s), 0) << "the agent did not survive\n" << root_.logText();

    // The service's copies: a bundle whose acknowledgement got lost comes again as a resend,
    // with the same bytes under the same sequence number; it counts once.
    std::map<std::string, std::set<uint64_t>> seqnumsOfBytes;
    std::multiset<std::string> received;
    for (const KeptBundle& bundle : readBundles(kept_.path())) {
        if (seqnumsOfBytes[bundle.bytes].insert(bundle.seqnum).second &&
            seqnumsOfBytes[bundle.bytes].size() == 1) {
            received.insert(bundle.versions.begin(), bundle.versions.end());
        }
    }
    EXPECT_EQ(received, expected) << "every posted record arrives once";
    for (const auto& [bytes, seqnums] : seqnumsOfBytes) {
        EXPECT_EQ(seqnums.size(), 1u) << "one bundle sent as " << seqnums.size() << " bundles";
    }
    // Every bundle the agent counts as delivered is at the service, and the service holds nothing
    // the agent did not make: what it has beyond the acknowledged bundles is still in the cache.
    std::set<std::string> made;
    for (const char* directory : {"var/auditsent", "var/telemcache"}) {
        for (const KeptBundle& bundle : readBundles(root_.path(directory))) {
            made.insert(bundle.bytes);
        }
    }
    for (const KeptBundle& bundle : readBundles(root_.path("var/auditsent"))) {
        EXPECT_EQ(seqnumsOfBytes.count(bundle.bytes), 1u) << "an acknowledged bundle is missing";
    }
    for (const auto& [bytes, seqnums] : seqnumsOfBytes) {
        EXPECT_EQ(made.count(bytes), 1u) << "the service kept a bundle the agent never made";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disruptions, ChannelDisruptionTest,
    ::testing::Values(DisruptionCase{"ServiceRestart", Disruption::ServiceRestart, false},
                      DisruptionCase{"ReconnectOrder", Disruption::ReconnectOrder, true},
                      DisruptionCase{"DroppedConnection", Disruption::DroppedConnection, true},
                      DisruptionCase{"MalformedFrames", Disruption::MalformedFrames, false}),
    [](const ::testing::TestParamInfo<DisruptionCase>& param) { return param.param.name; });

}  // namespace
