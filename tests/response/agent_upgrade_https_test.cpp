/*
 * Runs the download-and-verify step and a whole agent upgrade against a local HTTPS service, using
 * a real HTTP client and recorded package-manager programs. The service's generated package lets
 * holdsThePackage check every byte of a file without keeping a copy. The first test walks size,
 * digest, route and host failures through downloadAndVerify. The second shows an upgrade writing
 * into the cache under the installation root, leaving a rejected package there and handing an
 * accepted one to the recorded apt.
 */
#include "response/maintenance/agent_upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "comms/http_client.h"
#include "response/maintenance/agent_upgrade_impl.h"
#include "response/maintenance/package_operations_impl.h"
#include "tests/response/package_recorders.h"
#include "tests/support/local_service_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using Ending = TestSupport::PackageRecorders::Ending;

// The service's /download/<n> answers n bytes, byte i being i % 251.
constexpr uint64_t kSize = 300000;
// Digests of the 300000-byte package in three lengths: 64, 32 and 40 hex characters. The
// 40-character one is refused for its length alone, with code 31.
const std::string kSha256 = "3c65ea93424a9c362fec0e3a69ea36031e8a358441479dd665cc6110eabe7b08";
const std::string kMd5 = "34fadf2975834e9a357ec41d3e6df067";
const std::string kSha1 = "4ec42555f6a50309ccdb22ae377a2759856c0231";

class AgentUpgradeOverHttpsTest : public TestSupport::LocalServiceTest {
protected:
    std::string packageUrl() { return service().httpsUrl("/download/" + std::to_string(kSize)); }
    // The upgrade creates this folder under the fixture's root; the second test asserts it is
    // absent beforehand.
    fs::path cache() const { return root() / "var" / "upgradecache"; }

    // A file that is cut short, padded or altered at any byte fails the check. For example, byte
    // 251 must be 0 and byte 252 must be 1.
    static bool holdsThePackage(const fs::path& path) {
        const std::string bytes = TestSupport::readWholeFile(path);
        if (bytes.size() != kSize) {
            return false;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (static_cast<unsigned char>(bytes[i]) != i % 251) {
                return false;
            }
        }
        return true;
    }

    TestSupport::TempDir tools_;
    // Built from tools_'s path, so tools_ must be declared before it: members are initialized in
    // declaration order.
    TestSupport::PackageRecorders recorders_{tools_.path()};
};

TEST_F(AgentUpgradeOverHttpsTest, APackageServedOverHttpsIsCheckedBySizeAndDigest) {
    struct Case {
        const char* name;
        std::string url;
        uint64_t size;
        std::string hash;
        int32_t code;
        std::string message;  // a prefix of the message when it ends with '*'
        bool written;
    };
    // A size failure (code 30) leaves no file, while a digest failure (code 31) still leaves the
    // written bytes, which is why written is true for every digest case. The md5 with its first
    // character dropped and '0' appended keeps the 32-character length, so it fails on comparison
    // rather than on length.
    const Case cases[] = {
        {"sha-256", packageUrl(), kSize, kSha256, 0, "", true},
        {"md5", packageUrl(), kSize, kMd5, 0, "", true},
        {"size one short", packageUrl(), kSize - 1, kSha256, 30, "ExpSz:299999, BodySz:300000",
         false},
        {"other digest", packageUrl(), kSize, kMd5.substr(1) + "0", 31,
         "Exp:" + kMd5.substr(1) + "0, Calc:" + kMd5, true},
        {"sha-1 length", packageUrl(), kSize, kSha1, 31, "Hash:" + kSha1 + ", Sz:40", true},
        {"no such package", service().httpsUrl("/packages/none.deb"), kSize, kSha256, 30,
         "{\"error\":\"no such route\"}", false},
        {"unknown host", service().httpsUrl("/download/10", "nowhere.vellacourts.com"), 10, kSha256,
         30, "-4:*", false},
    };
    const fs::path destination = root() / "package";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so that written reflects this case alone and not a file left by an earlier
        // one.
        fs::remove(destination);
        const Result result = Agent::downloadAndVerify(c.url, destination.string(), c.size, c.hash);
        EXPECT_EQ(result.code, c.code);
        // A trailing '*' turns the expectation into a prefix test: rfind at position 0 matches
        // only at the start, so the unknown-host case needs just its leading "-4:".
        if (!c.message.empty() && c.message.back() == '*') {
            EXPECT_EQ(result.message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
                << result.message;
        } else {
            EXPECT_EQ(result.message, c.message);
        }
        EXPECT_EQ(fs::exists(destination), c.written);
        if (c.written) {
            EXPECT_TRUE(holdsThePackage(destination));
        }
    }
}

TEST_F(AgentUpgradeOverHttpsTest, AnUpgradeFillsTheCacheAndHandsThePackageToTheManager) {
    recorders_.add("apt", Ending::Succeed);
    Agent::PackageOperationsImpl packages(recorders_.settings());
    Agent::AgentUpgradeImpl upgrade([] { return Agent::Comms::HttpClient::create(); }, packages);
    ASSERT_FALSE(fs::exists(cache()));

    // A package that fails its check stays in the (new) cache and is not installed.
    std::string output;
    // The cache file name is built from the version argument (1.2.29 here) and not from the URL.
    Result result = upgrade.upgradeAgent("1.2.29", packageUrl(), kSize, kSha1, output);
    EXPECT_EQ(result.code, 31);
    EXPECT_TRUE(holdsThePackage(cache() / "ombrel-agent_1.2.29_amd64.deb"));
    EXPECT_TRUE(recorders_.calls().empty());

    result = upgrade.upgradeAgent("1.2.28", packageUrl(), kSize, kSha256, output);
    ASSERT_EQ(result.code, 0) << result.message << "\n" << output;
    const fs::path package = cache() / "ombrel-agent_1.2.28_amd64.deb";
    const auto calls = recorders_.calls();
    ASSERT_EQ(calls.size(), 1u);
    // apt gets the cached file's full path as its install argument.
    EXPECT_EQ(calls[0].command, "apt -y install " + package.string());
    EXPECT_TRUE(holdsThePackage(package));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(cache())) {
        left.push_back(entry.path());
    }
    // The successful install removed the 1.2.29 file left by the failed attempt, so only the
    // installed package remains.
    EXPECT_EQ(left, std::vector<fs::path>{package}) << "the install cleans the cache";
}

}  // namespace
