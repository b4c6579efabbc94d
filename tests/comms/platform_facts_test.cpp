#include "core/host/platform_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

TEST(PlatformFacts, UnameReportsTheRunningKernel) {
    const auto uname = Agent::readUname();
    ASSERT_TRUE(uname);
    const std::string release = TestSupport::readWholeFile("/proc/sys/kernel/osrelease");
    EXPECT_EQ(uname->release + "\n", release);
    EXPECT_EQ(uname->version.substr(0, 1), "#");
    EXPECT_FALSE(uname->machine.empty());
}

TEST(PlatformFacts, KernelMajorAndMinorComeFromTheFirstTwoDigitParts) {
    struct Case {
        const char* release;
        const char* major;
        const char* minor;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", "6", "1"},
        {"5.15.0-91-generic", "5", "15"},
        {"4.18.0-477.el8.x86_64", "4", "18"},
        {"6.1", "6", "1"},
        {"nodot", "1", "1"},
        {"6.", "1", "1"},
        {"", "1", "1"},
        {"5..3", "5", ""},
        {"v5.4", "1", "4"},
        {"5.4rc1.0", "5", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Agent::kernelMajorVersion(c.release), c.major) << c.release;
        EXPECT_EQ(Agent::kernelMinorVersion(c.release), c.minor) << c.release;
    }
}

TEST(PlatformFacts, BuildNumberIsTheRunAfterTheHash) {
    const std::pair<const char*, const char*> cases[] = {
        {"#36~22.04.1-Ubuntu SMP PREEMPT_DYNAMIC", "36~22.04.1"},
        {"#120-Ubuntu SMP", "120"},
        {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", "1"},
        {"#5", "1"},          // the run reaches the end
        {"#-5 SMP", "1"},     // the run is empty
        {"120-Ubuntu", "1"},  // no hash
        {"#", "1"},
        {"", "1"},
    };
    for (const auto& [version, build] : cases) {
        EXPECT_EQ(Agent::parseKernelBuildNumber(version), build) << version;
    }
}

TEST(PlatformFacts, DebianReleaseJoinsPackageVersionFlavourAndArchitecture) {
    struct Case {
        const char* release;
        const char* version;
        const char* machine;
        const char* expected;
    };
    const Case cases[] = {
        {"6.1.0-18-cloud-amd64", "#1 SMP Debian 6.1.76-1 (2024-02-01)", "x86_64",
         "6.1.76-1-cloud-amd64"},
        {"6.1.0-18-rt-amd64", "#1 SMP PREEMPT_RT Debian 6.1.76-1 (2024-02-01)", "x86_64",
         "6.1.76-1-rt-amd64"},
        {"6.1.0-18-arm64", "#1 SMP Debian 6.1.76-1 (2024-02-01)", "aarch64", "6.1.76-1-arm64"},
        {"6.1.0-18-powerpc64le", "#1 SMP Debian 6.1.76-1 (2024-02-01)", "ppc64le",
         "6.1.76-1-ppc64le"},
        // "rt" anywhere in the release selects the real-time flavour.
        {"6.1.0-18-smart", "#1 SMP Debian 6.1.76-1 x", "x86_64", "6.1.76-1-rt-amd64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Agent::debianKernelRelease(c.release, c.version, c.machine), c.expected)
            << c.version;
    }
}

TEST(PlatformFacts, DebianReleaseFailuresAreEmptyAndLogged) {
    const std::pair<const char*, const char*> cases[] = {
        {"#1 SMP PREEMPT_DYNAMIC Ubuntu", "08 1690f:290 #1 SMP PREEMPT_DYNAMIC Ubuntu"},
        {"#1 SMP Debian 6.1.76-1", "08 1690f:304 #1 SMP Debian 6.1.76-1"},
        {"#1 SMP Debian ", "08 1690f:304 #1 SMP Debian "},
        {"#1 SMP Debian  (2024)", "08 1690f:312 #1 SMP Debian  (2024)"},
    };
    for (const auto& [version, line] : cases) {
        const auto log = TestSupport::logLinesOf(
            [&] { Agent::debianKernelRelease("6.1.0-18-amd64", version, "x86_64"); });
        ASSERT_TRUE(log);
        EXPECT_NE(log->find(line), std::string::npos) << *log;
        EXPECT_EQ(Agent::debianKernelRelease("6.1.0-18-amd64", version, "x86_64"), "") << version;
    }
}

TEST(PlatformFacts, OsReleaseValuesLoseWhiteSpaceAndDoubleQuotes) {
    TestSupport::TempDir dir;
    const std::string path = (dir / "os-release").string();
    TestSupport::writeWholeFile(path,
                                "# comment\n"
                                "NAME=\"Debian GNU/Linux\"\n"
                                "VERSION_ID='12'\n"
                                "VERSION_CODENAME=\"\n"
                                "PRETTY_NAME=  \"Debian GNU/Linux 12 (bookworm)\"  \n"
                                "ID=debian\n");
    const auto info = Agent::readOsRelease(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Debian GNU/Linux");
    EXPECT_EQ(info->versionId, "'12'");
    EXPECT_EQ(info->versionCodename, "");
    EXPECT_EQ(info->prettyName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info->id, "debian");
}

TEST(PlatformFacts, OsReleaseOfNoLinesIsAbsentButOfCommentsIsEmpty) {
    TestSupport::TempDir dir;
    const std::string empty = (dir / "empty").string();
    const std::string comments = (dir / "comments").string();
    TestSupport::writeWholeFile(empty, "");
    TestSupport::writeWholeFile(comments, "# nothing\n# here\n");

    EXPECT_FALSE(Agent::readOsRelease(empty));
    EXPECT_FALSE(Agent::readOsRelease((dir / "missing").string()));
    const auto info = Agent::readOsRelease(comments);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name + info->versionCodename + info->versionId + info->prettyName + info->id,
              "");
}

}  // namespace
