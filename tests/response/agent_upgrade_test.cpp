/*
 * Drives AgentUpgradeImpl with a scripted fake HTTP client and recorded package-manager programs,
 * covering version comparison, the download-and-verify step and the whole upgrade. The fixture
 * points the installation root at a temporary folder. It gives the upgrade a factory that builds a
 * FakeHttpClient from script_, so each test sets script_ before a call and then reads back the
 * clients made and the requests sent. Recorders added to recorders_ decide which manager is
 * detected and whether its commands succeed. The cache under the root shows what each step leaves
 * behind.
 */
#include "response/maintenance/agent_upgrade.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/agent_paths.h"
#include "response/maintenance/agent_upgrade_impl.h"
#include "response/maintenance/package_operations_impl.h"
#include "shared/string_utils.h"
#include "tests/response/fake_http_client.h"
#include "tests/response/package_recorders.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/directory_listing.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using Ending = TestSupport::PackageRecorders::Ending;
using TestSupport::FakeHttpClient;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

// 22 bytes long, the size every call here passes, so the size cases use a body one byte shorter or
// longer.
const std::string kBody = "ombrel package 1.2.28\n";
// Digests of kBody of 64, 32 and 40 hex characters; only the first two lengths are accepted.
const std::string kSha256 = "59e5c43baa01e135a69884be16c661b127427f86d2d05ce98c5c34ed8ec5aad6";
const std::string kMd5 = "a85e94c918ec942d45daa7d46d2c5865";
const std::string kSha1 = "4574b577444ea68e8a7b1e144c051ec01c328aaf";
const std::string kLink = "https://downloads.invalid/agent/ombrel-agent.pkg";

// Keeps only the permission and special bits, and gives 0 when stat fails, so a missing file
// compares as mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class AgentUpgradeTest : public ::testing::Test {
protected:
    // The root's 0750 is the mode the cache later shows. setInstallRoot must run before any
    // upgrade call so that paths resolve inside the temporary folder.
    void SetUp() override {
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms(0750));
        AgentPaths::setInstallRoot(root_.string());
        script_.body = kBody;
    }

    // The lambda captures this and copies script_ into each client as it is made. The fixture must
    // therefore outlive the returned upgrade, and reassigning script_ between calls changes what
    // the next client does.
    Agent::AgentUpgradeImpl makeUpgrade(const Agent::PackageOperations& packages) {
        return Agent::AgentUpgradeImpl([this] { return std::make_shared<FakeHttpClient>(script_); },
                                       packages);
    }

    std::vector<std::string> cacheEntries() const { return TestSupport::sortedEntryNames(cache_); }

    // Declaration order matters: root_ and cache_ derive from dir_'s path, packages_ takes
    // recorders_'s settings, and members are initialized in the order declared.
    TestSupport::TempDir dir_;
    const fs::path root_ = dir_.path() / "root";
    const fs::path cache_ = root_ / "var" / "upgradecache";
    TestSupport::PackageRecorders recorders_{dir_.path()};
    Agent::PackageOperationsImpl packages_{recorders_.settings()};
    FakeHttpClient::Script script_;

private:
    // Declared last, so it is constructed after every other member and destroyed before them.
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(AgentUpgradeTest, NewerMeansNumericallyAboveTheRunningVersion) {
    // Every case below is judged against this running version.
    ASSERT_EQ(Agent::getAgentVersion(), "1.2.27");
    // Each part is compared as a number, so 1.10.0 is above 1.2.27. A suffix after the third part
    // is ignored, as 1.2.28-rc1 shows. A leading letter, two parts or four parts make the parse
    // fail, which counts as not newer.
    const std::pair<const char*, bool> cases[] = {
        {"1.2.28", true},     {"1.2.27", false}, {"1.2.26", false},   {"1.10.0", true},
        {"1.2.28-rc1", true}, {"2.0.0", true},   {"1.1.99", false},   {"0.9.100", false},
        {"v1.2.28", false},   {"1.2", false},    {"1.2.28.1", false}, {"", false},
    };
    for (const auto& [text, newer] : cases) {
        EXPECT_EQ(Agent::isNewerVersion(text), newer) << text;
    }
    EXPECT_EQ(Agent::formatVersion(Agent::Version{1, 10, 0}), "1.10.0");

    // 1.2.27-rc2 logs as 1.2.27 and 1.02.26 as 1.2.26, so the log shows the parsed numbers rather
    // than the text. 1.2 fails to parse and logs nothing, which leaves exactly two lines.
    const auto log = TestSupport::logLinesOf([] {
        (void)Agent::isNewerVersion("1.2.27-rc2");
        (void)Agent::isNewerVersion("1.02.26");
        (void)Agent::isNewerVersion("1.2");
    });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "12 5128:352 1.2.27 >= 1.2.27")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "12 5128:352 1.2.27 >= 1.2.26")) << *log;
    EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 2) << "no line for a text that fails";
}

