// URL splitting, credential masking, base64 and the record of resolved addresses.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "comms/url/resolved_address_record.h"
#include "comms/url/url_parts.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "core/text/credential_text.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using Agent::Comms::UrlParts;

struct UrlCase {
    const char* url;
    int code;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
};

TEST(UrlParsing, SplitsSchemeHostPortAndPathWithDefaultPorts) {
    const UrlCase cases[] = {
        {"https://reg.vellacourts.com/agent-register/v1/register", 0, "https",
         "reg.vellacourts.com", "443", "/agent-register/v1/register"},
        {"http://proxy:3128", 0, "http", "proxy", "3128", "/"},
        {"http://proxy", 0, "http", "proxy", "80", "/"},
        {"socks://proxy", 0, "socks", "proxy", "443", "/"},
        {"://host", 0, "", "host", "443", "/"},
        {"HTTP://proxy", 0, "HTTP", "proxy", "443", "/"},
        {"https://host/a/b?x=1", 0, "https", "host", "443", "/a/b?x=1"},
        {"https://host//a", 0, "https", "host", "443", "/"},
        {"https:///a", 0, "https", "a", "443", "/"},
        {"https://host:0", 0, "https", "host", "0", "/"},
        {"https://host:65535", 0, "https", "host", "65535", "/"},
        {"wss://wss.vellacourts.com:8443/channel", 0, "wss", "wss.vellacourts.com", "8443",
         "/channel"},
    };
    for (const UrlCase& c : cases) {
        UrlParts parts;
        const Result result = Agent::Comms::parseUrl(c.url, parts);
        ASSERT_EQ(result.code, c.code) << c.url << " " << result.message;
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.portNumber, std::stoul(c.port)) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
        EXPECT_FALSE(parts.hasCredentials) << c.url;
    }
}

TEST(UrlParsing, RefusesMalformedUrlsAndBadPorts) {
    const std::pair<const char*, int> cases[] = {
        {"sixsix://host", -1},
        {"host:443", -1},
        {"a:", -1},
        {"https://", -1},
        {"https:///", -1},
        {"https:////a", -1},
        {"https://host?x=1", -1},
        {"https://host:80:90", 22},
        {"https://host:65536", 22},
        {"https://host:8o", 22},
        {"https://[2001:db8::1]:443", 22},
        {"https://host:1234567890123456789012345", -1},
    };
    for (const auto& [url, code] : cases) {
        UrlParts parts;
        EXPECT_EQ(Agent::Comms::parseUrl(url, parts).code, code) << url;
    }
    UrlParts parts;
    EXPECT_EQ(Agent::Comms::parseUrl("https://host:1234567890123456789012345", parts).message,
              "stoul");
}

TEST(UrlParsing, TakesProxyCredentialsAndRefusesBadOnesWithoutLoggingThem) {
    UrlParts parts;
    ASSERT_TRUE(Agent::Comms::parseUrl("http://user1:pa%40ss@proxy:3128", parts).ok());
    EXPECT_TRUE(parts.hasCredentials);
    EXPECT_EQ(parts.user, "user1");
    EXPECT_EQ(parts.password, "pa%40ss");
    EXPECT_EQ(parts.host, "proxy");
    EXPECT_EQ(parts.portNumber, 3128);

    const std::pair<const char*, const char*> refused[] = {
        {"http://us.er:secret1@proxy", ":228 Error in proxy credentials"},
        {"http://us-er:secret1@proxy", ":228 Error in proxy credentials"},
        {"http://user:sec:ret1@proxy", ":228 Error in proxy credentials"},
        {"http://user:secret1@more@proxy", ":208 Error in proxy credentials"},
    };
    for (const auto& [url, line] : refused) {
        const auto log = TestSupport::logLinesOf([url = url] {
            UrlParts refusedParts;
            (void)Agent::Comms::parseUrl(url, refusedParts);
        });
        ASSERT_TRUE(log);
        EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "02 ed3a" + std::string(line))) << *log;
        EXPECT_EQ(log->find("secret1"), std::string::npos) << *log;
        UrlParts refusedParts;
        EXPECT_EQ(Agent::Comms::parseUrl(url, refusedParts).code, -1) << url;
    }
    // No user name, no password, nothing around "@": refused, not guessed at.
    for (const char* url : {"http://user@proxy", "http://:pw@proxy", "http://user:@proxy",
                            "http://@proxy", "http://user:pw@"}) {
        UrlParts odd;
        EXPECT_EQ(Agent::Comms::parseUrl(url, odd).code, -1) << url;
    }
}

