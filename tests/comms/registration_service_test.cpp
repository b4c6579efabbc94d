#include "comms/registration/registration_service_impl.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "comms/enrolment_credentials.h"
#include "comms/http/http_client_impl.h"
#include "comms/registration/registration_response.h"
#include "core/config/config_props.h"
#include "core/paths/agent_paths.h"
#include "core/text/credential_text.h"
#include "shared/clock.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/local_service_test.h"
#include "tests/support/private_names.h"
#include "tests/support/scoped_socket.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace Agent::Comms {
namespace {

class RecordingHandlers final : public RegistrationService::UninstallHandler,
                                public RegistrationService::IsolationStateHandler {
public:
    void uninstall(std::string_view reason) override { uninstallReasons.emplace_back(reason); }
    void setIsolationState(bool isolate, std::string_view requestId) override {
        calls.push_back(std::string(isolate ? "isolate " : "deisolate ") + std::string(requestId));
    }
    void setExclusions(const std::vector<std::string>& values) override {
        calls.push_back("exclusions " + std::to_string(values.size()));
    }

    std::vector<std::string> uninstallReasons;
    std::vector<std::string> calls;
};

class RecordingUpdates final : public RegistrationService::UpdateHandler {
public:
    void updateAvailable(std::string_view version, std::string_view link, uint32_t size,
                         std::string_view hash) override {
        offers.push_back(std::string(version) + " " + std::string(link) + " " +
                         std::to_string(size) + " " + std::string(hash));
    }

    std::vector<std::string> offers;
};

// A name outside the service's domain that merely ends in its letters. Here it leads to the local
// service, whose certificate names it too, so that a registration sent there would be seen.
constexpr const char* kForeignHost = "evilvellacourts.com";

class RegistrationServiceTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        std::vector<std::string> arguments;
        for (const std::string& name : TestSupport::kServiceNames) {
            arguments.insert(arguments.end(), {"--name", name});
        }
        arguments.insert(arguments.end(), {"--name", kForeignHost});
        return arguments;
    }

    void SetUp() override {
        LocalServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::vector<std::string> names = TestSupport::kServiceNames;
        names.push_back(kForeignHost);
        ASSERT_TRUE(TestSupport::setPrivateNames(names));
        server_ = "reg.vellacourts.com:" + std::to_string(service().httpsPort());
        registration_ = std::make_unique<_RegistrationServiceImpl>(
            AgentPaths::instance(), Clock::system(),
            [] { return HttpClient::create(HttpDeadlines{}, kMaxAnswerBytes); });
        registration_->setUninstallHandler(handlers_);
        registration_->setIsolationStateHandler(handlers_);
    }

    std::string file(const char* relative) const {
        return TestSupport::readWholeFile(root() / relative);
    }
    void TearDown() override {
        (void)TestSupport::setPrivateNames(TestSupport::kServiceNames);
        LocalServiceTest::TearDown();
    }

    void writeKey(const std::string& key) const {
        TestSupport::writeWholeFile(root() / "etc/registration_key",
                                    composeCredential(server_, key));
    }
    void merge(const std::string& json) const {
        ASSERT_EQ(service().command("registration-merge " + base64Encode(json)), "ok");
    }
    TestSupport::TestService& service() const {
        return const_cast<RegistrationServiceTest*>(this)->LocalServiceTest::service();
    }

    std::string server_;
    std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
    std::unique_ptr<_RegistrationServiceImpl> registration_;
};

