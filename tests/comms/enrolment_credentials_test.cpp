/*
 * Tests how the device token file is split into a server and a secret, read from the install root,
 * latched as registered, checked against the registration domain, and rewritten in place. Each
 * test that reads the token first points the process-wide AgentPaths at a fresh temporary
 * directory, so the token file starts absent and its etc directory must be created before writing
 * it. Lookups made with no file run in a child, so the error lines they log can be checked.
 */
#include "comms/enrolment_credentials.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/paths/agent_paths.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace Agent::Comms {
namespace {

// The text splits at its first slash: what comes before it is the server, and everything after it,
// later slashes included, is the secret. With no slash the server is empty, and a trailing newline
// is dropped, so whitespace-only text yields two empty parts.
TEST(EnrolmentCredentials, SplitCredentialKeepsSlashesOfTheSecretAndDropsTheLineEnd) {
    struct Case {
        const char* text;
        const char* server;
        const char* secret;
    };
    const Case cases[] = {
        {"reg.vellacourts.com:8443/a/b", "reg.vellacourts.com:8443", "a/b"},
        {"secretonly", "", "secretonly"},
        {"/rest", "", "rest"},
        {"srv/secret\n", "srv", "secret"},
        {"  \n", "", ""},
    };
    for (const Case& c : cases) {
        std::string server = "old";
        std::string secret = "old";
        splitCredential(c.text, server, secret);
        EXPECT_EQ(server, c.server) << c.text;
        EXPECT_EQ(secret, c.secret) << c.text;
    }
    // Empty input leaves both outputs as they were, unlike whitespace-only input, which clears
    // them.
    std::string server = "kept";
    std::string secret = "kept";
    splitCredential("", server, secret);
    EXPECT_EQ(server + secret, "keptkept");
}

TEST(EnrolmentCredentials, DeviceTokenGivesItsServerAndSecretOrEmptyTextsAfterALogLine) {
    TestSupport::TempDir dir;
    (void)AgentPaths::setInstallRoot(dir.path().string());
    const AgentPaths& paths = AgentPaths::instance();
    // With no token file both lookups return empty texts, and the child run captures the error
    // line that each of them logs.
    const auto missing = TestSupport::logLinesAndResultOf(
        [&paths] { return registeredServer(paths) + "|" + readDeviceSecret(paths); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result, "|");
    EXPECT_TRUE(TestSupport::hasLogLine(missing->log, 'E', "15 17d46:742 ")) << missing->log;
    EXPECT_TRUE(TestSupport::hasLogLine(missing->log, 'E', "15 17d46:758 ")) << missing->log;

    std::filesystem::create_directories(dir.path() / "etc");
    TestSupport::writeWholeFile(paths.deviceTokenFile(), "reg.vellacourts.com:8443/se/cret\n");
    EXPECT_EQ(registeredServer(paths), "reg.vellacourts.com:8443");
    EXPECT_EQ(readDeviceSecret(paths), "se/cret");
    // Only the first 256 bytes are read.
    TestSupport::writeWholeFile(paths.deviceTokenFile(), "srv/" + std::string(300, 's'));
    // Of the 304 bytes written, the 256 that are read hold "srv/" and then 252 secret bytes.
    EXPECT_EQ(readDeviceSecret(paths), std::string(252, 's'));
}

TEST(EnrolmentCredentials, DeviceCountsAsRegisteredFromTheFirstSightOfItsTokenForTheRun) {
    const TestSupport::ScopedInstallRoot savedRoot;
    TestSupport::TempDir dir;
    (void)AgentPaths::setInstallRoot(dir.path().string());
    const AgentPaths& paths = AgentPaths::instance();
    EXPECT_FALSE(isDeviceRegistered(paths));
    std::filesystem::create_directories(dir.path() / "etc");
    TestSupport::writeWholeFile(paths.deviceTokenFile(), "srv/secret");
    EXPECT_TRUE(isDeviceRegistered(paths));
    // Removing the file does not undo the result: once the token has been seen, the check keeps
    // answering true for the rest of the process.
    std::filesystem::remove(paths.deviceTokenFile());
    EXPECT_TRUE(isDeviceRegistered(paths)) << "seen once, registered for the rest of the run";
}

// A server is accepted when, after any :port is dropped, it equals the registration domain or ends
// in a dot plus that domain with a non-empty label before it. A trailing dot, a suffix after the
// domain or a different letter case is refused.
TEST(EnrolmentCredentials, ServerCheckTakesTheRegistrationDomainOrANameUnderItOnly) {
    const struct {
        const char* server;
        bool accepted;
    } cases[] = {
        {"reg.vellacourts.com:443", true},
        {"a.vellacourts.com", true},
        {"a.b.vellacourts.com:8443", true},
        {"vellacourts.com", true},
        {"vellacourts.com:443", true},
        {"evilvellacourts.com", false},  // another domain that merely ends in the same letters
        {"evil-vellacourts.com:443", false},
        {".vellacourts.com", false},  // no label in front of the dot
        {"reg.vellacourts.com.", false},
        {"reg.vellacourts.com.evil:443", false},
        {"vellacourts.com.evil:443", false},
        {"REG.VELLACOURTS.COM", false},  // compared byte for byte, as enrolled
        {"ellacourts.com", false},
        {":vellacourts.com", false},
        {"short.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRegistrationServer(c.server), c.accepted) << c.server;
    }
}

TEST(EnrolmentCredentials, ReplaceFileWritesWholeWithItsModeAndLeavesTheOldFileOnFailure) {
    TestSupport::TempDir dir;
    const std::string path = (dir.path() / ".device.tok").string();
    TestSupport::writeWholeFile(path, "old");
    ASSERT_TRUE(replaceFile(path, "srv/new", 0600).ok());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Masking with 07777 compares the permission, setuid, setgid and sticky bits while ignoring
    // the file-type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(TestSupport::readWholeFile(path), "srv/new");

    // A path inside a missing directory makes the write fail with a non-zero code, and the file
    // replaced above keeps its contents.
    const std::string missingDir = (dir.path() / "no" / "file").string();
    const Result failed = replaceFile(missingDir, "x", 0600);
    EXPECT_NE(failed.code, 0);
    EXPECT_EQ(TestSupport::readWholeFile(path), "srv/new");
}

}  // namespace
}  // namespace Agent::Comms
