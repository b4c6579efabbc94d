#include "comms/registration/registration_response.h"

#include <gtest/gtest.h>

namespace Agent::Comms {
namespace {

TEST(RegistrationResponse, RefusesWhatIsNotExactlyOneJsonObject) {
    RegistrationResponse response;
    for (const char* body : {"", "[]", "{} {}", "{\"a\":1,}", "/*c*/{}", "\"text\""}) {
        EXPECT_FALSE(parseRegistrationResponse(body, false, true, response)) << body;
    }
    EXPECT_TRUE(parseRegistrationResponse(" {}\r\n", false, true, response));
}

TEST(RegistrationResponse, ReadsTheAnswerAndKeepsItsUrlsForTheCaller) {
    const std::string body = R"({
        "uninstall": {},
        "device_secret": "DS", "refresh_token": "RT", "access_token": 7,
        "service_urls": [{"name": "telemetry", "value": "wss://a"}, 3,
                         {"name": "telemetry", "value": "wss://b"},
                         {"name": "fr", "value": "https://f"}],
        "identifiers": [{"name": "id", "value": "1"}, {"name": "id", "value": "2"},
                        {"name": "n", "value": 5},
                        {"name": "x\nforged", "value": "v"}, {"name": "a=b", "value": "v"},
                        {"name": "ok", "value": "line\nforged=1"}],
        "config": "not-an-object",
        "isolation": {"isolation": 1, "exclusion_rules": [
            {"values": ["10.0.0.0/8", 4, "fe80::/10"]}, {"type": 1}, {"values": ["1.2.3.4"]}]}
    })";
    RegistrationResponse response;
    ASSERT_TRUE(parseRegistrationResponse(body, false, true, response));
    EXPECT_EQ(response.uninstallReason, "Unknown");
    EXPECT_EQ(response.deviceSecret, "DS");
    EXPECT_EQ(response.accessToken, "");
    EXPECT_EQ(response.telemetryUrl.value_or(""), "wss://b");
    EXPECT_EQ(response.fileRequestUrl.value_or(""), "https://f");
    ASSERT_EQ(response.identifiers.size(), 1u) << "first value wins; unsafe lines are skipped";
    EXPECT_EQ(response.identifiers[0].second, "1");
    EXPECT_EQ(response.configuration, "");
    EXPECT_TRUE(response.isolationPresent);
    EXPECT_TRUE(response.isolate);
    EXPECT_EQ(response.requestId, "");
    EXPECT_EQ(response.exclusions,
              (std::vector<std::string>{"10.0.0.0/8", "fe80::/10", "1.2.3.4"}));
}

TEST(RegistrationResponse, IsolationStateIsTakenOnlyWhenValidAndWanted) {
    struct Case {
        const char* body;
        bool takeIsolation;
        bool present;
    };
    const Case cases[] = {
        {R"({"isolation":{"isolation":2,"request_id":"r"}})", true, false},
        {R"({"isolation":{"isolation":"1"}})", true, false},
        {R"({"isolation":{"isolation":0,"request_id":"r"}})", false, false},
        {R"({"isolation":{"isolation":0,"request_id":"r"}})", true, true},
    };
    for (const Case& c : cases) {
        RegistrationResponse response;
        ASSERT_TRUE(parseRegistrationResponse(c.body, false, c.takeIsolation, response));
        EXPECT_EQ(response.isolationPresent, c.present) << c.body;
        EXPECT_FALSE(response.isolate) << c.body;
    }
}

}  // namespace
}  // namespace Agent::Comms