TEST_F(RegistrationServiceTest, KeyRegistrationStoresThePrivateDeviceTokenAndDropsTheKey) {
    EXPECT_FALSE(registration_->registerEndpoint(false)) << "neither file: nothing to register";
    EXPECT_EQ(service().command("http-requests"), "ok []");

    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    // The connection recorded where the server's name led, for a later resolution that fails.
    const std::string record = file("var/status/.resolved_addresses_httpclient");
    EXPECT_NE(record.find("domain_name=reg.vellacourts.com\n"), std::string::npos) << record;
    EXPECT_NE(record.find("ipv4_address_list=127.0.0.1\n"), std::string::npos) << record;
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/test-device-secret");
    struct stat status {};
    ASSERT_EQ(::stat((root() / "etc/.device.tok").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(root() / "etc/registration_key"));
    EXPECT_EQ(registration_->getAccessToken(), "test-access-token");
    EXPECT_EQ(registration_->getTelemetryUrl(),
              "wss://reg.vellacourts.com:" + std::to_string(service().wssPort()) + "/channel");
    EXPECT_NE(file("var/status/registrationstatus").find("status=success"), std::string::npos);
    EXPECT_NE(file("var/status/identstatus").find("device_id=test-device-1"), std::string::npos);

    const std::string requests = service().command("http-requests");
    EXPECT_NE(requests.find("registration_key"), std::string::npos);
    EXPECT_NE(requests.find("agent_information"), std::string::npos);

    // A device-token registration whose answer repeats the stored secret rewrites the file all
    // the same, private again after someone widened it.
    ASSERT_EQ(::chmod((root() / "etc/.device.tok").c_str(), 0644), 0);
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/test-device-secret");
    ASSERT_EQ(::stat((root() / "etc/.device.tok").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u)
        << "the mode after a registration that kept the secret";

    // The next registration presents the device secret; a rotated secret is kept for next time.
    merge(R"({"device_secret":"rotated"})");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/rotated");
    ASSERT_EQ(::stat((root() / "etc/.device.tok").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // A key registration stores the answer's secret and drops the key even when the two are alike.
    std::filesystem::remove(root() / "etc/.device.tok");
    writeKey("rotated");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/rotated");
    EXPECT_FALSE(std::filesystem::exists(root() / "etc/registration_key"));
}

// A credential naming a server outside the service's domain is refused before any exchange:
// neither its key nor the host's facts leave the host, and no connection is even opened.
TEST_F(RegistrationServiceTest, AServerOutsideTheServicesDomainIsSentNothing) {
    const std::string foreign =
        std::string(kForeignHost) + ":" + std::to_string(service().httpsPort());
    TestSupport::writeWholeFile(root() / "etc/registration_key",
                                composeCredential(foreign, "K0-foreign"));
    const auto refused = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, "false");
    EXPECT_TRUE(
        TestSupport::hasLogLine(refused->log, 'E', "15 17d46:889 invalid server '" + foreign + "'"))
        << refused->log;
    EXPECT_FALSE(std::filesystem::exists(root() / "var/status/.resolved_addresses_httpclient"));

    // The service's own server is sent the next key: that request is the only one the service saw.
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    const std::string requests = service().command("http-requests");
    EXPECT_EQ(TestSupport::countOccurrences(requests, "\"server_name\":"), 1u) << requests;
    EXPECT_NE(requests.find("\"server_name\":\"reg.vellacourts.com\""), std::string::npos);
    EXPECT_EQ(requests.find("K0-foreign"), std::string::npos) << requests;

    // Where the foreign name leads, a request is seen.
    const auto client = HttpClient::create();
    ASSERT_TRUE(client->connect("https://" + foreign + "/echo", false).ok());
    ASSERT_TRUE(client->get("*/*").ok());
    std::string body;
    int status = 0;
    ASSERT_TRUE(client->readResponse(body, status).ok());
    EXPECT_NE(service()
                  .command("http-requests")
                  .find("\"server_name\":\"" + std::string(kForeignHost) + "\""),
              std::string::npos);
}

TEST_F(RegistrationServiceTest, RefusedAnswersLeaveTokenAndUrlsOfTheLastGoodOne) {
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    const std::string telemetry = registration_->getTelemetryUrl();

    merge(R"({"device_secret":"","access_token":"other",
              "service_urls":[{"name":"telemetry","value":"wss://elsewhere"}]})");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_EQ(registration_->getTelemetryUrl(), telemetry);
    EXPECT_EQ(registration_->getAccessToken(), "test-access-token");
    {
        // An answer without a device secret is a failed registration, whatever its HTTP code.
        const std::string refused = file("var/status/registrationstatus");
        EXPECT_NE(refused.find("status=failed\nhttpcode=200\nerror=missing device token\n"),
                  std::string::npos)
            << refused;
    }

    // Without a refresh token the answer is refused too, its access token unused.
    merge(R"({"refresh_token":"","access_token":"other",
              "service_urls":[{"name":"telemetry","value":"wss://elsewhere"}]})");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_EQ(registration_->getAccessToken(), "test-access-token");

    // Only 200 is an answer: a 201 carrying a whole answer is refused like a 403.
    // The status line keeps 1,024 bytes of a refused body, counted after the line breaks and
    // NULs it drops.
    const struct {
        int code;
        std::string body;
        std::string logged;
    } refusals[] = {
        {403, "denied\r\nline two", "response body: deniedline two\n"},
        {201, R"({"device_secret":"s","refresh_token":"r","access_token":"other"})",
         R"(response body: {"device_secret":"s","refresh_token":"r","access_token":"other"})"},
        {500, "\r\n" + std::string(1023, 'b') + "\ncut",
         "response body: " + std::string(1023, 'b') + "c\n"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.code);
        ASSERT_EQ(service().command("respond POST /agent-register/v1/register " +
                                    std::to_string(refusal.code) + " " +
                                    base64Encode(refusal.body)),
                  "ok");
        EXPECT_FALSE(registration_->registerEndpoint(false));
        const std::string status = file("var/status/registrationstatus");
        EXPECT_NE(status.find("httpcode=" + std::to_string(refusal.code)), std::string::npos);
        EXPECT_NE(status.find(refusal.logged), std::string::npos) << status;
        EXPECT_EQ(registration_->getAccessToken(), "test-access-token");
    }
}

// Each failed step of the exchange is named in registrationstatus and in the log, with the
// client's failure. A client without an answer bound of its own reads any answer whole: the
// registration still takes one of exactly 1 MiB and refuses one byte more.
TEST_F(RegistrationServiceTest, AFailedExchangeIsNamedByItsStepAndAnAnswerPastTheBoundIsRefused) {
    writeKey("K1");
    // A port that refuses connections: a socket bound but not listening.
    TestSupport::ScopedFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = TestSupport::ipv4Address("127.0.0.1", 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string unreachable =
        "reg.vellacourts.com:" + std::to_string(ntohs(address.sin_port));
    TestSupport::writeWholeFile(root() / "etc/registration_key",
                                composeCredential(unreachable, "K1"));
    const std::string refusedCause = "-5 Connection refused," + unreachable;
    const auto refused = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, "false");
    EXPECT_TRUE(TestSupport::hasLogLine(refused->log, 'E', "15 17d46:576 " + refusedCause))
        << refused->log;
    const std::string status = file("var/status/registrationstatus");
    EXPECT_NE(status.find("status=failed\n"), std::string::npos) << status;
    EXPECT_NE(status.find("error=HTTP connection failure: " + refusedCause + "\n"),
              std::string::npos)
        << status;

    // The answer's size without padding, read by a client of the test's own.
    writeKey("K1");
    ASSERT_EQ(service().command("registration-fill padding 0"), "ok");
    size_t unpadded = 0;
    {
        const auto client = HttpClient::create(HttpDeadlines{}, kMaxHttpAnswerBytes);
        ASSERT_TRUE(client->connect(service().httpsUrl("/agent-register/v1/register"), false).ok());
        ASSERT_TRUE(client->post(R"({"registration_key":"K1"})", "application/json").ok());
        std::string body;
        int httpStatus = 0;
        ASSERT_TRUE(client->readResponse(body, httpStatus).ok());
        ASSERT_EQ(httpStatus, 200) << body;
        unpadded = body.size();
    }
    ASSERT_LT(unpadded, kMaxAnswerBytes);
    _RegistrationServiceImpl unbounded(AgentPaths::instance(), Clock::system(), [] {
        return HttpClient::create(HttpDeadlines{}, kMaxHttpAnswerBytes);
    });
    const std::string overCause = "-9 answer of " + std::to_string(kMaxAnswerBytes + 1) +
                                  " bytes, more than " + std::to_string(kMaxAnswerBytes);
    const struct {
        size_t bytes;
        bool taken;
    } answers[] = {{kMaxAnswerBytes + 1, false}, {kMaxAnswerBytes, true}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.bytes);
        ASSERT_EQ(service().command("registration-fill padding " +
                                    std::to_string(answer.bytes - unpadded)),
                  "ok");
        const auto run = TestSupport::logLinesAndResultOf(
            [&unbounded] { return unbounded.registerEndpoint(false) ? "true" : "false"; });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, answer.taken ? "true" : "false");
        EXPECT_EQ(TestSupport::hasLogLine(run->log, 'E', "15 17d46:598 " + overCause),
                  !answer.taken)
            << run->log;
        EXPECT_EQ(file("var/status/registrationstatus")
                      .find("error=Read registration response failed: " + overCause + "\n") !=
                      std::string::npos,
                  !answer.taken)
            << file("var/status/registrationstatus");
    }
}