TEST_F(AgentUpgradeTest, DownloadChecksTheSizeBeforeWritingAndTheDigestOfTheWrittenFile) {
    struct Case {
        const char* name;
        Result connect;
        Result get;
        Result read;
        int status;
        std::string body;
        std::string hash;
        int32_t code;
        std::string message;
        bool written;
    };
    // A size failure (code 30) leaves the stale file with its 0600 mode. A digest failure (code
    // 31) leaves kBody written with mode 0644, because the digest is taken from the written file.
    // An upper-case copy of the right digest is refused, so the comparison is case-sensitive.
    const Case cases[] = {
        {"sha-256 matches", {}, {}, {}, 200, kBody, kSha256, 0, "", true},
        {"md5 matches", {}, {}, {}, 200, kBody, kMd5, 0, "", true},
        {"upper-case digest",
         {},
         {},
         {},
         200,
         kBody,
         Agent::toUpper(kSha256),
         31,
         "Exp:" + Agent::toUpper(kSha256) + ", Calc:" + kSha256,
         true},
        {"digest differs",
         {},
         {},
         {},
         200,
         kBody,
         "0" + kMd5.substr(1),
         31,
         "Exp:0" + kMd5.substr(1) + ", Calc:" + kMd5,
         true},
        // A package that matches the digest's start alone is no package of the service's.
        {"sha-256 differs in its last character",
         {},
         {},
         {},
         200,
         kBody,
         kSha256.substr(0, 63) + "7",
         31,
         "Exp:" + kSha256.substr(0, 63) + "7, Calc:" + kSha256,
         true},
        {"sha-1 length", {}, {}, {}, 200, kBody, kSha1, 31, "Hash:" + kSha1 + ", Sz:40", true},
        {"empty hash", {}, {}, {}, 200, kBody, "", 31, "Hash:, Sz:0", true},
        {"one byte short",
         {},
         {},
         {},
         200,
         kBody.substr(1),
         kSha256,
         30,
         "ExpSz:22, BodySz:21",
         false},
        {"one byte long", {}, {}, {}, 200, kBody + "x", kSha256, 30, "ExpSz:22, BodySz:23", false},
        {"not found",
         {},
         {},
         {},
         404,
         "<html>\nno such package\n</html>",
         kSha256,
         30,
         "<html>\nno such package\n</html>",
         false},
        // Only 200 is the package: a partial answer is refused even when it holds it all.
        {"partial content", {}, {}, {}, 206, kBody, kSha256, 30, kBody, false},
        {"connect fails",
         {-4, "Host not found,downloads.invalid:443"},
         {},
         {},
         200,
         kBody,
         kSha256,
         30,
         "-4:Host not found,downloads.invalid:443",
         false},
        {"request fails",
         {},
         {-8, "Broken pipe,downloads.invalid:443"},
         {},
         200,
         kBody,
         kSha256,
         30,
         "-8:Broken pipe,downloads.invalid:443",
         false},
        {"answer unreadable",
         {},
         {},
         {-9, "short read"},
         200,
         kBody,
         kSha256,
         30,
         "-9:short read",
         false},
    };
    auto upgrade = makeUpgrade(packages_);
    const fs::path destination = dir_.path() / "package";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing script_ starts clientsMade and requests afresh, so the checks below see this
        // case alone.
        script_ = FakeHttpClient::Script{c.connect, c.get, c.read, c.status, c.body};
        // A stale file with mode 0600 lets each case show whether the destination was rewritten.
        writeWholeFile(destination, "stale");
        fs::permissions(destination, fs::perms(0600));

        const Result result = upgrade.downloadAndVerify(kLink, destination.string(), 22, c.hash);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(script_.clientsMade, 1);
        ASSERT_FALSE(script_.requests.empty());
        EXPECT_EQ(script_.requests[0], "connect " + kLink + " false");
        // A connect failure stops before any request, so the get line is checked only when one was
        // sent.
        if (script_.requests.size() > 1) {
            EXPECT_EQ(script_.requests[1], "get */*");
        }
        EXPECT_EQ(readWholeFile(destination), c.written ? kBody : "stale");
        EXPECT_EQ(modeOf(destination), c.written ? 0644u : 0600u);
    }

    script_ = FakeHttpClient::Script{{}, {}, {}, 200, kBody};
    // The parent folder does not exist, so creating the destination fails with code 30 and a
    // message naming the path.
    const std::string unreachable = (dir_.path() / "missing" / "package").string();
    const Result result = upgrade.downloadAndVerify(kLink, unreachable, 22, kSha256);
    EXPECT_EQ(result.code, 30);
    EXPECT_EQ(result.message, "Create Error: " + unreachable);
}

