#pragma once

// A fixture for tests of the service channel against the local test service: a bundle cache and a
// device token under the temporary root, a registration that always succeeds, one WebSocket client,
// and the channel under test (made by each test suite, stopped at the end).

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comms/channel/server_comm_service_impl.h"
#include "comms/registration_service.h"
#include "comms/websocket_client.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/local_service_test.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/watchdog.h"

namespace TestSupport {

// An isolation state as a registration answer carries it.
struct IsolationAnswer {
    bool isolate = false;
    std::string requestId;
    std::vector<std::string> exclusions;
};

// Registration that always succeeds with `accessToken` and the channel URL it was given;
// it counts the registrations asked of it. The first registration after answerWithIsolation hands
// that state to the installed handler as the registration service does: exclusions first.
// Threads: answerWithIsolation, accessToken and the handler's installation before the channel
// starts; registerEndpoint on the channel's receive thread.
class FakeRegistration final : public Agent::Comms::RegistrationService {
public:
    explicit FakeRegistration(std::string url) : url_(std::move(url)) {}
    std::string getAccessToken() override { return accessToken; }
    bool registerEndpoint(bool queryLatest) override {
        ++registrations;
        latestQueries += queryLatest ? 1 : 0;
        if (isolationAnswer_ && isolationHandler_) {
            isolationHandler_->setExclusions(isolationAnswer_->exclusions);
            isolationHandler_->setIsolationState(isolationAnswer_->isolate,
                                                 isolationAnswer_->requestId);
            isolationAnswer_.reset();
        }
        return true;
    }
    std::string getTelemetryUrl() override { return url_; }
    std::string getFileRequestUrl() override { return "https://reg.vellacourts.com/upload"; }
    void setUpdateHandler(std::shared_ptr<UpdateHandler>) override {}
    void setUninstallHandler(std::shared_ptr<UninstallHandler>) override {}
    void setIsolationStateHandler(std::shared_ptr<IsolationStateHandler> handler) override {
        isolationHandler_ = std::move(handler);
    }

    void answerWithIsolation(IsolationAnswer answer) { isolationAnswer_ = std::move(answer); }

    std::atomic<int> registrations{0};
    std::atomic<int> latestQueries{0};  // of them, those that asked only for the latest version
    std::string accessToken = "test-access-token";  // set before the channel starts

private:
    std::string url_;
    std::shared_ptr<IsolationStateHandler> isolationHandler_;
    std::optional<IsolationAnswer> isolationAnswer_;
};

class ChannelServiceTest : public LocalServiceTest {
protected:
    void SetUp() override {
        LocalServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cache_ = root() / "var/telemcache";
        std::filesystem::create_directories(cache_);
        writeWholeFile(root() / "etc/.device.tok", "reg.vellacourts.com/secret");
        registration_ = std::make_unique<FakeRegistration>(service().wssUrl());
        webSocket_ = Agent::Comms::WebSocketClient::create();
    }

    void TearDown() override {
        if (channel_) {
            (void)channel_->stop();
        }
        LocalServiceTest::TearDown();
    }

    // A finished bundle of `items` records in the cache; its path.
    std::string writeBundle(const std::string& name, size_t items) const {
        const std::filesystem::path path = cache_ / name;
        writeWholeFile(path, makeBundleBytes(items));
        return path.string();
    }

    // What the service saw of the channel (its "channel" control answer), or a null document.
    rapidjson::Document channelState() {
        rapidjson::Document document;
        const std::string answer = service().command("channel");
        if (answer.size() > 3) {
            document.Parse(answer.c_str() + 3);
        }
        return document;
    }

    // First, so that it outlives the channel: a channel whose stop never returns would otherwise
    // hang the test in its teardown.
    Watchdog watchdog_{std::chrono::seconds(120)};
    std::filesystem::path cache_;
    std::unique_ptr<FakeRegistration> registration_;
    std::unique_ptr<Agent::Comms::WebSocketClient> webSocket_;
    std::unique_ptr<Agent::Comms::ServerCommServiceImpl> channel_;
};

}  // namespace TestSupport