// A good answer whose device token cannot be written is no registration: the secret the service
// now expects would live only in memory. The key stays for the next attempt, which succeeds once
// the file can be written.
TEST_F(RegistrationServiceTest, AnUnwritableDeviceTokenFailsTheRegistrationAndKeepsTheKey) {
    writeKey("K1");
    std::filesystem::create_directory(root() / "etc/.device.tok");
    const auto run = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "false");
    EXPECT_TRUE(TestSupport::hasLogLine(
        run->log, 'E', "15 17d46:997 write failed " + (root() / "etc/.device.tok").string()))
        << run->log;
    EXPECT_TRUE(std::filesystem::exists(root() / "etc/registration_key"));

    std::filesystem::remove(root() / "etc/.device.tok");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/test-device-secret");
    EXPECT_FALSE(std::filesystem::exists(root() / "etc/registration_key"));
}

// After a good registration the key file goes; a key file that is already gone is no error, one
// that cannot be removed is logged with its cause and leaves the registration standing, as the
// device token it would be read beside is written by then.
TEST_F(RegistrationServiceTest, TheKeyFilesRemovalLogsOnlyAFailureOfItsOwn) {
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    const std::string keyFile = (root() / "etc/registration_key").string();
    enum class Key { None, File, Folder };  // None: the usual device-token registration
    const struct {
        const char* name;
        Key key;
        bool logged;
    } cases[] = {{"no key file", Key::None, false},
                 // Removed: whatever error number an earlier call left is no error of the removal.
                 {"a key file that goes", Key::File, false},
                 {"a folder in its place", Key::Folder, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key == Key::File) {
            writeKey("K2");
            errno = EACCES;
        }
        if (c.key == Key::Folder) {
            std::filesystem::create_directory(keyFile);
        }
        const auto run = TestSupport::logLinesAndResultOf(
            [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, "true");
        EXPECT_EQ(TestSupport::hasLogLine(run->log, 'E', ":1009 "), c.logged) << run->log;
        if (c.key == Key::File) {
            EXPECT_FALSE(std::filesystem::exists(keyFile));
        }
        if (c.logged) {
            EXPECT_TRUE(TestSupport::hasLogLine(
                run->log, 'E', "15 17d46:1009 remove error 21 Is a directory " + keyFile))
                << run->log;
        }
    }
}

// A pushed configuration that loads replaces agent.conf, is in force at once and is readable by
// all; one that does not load leaves both the file and the settings in force as they were.
TEST_F(RegistrationServiceTest, PushedConfigurationReplacesAgentConfOnlyWhenItLoads) {
    struct ConfigReset {
        ~ConfigReset() { ConfigProps::instance().resetForTesting(); }
    } reset;
    const auto inForce = [] { return getConfigString("pushed", "absent"); };
    const auto mode = [this] {
        struct stat status {};
        return ::stat((root() / "etc/agent.conf").c_str(), &status) == 0 ? status.st_mode & 07777
                                                                          : 0u;
    };
    TestSupport::writeWholeFile(root() / "etc/agent.conf", "{\"pushed\":\"before\"}");
    ASSERT_EQ(::chmod((root() / "etc/agent.conf").c_str(), 0600), 0);
    ConfigProps::instance().resetForTesting({{"pushed", ConfigValue::ofText("before")}});
    writeKey("K1");
    merge(R"({"config":{"config":")" + base64Encode("not json") + "\"}}");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/agent.conf"), "{\"pushed\":\"before\"}");
    EXPECT_FALSE(std::filesystem::exists(root() / "etc/agent.conf.pending"))
        << "a refused text is not left beside the configuration";

    merge(R"({"config":{"config":"!!!"}})");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/agent.conf"), "{\"pushed\":\"before\"}");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(inForce(), "before");

    const std::string pushed = "{\"pushed\":\"after\",\"tagging.enabled\":false}";
    merge(R"({"config":{"config":")" + base64Encode(pushed) + "\"}}");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/agent.conf"), pushed);
    EXPECT_EQ(mode(), 0644u);
    EXPECT_EQ(inForce(), "after");
    EXPECT_FALSE(getConfigBool("tagging.enabled", true));

    // A push that loads is no error.
    const auto again = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result, "true");
    EXPECT_FALSE(TestSupport::hasLogLine(again->log, 'E', "")) << again->log;
}