TEST_F(AgentUpgradeTest, ADigestThatCannotBeTakenIsAVerificationFailure) {
    // A destination that takes the bytes but is no regular file (a node of its own like
    // /dev/null): the digest is taken from the file as written, so it cannot be had.
    const fs::path device = dir_.path() / "device";
    // Creating a character device needs privilege the test may lack, in which case it skips rather
    // than fails.
    if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no device node in the temporary folder: " << std::strerror(errno);
    }
    script_ = FakeHttpClient::Script{{}, {}, {}, 200, kBody};
    auto upgrade = makeUpgrade(packages_);
    const Result result = upgrade.downloadAndVerify(kLink, device.string(), 22, kSha256);
    // If the node cannot be opened, the create error comes first and the digest step is never
    // reached, so the test skips.
    if (result.message.rfind("Create Error", 0) == 0) {
        GTEST_SKIP() << "device nodes cannot be opened in the temporary folder";
    }
    EXPECT_EQ(result.code, 31);
    EXPECT_EQ(result.message, "CalcErr:-1");
}

TEST_F(AgentUpgradeTest, OnlyAPlainVersionAboveTheRunningOneIsTouched) {
    recorders_.add("apt", Ending::Succeed);
    // Code -2 marks a well-formed version that is not above 1.2.27. Code -1 marks text with a
    // character such as '/', '_' or a newline, even when its numbers would be newer, as in
    // 1.2.28-rc_1. 1.1.99-hotfix reaches -2, so letters and '-' after the number pass.
    const std::pair<std::string, Result> cases[] = {
        {"1.2.27", {-2, "Not newer: 1.2.27 >= 1.2.27"}},
        {"1.1.99-hotfix", {-2, "Not newer: 1.2.27 >= 1.1.99"}},
        {"../../../etc/cron.d/x", {-1, "Invalid version ../../../etc/cron.d/x"}},
        {"1.2.28/../../../x", {-1, "Invalid version 1.2.28/../../../x"}},
        {"1.2.28-rc_1", {-1, "Invalid version 1.2.28-rc_1"}},
        {"1.2.28\n", {-1, "Invalid version 1.2.28\n"}},
        {"", {-1, "Invalid version "}},
    };
    auto upgrade = makeUpgrade(packages_);
    for (const auto& [version, expected] : cases) {
        SCOPED_TRACE(version);
        std::string output;
        const Result result = upgrade.upgradeAgent(version, kLink, 22, kSha256, output);
        EXPECT_EQ(result.code, expected.code);
        EXPECT_EQ(result.message, expected.message);
        // Neither kind of rejection makes an HTTP client or writes any output.
        EXPECT_EQ(script_.clientsMade, 0);
        EXPECT_EQ(output, "");
    }
    EXPECT_TRUE(recorders_.commands().empty());
    // No var folder appears, so the cache is made only after the version is accepted.
    EXPECT_FALSE(fs::exists(root_ / "var"));
}

