// The registration exchange over a client that plays a script: where the request goes and how,
// and how each way it can fail is logged and written to registrationstatus.

#include "comms/registration/registration_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace Agent::Comms {
namespace {

// Answers each step as told and notes every call, one line each.
class ScriptedClient final : public HttpClient {
public:
    Result connectResult;
    Result postResult;
    Result readResult;
    std::string answer;
    int answerStatus = 200;
    std::string calls;

    Result connect(std::string_view url, bool recordResolved) override {
        calls += "connect " + std::string(url) + (recordResolved ? " recorded\n" : " unrecorded\n");
        return connectResult;
    }
    void setHeader(const std::string& name, const std::string&) override {
        calls += "header " + name + "\n";
    }
    void disconnect() override { calls += "disconnect\n"; }
    Result post(std::string_view body, std::string_view mediaType) override {
        calls += "post " + std::string(mediaType) + " " + std::string(body) + "\n";
        return postResult;
    }
    Result put(std::string_view, std::string_view) override {
        calls += "put\n";
        return {-7, ""};
    }
    Result get(std::string_view) override {
        calls += "get\n";
        return {-7, ""};
    }
    Result readResponse(std::string& body, int& status) override {
        calls += "read\n";
        if (readResult.ok()) {
            body = answer;
            status = answerStatus;
        }
        return readResult;
    }
    const std::map<std::string, std::string>& responseHeaders() const override { return headers_; }

private:
    std::map<std::string, std::string> headers_;
};

class RegistrationPost : public ::testing::Test {
protected:
    void SetUp() override { (void)AgentPaths::setInstallRoot(root_.path().string()); }
    void TearDown() override { (void)AgentPaths::setInstallRoot(AgentPaths::kDefaultInstallRoot); }

    std::string statusFile() const {
        return TestSupport::readWholeFile(root_.path() / "var/status/registrationstatus");
    }

    // Posts `request` to `server` over `client` (none: the factory has none to give); the text
    // says what came back and every call the client saw.
    std::string post(const std::shared_ptr<ScriptedClient>& client, std::string_view request,
                     std::string_view server, bool queryLatest = false) const {
        int made = 0;
        const HttpClientFactory clients = [&client, &made]() -> std::shared_ptr<HttpClient> {
            ++made;
            return client;
        };
        const std::optional<std::string> answer =
            postRegistration(clients, statusFiles_, clock_, request, server, queryLatest);
        return (answer ? "answer " + *answer : std::string("none")) + "\nclients " +
               std::to_string(made) + "\n" + (client ? client->calls : "");
    }

    TestSupport::TempDir root_;
    TestSupport::ManualClock clock_;
    StatusFiles statusFiles_{AgentPaths::instance(), clock_};
};

TEST_F(RegistrationPost, TheRequestIsPostedAsJsonToTheServersRegisterOrLatestPath) {
    const struct {
        const char* server;
        bool queryLatest;
        const char* url;
    } cases[] = {
        {"reg.vellacourts.com:8443", false,
         "https://reg.vellacourts.com:8443/agent-register/v1/register"},
        {"reg.vellacourts.com:8443", true,
         "https://reg.vellacourts.com:8443/agent-register/v1/latest"},
        // Without a port the scheme decides it: the request must still go over HTTPS's port.
        {"reg.vellacourts.com", false, "https://reg.vellacourts.com/agent-register/v1/register"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto client = std::make_shared<ScriptedClient>();
        client->answer = R"({"device_secret":"s"})";
        EXPECT_EQ(post(client, R"({"registration_key":"K"})", c.server, c.queryLatest),
                  std::string("answer {\"device_secret\":\"s\"}\nclients 1\n") + "connect " +
                      c.url + " recorded\n" +
                      "post application/json {\"registration_key\":\"K\"}\nread\n");
    }
    // A good exchange leaves registrationstatus to the caller, who has yet to judge the answer.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "var/status/registrationstatus"));
}

// Each step that fails ends the exchange there: the log line and the status name the step and
// carry the client's failure. Nothing to send, or nowhere to send it, asks for no client at all.
TEST_F(RegistrationPost, EachFailedStepIsLoggedAndWrittenWithItsCause) {
    enum class Fails { Nothing, Connect, Post, Read };
    const struct {
        const char* name;
        const char* request;
        const char* server;
        bool hasClient;
        Fails fails;
        const char* calls;  // after "none\nclients "
        const char* logged;
        const char* error;
    } cases[] = {
        {"empty request", "", "reg.vellacourts.com:8443", true, Fails::Nothing, "0\n",
         "15 17d46:542 Empty request", "Empty request"},
        {"empty server", "{}", "", true, Fails::Nothing, "0\n", "15 17d46:550 Invalid server",
         "Invalid server"},
        {"no client", "{}", "reg.vellacourts.com:8443", false, Fails::Nothing, "1\n",
         "15 17d46:576 no client", "HTTP connection failure: no client"},
        {"post", "{}", "reg.vellacourts.com:8443", true, Fails::Post,
         "1\nconnect https://reg.vellacourts.com:8443/agent-register/v1/register recorded\n"
         "post application/json {}\n",
         "15 17d46:586 -8 write stalled,reg.vellacourts.com:8443",
         "Registration request failed: -8 write stalled,reg.vellacourts.com:8443"},
        {"read", "{}", "reg.vellacourts.com:8443", true, Fails::Read,
         "1\nconnect https://reg.vellacourts.com:8443/agent-register/v1/register recorded\n"
         "post application/json {}\nread\n",
         "15 17d46:598 -9 end of stream", "Read registration response failed: -9 end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_.path() / "var/status/registrationstatus");
        const auto client = c.hasClient ? std::make_shared<ScriptedClient>() : nullptr;
        if (c.fails == Fails::Post) {
            client->postResult = {-8, "write stalled,reg.vellacourts.com:8443"};
        }
        if (c.fails == Fails::Read) {
            client->readResult = {-9, "end of stream"};
        }
        const auto run =
            TestSupport::logLinesAndResultOf([&] { return post(client, c.request, c.server); });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, std::string("none\nclients ") + c.calls);
        EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', c.logged)) << run->log;
        const std::string status = statusFile();
        EXPECT_NE(status.find("\nstatus=failed\nerror=" + std::string(c.error) + "\n"),
                  std::string::npos)
            << status;
        EXPECT_EQ(status.find("httpcode="), std::string::npos) << status;
    }
}

// An answer other than 200 is a failed registration with its code, its body kept on one line: NULs
// and line breaks are dropped, so that a hostile server cannot add lines of its own.
TEST_F(RegistrationPost, AnAnswerOtherThan200IsAFailureWithItsCodeAndItsBodyOnOneLine) {
    const auto client = std::make_shared<ScriptedClient>();
    client->answerStatus = 403;
    client->answer = std::string("no\0t\r\nstatus=success", 20);
    EXPECT_EQ(post(client, "{}", "reg.vellacourts.com:8443").substr(0, 5), "none\n");
    const std::string status = statusFile();
    EXPECT_NE(status.find("\nstatus=failed\nhttpcode=403\n"
                          "error=Unsuccessful registration, response body: notstatus=success\n"),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find("\nstatus=success"), std::string::npos) << status;
}

}  // namespace
}  // namespace Agent::Comms