TEST_F(RegistrationServiceTest, IsolationStateAndUninstallOrderReachTheirHandlers) {
    writeKey("K1");
    merge(R"({"isolation":{"isolation":1,"request_id":"r-9",
              "exclusion_rules":[{"values":["10.0.0.0/8","192.168.0.0/16"]}]}})");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(handlers_->calls, (std::vector<std::string>{"exclusions 2", "isolate r-9"}));
    // With debug lines on, the state is logged with every exclusion value.
    const auto logged = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "true");
    EXPECT_TRUE(TestSupport::hasLogLine(
        logged->log, 'D',
        "10 17d46:809 IsoState: true, ReqId: r-9, exclusions: 10.0.0.0/8,192.168.0.0/16,"))
        << logged->log;

    merge(R"({"uninstall":{"reason":"retired"}})");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_EQ(handlers_->uninstallReasons, std::vector<std::string>{"retired"});
}

TEST_F(RegistrationServiceTest, AnswerOverABoundIsRefusedWholeAndTheNextOneIsTaken) {
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    const std::string telemetry = registration_->getTelemetryUrl();
    const std::string identities = file("var/status/identstatus");

    // Each value over the bound of its use: nothing of the answer takes effect, the log names the
    // member, and the agent keeps what it had.
    struct Case {
        const char* member;
        size_t bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"access_token", kMaxTokenBytes + 1, "access_token holds 4097 bytes, more than 4096"},
        {"refresh_token", 1 << 19, "refresh_token holds 524288 bytes, more than 4096"},
        {"device_secret", kMaxIdentifierBytes + 1, "device_secret holds 257 bytes, more than 256"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(service().command("registration-fill " + std::string(c.member) + " " +
                                    std::to_string(c.bytes)),
                  "ok");
        const auto logged = TestSupport::logLinesAndResultOf(
            [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
        ASSERT_TRUE(logged);
        EXPECT_EQ(logged->result, "false") << c.member;
        EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'W', c.logged)) << logged->log;
        EXPECT_TRUE(
            TestSupport::hasLogLine(logged->log, 'E', "15 17d46:915 Invalid server response"))
            << logged->log;
        EXPECT_LT(logged->log.size(), 16384u) << "the value itself is never logged";
    }
    merge(R"({"identifiers":[{"name":"device_id","value":")" + std::string(300, 'v') +
          R"("}],"service_urls":[{"name":"telemetry","value":"wss://elsewhere"}]})");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("var/status/identstatus"), identities);
    EXPECT_EQ(registration_->getTelemetryUrl(), telemetry);
    merge(R"({"isolation":{"isolation":1,"exclusion_rules":[{"values":[")" +
          std::string(kMaxExclusionBytes + 1, 'x') + R"("]}]}})");
    EXPECT_FALSE(registration_->registerEndpoint(false)) << "an exclusion value over its bound";

    // A secret that fits its own bound but not .device.tok beside the server is refused too.
    ASSERT_EQ(service().command("registration-fill device_secret " +
                                std::to_string(kMaxIdentifierBytes - 10)),
              "ok");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/test-device-secret");

    // A body over the answer bound of 1 MiB is not even read whole.
    ASSERT_EQ(service().command("registration-fill padding " + std::to_string(1 << 20)), "ok");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_NE(
        file("var/status/registrationstatus").find("error=Read registration response failed: -9"),
        std::string::npos)
        << file("var/status/registrationstatus");
    EXPECT_EQ(registration_->getAccessToken(), "test-access-token");

    // The next answer within its bounds is taken.
    merge(R"({"access_token":")" + std::string(kMaxTokenBytes, 't') + R"("})");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(registration_->getAccessToken(), std::string(kMaxTokenBytes, 't'));
    EXPECT_NE(file("var/status/registrationstatus").find("status=success"), std::string::npos);
}

