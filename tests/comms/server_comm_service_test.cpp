#include "comms/channel/server_comm_service_impl.h"

#include <rapidjson/document.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "comms/enrolment_credentials.h"
#include "comms/websocket_client.h"
#include "core/paths/agent_paths.h"
#include "core/diagnostics/diagnostics_module.h"
#include "shared/clock.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/local_service_test.h"
#include "tests/support/temp_install_root.h"

namespace Agent::Comms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registration that always succeeds with the test service's token and channel URL.
class FakeRegistration final : public RegistrationService {
public:
    explicit FakeRegistration(std::string url) : url_(std::move(url)) {}
    std::string getAccessToken() override { return "test-access-token"; }
    bool registerEndpoint(bool) override {
        ++registrations;
        return true;
    }
    std::string getTelemetryUrl() override { return url_; }
    std::string getFileRequestUrl() override { return "https://reg.vellacourts.com/upload"; }
    void setUpdateHandler(std::shared_ptr<UpdateHandler>) override {}
    void setUninstallHandler(std::shared_ptr<UninstallHandler>) override {}
    void setIsolationStateHandler(std::shared_ptr<IsolationStateHandler>) override {}

    std::atomic<int> registrations{0};

private:
    std::string url_;
};

class RecordingResponse final : public ServerCommService::HostIsolationHandler,
                                public ServerCommService::FetchRequestHandler {
public:
    void isolate(std::string_view reason, std::string_view requestId,
                 const std::vector<std::string>& exclusions) override {
        std::string text = "isolate " + std::string(reason) + " " + std::string(requestId);
        for (const std::string& value : exclusions) {
            text += " " + value;
        }
        add(text);
    }
    void unisolate(std::string_view reason, std::string_view requestId) override {
        add("unisolate " + std::string(reason) + " " + std::string(requestId));
    }
    Result enqueue(const ServerCommService::FetchRequest& request) override {
        add("fetch " + request.path + " " + request.requestId + " " + request.token);
        return {};
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void add(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(text));
    }
    std::mutex mutex_;  // guards calls_
    std::vector<std::string> calls_;
};

struct Frame {
    bool valid;
    uint64_t seqnum;
    uint32_t items;
};

class ServerCommServiceTest : public TestSupport::LocalServiceTest {
protected:
    void SetUp() override {
        LocalServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cache_ = root() / "var/telemcache";
        fs::create_directories(cache_);
        TestSupport::writeWholeFile(root() / "etc/.device.tok", "reg.vellacourts.com/secret");
        registration_ = std::make_unique<FakeRegistration>(service().wssUrl());
        webSocket_ = WebSocketClient::create();
        channel_ = std::make_unique<ServerCommServiceImpl>(
            *webSocket_, *registration_, DiagnosticsModule::instance(), AgentPaths::instance(),
            Clock::system(), ChannelTimings::scaled(0.02));
        channel_->setHostIsolationHandler(response_);
        channel_->setFetchRequestHandler(response_);
    }
    void TearDown() override {
        if (channel_) {
            (void)channel_->stop();
        }
        LocalServiceTest::TearDown();
    }

    std::string writeBundle(const std::string& name, size_t items) const {
        const fs::path path = cache_ / name;
        TestSupport::writeWholeFile(path, TestSupport::makeBundleBytes(items));
        return path.string();
    }

    std::vector<Frame> frames() {
        const std::string answer = service().command("channel");
        std::vector<Frame> out;
        rapidjson::Document document;
        document.Parse(answer.c_str() + 3);
        if (!document.IsObject()) {
            return out;
        }
        for (const auto& frame : document["frames"].GetArray()) {
            out.push_back(
                {frame["valid"].GetBool(), frame["seqnum"].GetUint64(), frame["items"].GetUint()});
        }
        return out;
    }

    size_t connectionCount() {
        rapidjson::Document document;
        const std::string answer = service().command("channel");
        document.Parse(answer.c_str() + 3);
        return document.IsObject() ? document["connections"].Size() : 0;
    }

    size_t filesLeft() const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(cache_)) {
            count += entry.path().extension() == ".dat" ? 1 : 0;
        }
        return count;
    }

    fs::path cache_;
    std::unique_ptr<FakeRegistration> registration_;
    std::unique_ptr<WebSocketClient> webSocket_;
    std::shared_ptr<RecordingResponse> response_ = std::make_shared<RecordingResponse>();
    std::unique_ptr<ServerCommServiceImpl> channel_;
};

