/*
 * Tests parseRegistrationResponse, which fills a RegistrationResponse from an answer body. The
 * body must be exactly one JSON object; inside it, members of the wrong type are dropped one by
 * one while the answer stands, and a value over its byte bound refuses the whole answer. The
 * second argument reads a latest-version offer, the third decides whether isolation state is
 * taken.
 */
#include "comms/registration/registration_response.h"

#include <gtest/gtest.h>

#include <string>

namespace Agent::Comms {
namespace {

TEST(RegistrationResponse, RefusesWhatIsNotExactlyOneJsonObject) {
    RegistrationResponse response;
    // Empty text, an array, two objects, a trailing comma, a comment and a bare string are all
    // refused; only whitespace around the object is allowed.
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
    // Each bad member is skipped alone: uninstall without a reason becomes Unknown, a numeric
    // access_token is left empty, a non-object URL entry is passed over and the later telemetry
    // URL replaces the earlier, and config that is no object gives empty text.
    ASSERT_TRUE(parseRegistrationResponse(body, false, true, response));
    EXPECT_EQ(response.uninstallReason, "Unknown");
    EXPECT_EQ(response.deviceSecret, "DS");
    EXPECT_EQ(response.accessToken, "");
    EXPECT_EQ(response.telemetryUrl.value_or(""), "wss://b");
    EXPECT_EQ(response.fileRequestUrl.value_or(""), "https://f");
    // Of the identifiers, the numeric value of n, a name with a newline or '=' and a value with a
    // newline are all dropped, leaving the first id.
    ASSERT_EQ(response.identifiers.size(), 1u) << "first value wins; unsafe lines are skipped";
    EXPECT_EQ(response.identifiers[0].second, "1");
    EXPECT_EQ(response.configuration, "");
    EXPECT_TRUE(response.isolationPresent);
    EXPECT_TRUE(response.isolate);
    EXPECT_EQ(response.requestId, "");
    // Exclusion values from every rule are joined in order; the number and the rule without values
    // contribute nothing.
    EXPECT_EQ(response.exclusions,
              (std::vector<std::string>{"10.0.0.0/8", "fe80::/10", "1.2.3.4"}));
}

TEST(RegistrationResponse, IsolationStateIsTakenOnlyWhenValidAndWanted) {
    struct Case {
        const char* body;
        bool takeIsolation;
        bool present;
    };
    // A level of 2 and the text "1" are not valid, so nothing is taken; a valid 0 is taken only
    // when the third argument asks for it, and then means present but not isolated.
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

// The figures themselves, not the constants: a service URL of 2048 bytes and an exclusion value of
// 64 fit, one byte more refuses the answer.
TEST(RegistrationResponse, ServiceUrlAndExclusionBoundsAreTheirFigures) {
    // Each helper builds an answer whose one value has exactly the given number of bytes.
    const auto urlAnswer = [](size_t bytes) {
        return R"({"service_urls":[{"name":"telemetry","value":")" + std::string(bytes, 'u') +
               R"("}]})";
    };
    const auto exclusionAnswer = [](size_t bytes) {
        return R"({"isolation":{"isolation":1,"exclusion_rules":[{"values":[")" +
               std::string(bytes, 'x') + R"("]}]}})";
    };
    const struct {
        std::string body;
        bool accepted;
    } cases[] = {
        {urlAnswer(2048), true},
        {urlAnswer(2049), false},
        {exclusionAnswer(64), true},
        {exclusionAnswer(65), false},
    };
    for (const auto& c : cases) {
        RegistrationResponse response;
        EXPECT_EQ(parseRegistrationResponse(c.body, false, true, response), c.accepted)
            << c.body.size();
    }
}

// An offer without a size, or with one that is not an integer, offers size 0.
TEST(RegistrationResponse, LatestVersionWithoutAnIntegerSizeOffersSizeZero) {
    // The second argument true reads the offer, the third false skips isolation; the version is
    // still read beside the absent or string size.
    for (const char* body :
         {R"({"version":"1.3.0","download_link":"https://d/a.deb","hash":"ab"})",
          R"({"version":"1.3.0","download_link":"https://d/a.deb","download_size":"7"})"}) {
        RegistrationResponse response;
        ASSERT_TRUE(parseRegistrationResponse(body, true, false, response)) << body;
        EXPECT_EQ(response.version, "1.3.0") << body;
        EXPECT_EQ(response.downloadSize, 0u) << body;
    }
}

}  // namespace
}  // namespace Agent::Comms