// .device.tok is read back only up to 256 bytes: an answer's device secret that fills it to its
// last byte beside the server is stored whole; one byte more is refused, and the warning names the
// room the server's name left.
TEST_F(RegistrationServiceTest, ADeviceSecretIsTakenUpToTheLastByteOfTheDeviceToken) {
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    const size_t room = kMaxCredentialBytes - server_.size() - 1;
    ASSERT_LT(room, kMaxIdentifierBytes) << "the secret's own bound must not be the one reached";

    ASSERT_EQ(service().command("registration-fill device_secret " + std::to_string(room + 1)),
              "ok");
    const auto over = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(false) ? "true" : "false"; });
    ASSERT_TRUE(over);
    EXPECT_EQ(over->result, "false");
    EXPECT_TRUE(TestSupport::hasLogLine(over->log, 'W',
                                        "device_secret holds " + std::to_string(room + 1) +
                                            " bytes, more than " + std::to_string(room)))
        << over->log;
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/test-device-secret");

    ASSERT_EQ(service().command("registration-fill device_secret " + std::to_string(room)), "ok");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(file("etc/.device.tok"), server_ + "/" + std::string(room, 'x'));
}

// Both service URLs come from the last good answer: an answer that names only one keeps the other,
// and a refused answer changes neither.
TEST_F(RegistrationServiceTest, ServiceUrlsAreThoseOfTheLastGoodAnswer) {
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    const std::string telemetry = registration_->getTelemetryUrl();
    EXPECT_EQ(registration_->getFileRequestUrl(), service().httpsUrl("/upload"));

    const std::string moved = service().httpsUrl("/moved");
    merge(R"({"service_urls":[{"name":"fr","value":")" + moved + R"("}]})");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    EXPECT_EQ(registration_->getFileRequestUrl(), moved);
    EXPECT_EQ(registration_->getTelemetryUrl(), telemetry);

    merge(R"({"access_token":"","service_urls":[{"name":"fr","value":"https://elsewhere"},
              {"name":"telemetry","value":"wss://elsewhere"}]})");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    EXPECT_EQ(registration_->getFileRequestUrl(), moved);
    EXPECT_EQ(registration_->getTelemetryUrl(), telemetry);
}