TEST(UrlParsing, HostFromUrlTakesTheAuthorityWithoutPort) {
    EXPECT_EQ(Agent::Comms::hostFromUrl("wss://wss.vellacourts.com:8443/channel"),
              "wss.vellacourts.com");
    EXPECT_EQ(Agent::Comms::hostFromUrl("https://reg.vellacourts.com"), "reg.vellacourts.com");
    EXPECT_FALSE(Agent::Comms::hostFromUrl("reg.vellacourts.com"));
    EXPECT_FALSE(Agent::Comms::hostFromUrl(""));
}

TEST(CredentialMasking, HidesThePasswordWholeAndKeepsTheLength) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@proxy:3128", "http://user:******@proxy:3128"},
        {"user:pw@proxy", "user:**@proxy"},
        {"http://user:p@proxy", "http://user:*@proxy"},
        {"http://user:p@ss@proxy", "http://user:****@proxy"},
        {"http://user:p/ss@proxy/path", "http://user:****@proxy/path"},
        {"http://user:p@s/s@proxy", "http://user:*****@proxy"},
        // A path holding "@" is hidden too rather than risk showing part of a password.
        {"http://user:secret@proxy:3128/x@y", "http://user:*******************@y"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://user:@proxy", "http://user:@proxy"},
        {"http://", "http://"},
        {"", ""},
    };
    for (const auto& [url, masked] : cases) {
        EXPECT_EQ(Agent::maskUrlCredentials(url), masked) << url;
    }
}

TEST(Base64, EncodesEveryByteValueWithPadding) {
    EXPECT_EQ(Agent::base64Encode("Man"), "TWFu");
    EXPECT_EQ(Agent::base64Encode("Ma"), "TWE=");
    EXPECT_EQ(Agent::base64Encode("M"), "TQ==");
    EXPECT_EQ(Agent::base64Encode(""), "");
    EXPECT_EQ(Agent::base64Encode(std::string("\xff\xff\xff", 3)), "////");
    EXPECT_EQ(Agent::base64Encode(std::string("\x00\xfb\xef", 3)), "APvv");
}

TEST(Base64, DecodesWithOrWithoutPaddingAndRoundTrips) {
    const std::pair<const char*, const char*> cases[] = {
        {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TWE", "Ma"}, {"TQ==", "M"}, {"TQ", "M"}, {"", ""},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(Agent::base64Decode(text), std::string(bytes)) << text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    for (size_t length = 0; length <= all.size(); length += 17) {
        const std::string bytes = all.substr(0, length);
        EXPECT_EQ(Agent::base64Decode(Agent::base64Encode(bytes)), bytes) << length;
    }
}

TEST(Base64, ReportsMalformedInputInsteadOfCuttingIt) {
    for (const char* text : {"T", "TWFu\nTWFu", "TW-u", "TW_u", "TWFu TWFu", "TW=u",
                             "TWFu=", "TQ=", "T===", "====", "TWFu\xc3\xa9"}) {
        EXPECT_FALSE(Agent::base64Decode(text)) << text;
    }
}

// The fallback of a failed resolution is the last address that worked, so a change of either the
// host or its addresses must reach the file; an unchanged pair is not written again.
TEST(ResolvedAddressRecord, WritesWhenTheHostOrItsAddressesChangeAndOnlyThen) {
    const TestSupport::ScopedInstallRoot savedRoot;
    const TestSupport::TempDir root;
    ASSERT_TRUE(AgentPaths::setInstallRoot(root.path().string()));
    const TestSupport::ManualClock clock;
    const Agent::StatusFiles files(AgentPaths::instance(), clock);
    const std::filesystem::path file = root.path() / "var/status/.resolved_addresses_test";
    Agent::Comms::ResolvedAddressRecord record(".resolved_addresses_test");
    struct Step {
        const char* host;
        const char* addresses;
        bool written;
    };
    const Step steps[] = {
        {"a.example", "192.0.2.1", true},
        {"a.example", "192.0.2.1", false},
        {"a.example", "192.0.2.2,192.0.2.3", true},
        {"b.example", "192.0.2.2,192.0.2.3", true},
        {"b.example", "192.0.2.2,192.0.2.3", false},
        {"a.example", "192.0.2.2,192.0.2.3", true},
    };
    for (const Step& step : steps) {
        const std::string what = std::string(step.host) + " " + step.addresses;
        std::filesystem::remove(file);
        ASSERT_EQ(record.record(files, step.host, step.addresses).code, 0) << what;
        ASSERT_EQ(std::filesystem::exists(file), step.written) << what;
        if (step.written) {
            std::string host;
            std::string addresses;
            ASSERT_EQ(files.readResolvedAddresses(".resolved_addresses_test", host, addresses).code,
                      0)
                << what;
            EXPECT_EQ(host, step.host);
            EXPECT_EQ(addresses, step.addresses);
        }
    }
}

}  // namespace