TEST_F(ServerCommServiceTest, DeliversNewAndLeftoverBundlesOnceAndDeletesThemOnAcknowledgement) {
    writeBundle("AT1000_3.dat", 3);   // left by an earlier run
    writeBundle("AT1001_0.dat", 1);   // a count the name cannot have: removed
    writeBundle("AT1002_4.dat_", 4);  // still open: not touched
    const std::string fresh = writeBundle("AT1003_5.dat", 5);
    EXPECT_EQ(channel_->bundleReady(fresh, 5), 1u);  // announced before the first connection

    ASSERT_TRUE(channel_->start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return filesLeft() == 0; }, 10s))
        << filesLeft() << " bundle files left";
    std::vector<Frame> seen = frames();
    ASSERT_EQ(seen.size(), 2u) << "each bundle exactly once";
    uint32_t items = 0;
    for (const Frame& frame : seen) {
        EXPECT_TRUE(frame.valid);
        items += frame.items;
    }
    EXPECT_EQ(items, 8u);
    EXPECT_TRUE(fs::exists(cache_ / "AT1002_4.dat_"));
    EXPECT_EQ(channel_->unackedCount(), 0u);
    const std::string status = TestSupport::readWholeFile(root() / "var/status/servercommstatus");
    EXPECT_NE(status.find("Connected to " + service().wssUrl()), std::string::npos);
    EXPECT_EQ(status.find("test-access-token"), std::string::npos);
}

TEST_F(ServerCommServiceTest, UnacknowledgedBundleIsResentUntilAcknowledged) {
    ASSERT_EQ(service().command("ack off"), "ok");
    ASSERT_TRUE(channel_->start());
    const std::string path = writeBundle("AT2000_2.dat", 2);
    (void)channel_->bundleReady(path, 2);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frames().size() >= 2; }, 10s))
        << "resent after its age";
    EXPECT_TRUE(fs::exists(path));
    ASSERT_EQ(service().command("ack on"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
    for (const Frame& frame : frames()) {
        EXPECT_EQ(frame.seqnum, frames().front().seqnum) << "a resend keeps its number";
    }
}

TEST_F(ServerCommServiceTest, BundleRefusedByTheServiceIsResentThreeTimesThenGivenUp) {
    ASSERT_TRUE(channel_->start());
    const std::string path = (cache_ / "AT3000_2.dat").string();
    TestSupport::writeWholeFile(path, "this is no bundle");
    (void)channel_->bundleReady(path, 2);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frames().size() == 1; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(path)) << "an error acknowledgement is no delivery";
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 20s));
    EXPECT_EQ(frames().size(), 4u) << "first send and three resends";
    EXPECT_EQ(channel_->unackedCount(), 0u);
}

TEST_F(ServerCommServiceTest, SurvivesBadFramesReconnectOrdersAndClosedConnections) {
    ASSERT_TRUE(channel_->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    EXPECT_EQ(service().command("send-raw 0102"), "ok");
    EXPECT_EQ(service().command("send-raw 0500000001000100ffffffffff"), "ok");
    EXPECT_EQ(service().command("send-text hello"), "ok");
    EXPECT_EQ(service().command("isolate incident r-1 10.0.0.0/8 fe80::/10"), "ok");
    EXPECT_EQ(service().command("deisolate over r-2"), "ok");
    EXPECT_EQ(service().command("fetch /etc/hostname r-3 look"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return response_->seen().size() == 3; }, 5s));
    EXPECT_EQ(
        response_->seen(),
        (std::vector<std::string>{"isolate incident r-1 10.0.0.0/8 fe80::/10", "unisolate over r-2",
                                  "fetch /etc/hostname r-3 test-access-token"}));

    EXPECT_EQ(registration_->registrations.load(), 1);
    EXPECT_EQ(service().command("reconnect maintenance r-4"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 2; }, 10s));
    EXPECT_EQ(registration_->registrations.load(), 2) << "a reconnect order registers again";

    EXPECT_EQ(service().command("close"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 3; }, 10s));
    EXPECT_EQ(registration_->registrations.load(), 2) << "a lost connection does not";

    const std::string path = writeBundle("AT4000_1.dat", 1);
    (void)channel_->bundleReady(path, 1);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
}

TEST_F(ServerCommServiceTest, BundlesOfAnUnenrolledDeviceAreDeleted) {
    fs::remove(root() / "etc/.device.tok");
    const std::string path = writeBundle("AT5000_1.dat", 1);
    // The mark of an earlier test in this process may already be set; only a fresh process
    // starts without it.
    if (isDeviceRegistered(AgentPaths::instance())) {
        GTEST_SKIP() << "this process saw a device token already";
    }
    EXPECT_EQ(channel_->bundleReady(path, 1), 0u);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace Agent::Comms