// An answered latest-version query is a successful exchange in registrationstatus, also when the
// registration before it failed.
TEST_F(RegistrationServiceTest, AnAnsweredQueryRecordsSuccessAfterAFailedRegistration) {
    writeKey("K1");
    ASSERT_TRUE(registration_->registerEndpoint(false));
    ASSERT_EQ(service().command("respond POST /agent-register/v1/register 403 " +
                                base64Encode("denied")),
              "ok");
    EXPECT_FALSE(registration_->registerEndpoint(false));
    ASSERT_NE(file("var/status/registrationstatus").find("status=failed\n"), std::string::npos);

    ASSERT_TRUE(registration_->registerEndpoint(true));
    const std::string status = file("var/status/registrationstatus");
    EXPECT_NE(status.find("status=success\n"), std::string::npos) << status;
    EXPECT_EQ(status.find("httpcode="), std::string::npos) << status;
}

TEST_F(RegistrationServiceTest, LatestVersionQueryHandsAnOfferToTheUpdateHandlerAndNothingElse) {
    // Without a device token there is nothing to ask with: the key is not used, nothing is sent.
    writeKey("K1");
    const auto unregistered = TestSupport::logLinesAndResultOf(
        [this] { return registration_->registerEndpoint(true) ? "true" : "false"; });
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(unregistered->result, "false");
    EXPECT_TRUE(TestSupport::hasLogLine(unregistered->log, 'D', "15 17d46:863 No registration key"))
        << unregistered->log;
    EXPECT_EQ(service().command("http-requests"), "ok []");

    ASSERT_TRUE(registration_->registerEndpoint(false));
    const std::string telemetry = registration_->getTelemetryUrl();
    const std::string deviceToken = file("etc/.device.tok");
    const auto updates = std::make_shared<RecordingUpdates>();
    registration_->setUpdateHandler(updates);

    // Only the four members of an offer are read; the size keeps its low 32 bits.
    merge(R"({"version":"1.3.0","download_link":"https://dl.vellacourts.com/a.deb",
              "download_size":4294967301,"hash":"ab12","access_token":"other",
              "uninstall":{"reason":"gone"},"device_secret":"rotated",
              "service_urls":[{"name":"telemetry","value":"wss://elsewhere"}],
              "isolation":{"isolation":1,"request_id":"r-1"}})");
    ASSERT_TRUE(registration_->registerEndpoint(true));
    EXPECT_EQ(updates->offers,
              std::vector<std::string>{"1.3.0 https://dl.vellacourts.com/a.deb 5 ab12"});
    EXPECT_EQ(registration_->getAccessToken(), "test-access-token");
    EXPECT_EQ(registration_->getTelemetryUrl(), telemetry);
    EXPECT_EQ(file("etc/.device.tok"), deviceToken);
    EXPECT_TRUE(handlers_->calls.empty());
    EXPECT_TRUE(handlers_->uninstallReasons.empty());
    const std::string status = file("var/status/registrationstatus");
    EXPECT_NE(status.find("status=success"), std::string::npos) << status;
    EXPECT_EQ(status.find("httpcode="), std::string::npos) << status;
    const std::string requests = service().command("http-requests");
    const size_t latest = requests.find("/agent-register/v1/latest");
    ASSERT_NE(latest, std::string::npos) << requests;
    EXPECT_NE(requests.find("device_secret", latest), std::string::npos);

    // Answers that offer nothing usable still count as a successful query.
    const struct {
        const char* answer;
        const char* warning;  // empty: none
    } quiet[] = {
        {R"({"download_link":""})", ""},  // the service's own answer: a version, no link
        {R"({"version":"","download_link":"https://dl.vellacourts.com/a.deb"})",
         "15 17d46:775 invalid entry"},
    };
    for (const auto& c : quiet) {
        merge(c.answer);
        const auto logged = TestSupport::logLinesAndResultOf([this, &updates] {
            const bool ok = registration_->registerEndpoint(true);
            return std::string(ok ? "true " : "false ") + std::to_string(updates->offers.size());
        });
        ASSERT_TRUE(logged);
        EXPECT_EQ(logged->result, "true 1") << c.answer;
        if (*c.warning != '\0') {
            EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'W', c.warning)) << logged->log;
        }
    }
    merge("{}");
    registration_->setUpdateHandler(nullptr);
    EXPECT_TRUE(registration_->registerEndpoint(true));
}

