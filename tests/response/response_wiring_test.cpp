// The adapters that connect the service channel and the registration service to the response
// handlers.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comms/registration_service.h"
#include "core/paths/agent_paths.h"
#include "response/isolation/registration_host_source.h"
#include "response/upload/file_upload.h"
#include "response/upload/upload_fetch_handler.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using Agent::Comms::ServerCommService;

class RecordingUploads final : public FileUpload {
public:
    Result enqueue(std::shared_ptr<UploadRequest> request) override {
        queued.push_back(std::move(request));
        return answer;
    }
    bool isUploading() const override { return false; }
    bool isRunning() const override { return false; }
    void clear() override {}
    void start() override {}
    void stop() override {}

    Result answer;
    std::vector<std::shared_ptr<UploadRequest>> queued;
};

TEST(UploadFetchHandlerTest, QueuesEveryTextOfTheOrderAndPassesARefusalOn) {
    RecordingUploads uploads;
    UploadFetchHandler handler(uploads);
    const ServerCommService::FetchRequest order{
        "tok", "r-9", "file", "/var/log/x.log", "https://up.example/fr", "triage"};

    ASSERT_TRUE(handler.enqueue(order).ok());
    ASSERT_EQ(uploads.queued.size(), 1u);
    const FileUpload::UploadRequest& queued = *uploads.queued[0];
    EXPECT_EQ(queued.token, "tok");
    EXPECT_EQ(queued.requestId, "r-9");
    EXPECT_EQ(queued.type, "file");
    EXPECT_EQ(queued.path, "/var/log/x.log");
    EXPECT_EQ(queued.serviceUrl, "https://up.example/fr");
    EXPECT_EQ(queued.reason, "triage");

    // A full queue's refusal reaches the channel, which logs it.
    uploads.answer = Result(-1, "");
    EXPECT_EQ(handler.enqueue(order).code, -1);

    // So does the channel's own refusal of an order, for the upload service to answer.
    ServerCommService::FetchRequest refused = order;
    refused.refusal = "path of 5000 bytes over the bound of 4095";
    (void)handler.enqueue(refused);
    ASSERT_EQ(uploads.queued.size(), 3u);
    EXPECT_EQ(uploads.queued[2]->refusal, refused.refusal);
}

class SettableRegistration final : public Agent::Comms::RegistrationService {
public:
    std::string getAccessToken() override { return ""; }
    bool registerEndpoint(bool) override { return false; }
    std::string getTelemetryUrl() override { return telemetryUrl; }
    std::string getFileRequestUrl() override { return ""; }
    void setUpdateHandler(std::shared_ptr<UpdateHandler>) override {}
    void setUninstallHandler(std::shared_ptr<UninstallHandler>) override {}
    void setIsolationStateHandler(std::shared_ptr<IsolationStateHandler>) override {}

    std::string telemetryUrl;
};

class RegistrationHostSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)AgentPaths::setInstallRoot(dir_.path().string());
        std::filesystem::create_directories(dir_ / "etc");
    }

    TestSupport::TempDir dir_;

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(RegistrationHostSourceTest, FollowsTheLiveRegistrationAndGivesTheServerWithoutItsPort) {
    SettableRegistration registration;
    const Agent::RegistrationHostSource source(registration, AgentPaths::instance());

    // Read on every call: a later registration answer and a re-enrolment are seen.
    EXPECT_EQ(source.telemetryUrl(), "");
    registration.telemetryUrl = "wss://t.example:8443/channel";
    EXPECT_EQ(source.telemetryUrl(), "wss://t.example:8443/channel");

    struct Case {
        const char* credential;  // nullptr: no device token file
        const char* host;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"reg.vellacourts.com/secret", "reg.vellacourts.com"},
        {"reg.vellacourts.com:8443/secret\n", "reg.vellacourts.com"},
        // An address literal keeps its colons and its brackets, with or without a port.
        {"[2001:db8::1]:443/secret", "[2001:db8::1]"},
        {"[2001:db8::1]/secret", "[2001:db8::1]"},
        // Not a literal that ends at its bracket: cut at the first colon like any other.
        {"[2001:db8::1/secret", "[2001"},
        {"[2001:db8::1]x:443/secret", "[2001"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ / "etc/.device.tok");
        if (c.credential != nullptr) {
            TestSupport::writeWholeFile(dir_ / "etc/.device.tok", c.credential);
        }
        EXPECT_EQ(source.registrationServer(), c.host) << (c.credential ? c.credential : "none");
    }
}

}  // namespace