TEST_F(AgentUpgradeTest, ThePackageFormatFollowsTheDetectedManagerNotTheLink) {
    // The versions hold every edge of the characters a version may carry in the file name.
    struct Case {
        std::string manager;
        std::string version;
        std::string link;
        std::string file;
    };
    // Each manager is paired with a link whose extension names the other format. apt still gives
    // .deb, and dnf and yum give .rpm, with the version placed between ombrel-agent_ and _amd64.
    const Case cases[] = {
        {"apt", "1.2.28", "https://downloads.invalid/rpm/ombrel-agent.rpm",
         "ombrel-agent_1.2.28_amd64.deb"},
        {"dnf", "1.10.0-rc09", "https://downloads.invalid/debian/ombrel-agent.deb",
         "ombrel-agent_1.10.0-rc09_amd64.rpm"},
        {"yum", "2.0.9-azAZ", "https://downloads.invalid/ombrel-agent",
         "ombrel-agent_2.0.9-azAZ_amd64.rpm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manager);
        // All three recorder programs and the call log are removed, so only this case's manager is
        // detected and only its command is recorded.
        fs::remove_all(root_ / "var");
        fs::remove(dir_.path() / "calls.log");
        for (const char* name : {"apt", "dnf", "yum"}) {
            fs::remove(recorders_.program(name));
        }
        recorders_.add(c.manager, Ending::Succeed);
        script_ = FakeHttpClient::Script{{}, {}, {}, 200, kBody};

        std::string output;
        const Result result =
            makeUpgrade(packages_).upgradeAgent(c.version, c.link, 22, kSha256, output);
        ASSERT_EQ(result.code, 0) << result.message << output;
        EXPECT_EQ(script_.requests,
                  (std::vector<std::string>{"connect " + c.link + " false", "get */*"}));
        // The cache is made with its parents and given the installation root's bits.
        EXPECT_EQ(modeOf(cache_), 0750u);
        EXPECT_EQ(cacheEntries(), std::vector<std::string>{c.file});
        EXPECT_EQ(readWholeFile(cache_ / c.file), kBody);
        const std::string install = c.manager + " -y install " + (cache_ / c.file).string();
        EXPECT_EQ(recorders_.commands(), std::vector<std::string>{install});
        // The output opens with a marker followed by the path of the recorded program that ran.
        EXPECT_EQ(output.rfind(">>>>> " + recorders_.program(c.manager).string(), 0), 0u) << output;
    }
}

TEST_F(AgentUpgradeTest, TheUpgradeStopsAtTheFirstFailingStep) {
    auto upgrade = makeUpgrade(packages_);
    std::string output;

    // No package manager: nothing is downloaded.
    Result result = upgrade.upgradeAgent("1.2.28", kLink, 22, kSha256, output);
    EXPECT_EQ(result.code, -3);
    EXPECT_EQ(script_.clientsMade, 0);

    recorders_.add("apt", Ending::Fail);
    recorders_.add("dpkg", Ending::Fail);

    // A rejected download stays in the cache and nothing is installed.
    fs::create_directories(cache_);
    writeWholeFile(cache_ / "ombrel-agent_1.2.20_amd64.deb", "older");
    // Dropping md5's first character and appending '0' keeps its length but not its value, giving
    // 31. The new 1.2.29 file joins the older 1.2.20 file.
    result = upgrade.upgradeAgent("1.2.29", kLink, 22, kMd5.substr(1) + "0", output);
    EXPECT_EQ(result.code, 31);
    EXPECT_TRUE(recorders_.commands().empty());
    const std::vector<std::string> both{"ombrel-agent_1.2.20_amd64.deb",
                                        "ombrel-agent_1.2.29_amd64.deb"};
    EXPECT_EQ(cacheEntries(), both);

    // An install that fails leaves the cache alone.
    result = upgrade.upgradeAgent("1.2.28", kLink, 22, kSha256, output);
    // apt and dpkg both fail: two commands are recorded, the message names both, and all three
    // cached files stay.
    EXPECT_EQ(result.code, -5);
    EXPECT_EQ(result.message, "APT/DPKG");
    EXPECT_EQ(recorders_.commands().size(), 2u);
    EXPECT_EQ(cacheEntries().size(), 3u);

    // The next successful install keeps only its own file.
    recorders_.add("dpkg", Ending::Succeed);
    result = upgrade.upgradeAgent("1.2.28", kLink, 22, kSha256, output);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"ombrel-agent_1.2.28_amd64.deb"});

    // A cache that cannot be made.
    fs::remove_all(root_ / "var");
    // A plain file where the var folder should be makes cache creation fail with -4, reporting the
    // cache path and the error text. This happens before any client is made, as the unchanged
    // clientsMade shows.
    writeWholeFile(root_ / "var", "not a directory");
    const int clientsBefore = script_.clientsMade;
    result = upgrade.upgradeAgent("1.2.28", kLink, 22, kSha256, output);
    EXPECT_EQ(result.code, -4);
    EXPECT_EQ(result.message, "Path:" + cache_.string() + ", EC:Not a directory");
    EXPECT_EQ(script_.clientsMade, clientsBefore);
}

}  // namespace