// The system's clock, standing still while held: the time a client spends held does not count
// against its exchange's deadline. Threads: any.
class HoldingClock final : public Clock {
public:
    int64_t realtimeNs() const override { return Clock::system().realtimeNs(); }
    int64_t coarseRealtimeNs() const override { return Clock::system().coarseRealtimeNs(); }
    int64_t monotonicNs() const override {
        const int64_t heldAt = heldAt_.load();
        return heldAt != 0 ? heldAt : Clock::system().monotonicNs() - heldFor_.load();
    }

    void hold() { heldAt_ = monotonicNs(); }
    void release() {
        heldFor_ = Clock::system().monotonicNs() - heldAt_.load();
        heldAt_ = 0;
    }

private:
    std::atomic<int64_t> heldAt_{0};
    std::atomic<int64_t> heldFor_{0};
};

// A real client whose clock is held while it connects, so that its exchange is judged from the
// end of the connection on, however long a loaded host takes to connect.
class ConnectedFirstClient final : public HttpClient {
public:
    ConnectedFirstClient(const HttpDeadlines& deadlines, Result& connected,
                         std::chrono::steady_clock::time_point& connectedAt)
        : client_(deadlines, kMaxAnswerBytes, AgentPaths::instance(), clock_),
          connected_(connected),
          connectedAt_(connectedAt) {}

    Result connect(std::string_view url, bool recordResolved) override {
        clock_.hold();
        connected_ = client_.connect(url, recordResolved);
        connectedAt_ = std::chrono::steady_clock::now();
        clock_.release();
        return connected_;
    }
    void setHeader(const std::string& name, const std::string& value) override {
        client_.setHeader(name, value);
    }
    void disconnect() override { client_.disconnect(); }
    Result post(std::string_view body, std::string_view mediaType) override {
        return client_.post(body, mediaType);
    }
    Result put(std::string_view body, std::string_view mediaType) override {
        return client_.put(body, mediaType);
    }
    Result get(std::string_view mediaType) override { return client_.get(mediaType); }
    Result readResponse(std::string& body, int& status) override {
        return client_.readResponse(body, status);
    }
    const std::map<std::string, std::string>& responseHeaders() const override {
        return client_.responseHeaders();
    }

private:
    HoldingClock clock_;  // before the client, which keeps a reference to it
    HttpClientImpl client_;
    Result& connected_;
    std::chrono::steady_clock::time_point& connectedAt_;
};

TEST_F(RegistrationServiceTest, AnswerDrippedPastTheExchangeDeadlineFailsAndTheNextOneIsTaken) {
    writeKey("K1");
    HttpDeadlines deadlines;
    deadlines.exchange = std::chrono::milliseconds(1500);
    Result connected;
    std::chrono::steady_clock::time_point connectedAt;
    _RegistrationServiceImpl registration(AgentPaths::instance(), Clock::system(), [&] {
        return std::make_shared<ConnectedFirstClient>(deadlines, connected, connectedAt);
    });
    ASSERT_EQ(service().command("drip POST /agent-register/v1/register 20"), "ok");
    EXPECT_FALSE(registration.registerEndpoint(false));
    if (!connected.ok()) {
        GTEST_SKIP() << "the host is too loaded to judge: a phase of connecting alone took longer "
                        "than the exchange's deadline ("
                     << connected.code << " " << connected.message << ")";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - connectedAt, std::chrono::seconds(8));
    const std::string status = file("var/status/registrationstatus");
    EXPECT_NE(status.find("error=Read registration response failed: -9 exchange deadline passed"),
              std::string::npos)
        << status;
    EXPECT_TRUE(registration.getAccessToken().empty());
    EXPECT_TRUE(std::filesystem::exists(root() / "etc/registration_key"));

    ASSERT_EQ(service().command("drip POST /agent-register/v1/register 0"), "ok");
    ASSERT_TRUE(registration.registerEndpoint(false));
    EXPECT_EQ(registration.getAccessToken(), "test-access-token");
}

}  // namespace
}  // namespace Agent::Comms
