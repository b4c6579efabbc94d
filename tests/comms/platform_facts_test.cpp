/*
 * Checks the host-fact readers and parsers: uname and kernel-version parsing, the Debian kernel
 * package release, os-release parsing, bounded single-line file reads, machine and product
 * identifiers, and cloud-provider detection from board files. Parsers are fed literal strings,
 * while file readers get files written into a temporary directory, so each bound and fallback can
 * be hit exactly. Failure paths run under a log capture and must produce the expected log text as
 * well as empty results. The tests share no state, and each temporary directory lives only for its
 * test or loop pass.
 */
#include "core/host/platform_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

TEST(PlatformFacts, UnameReportsTheRunningKernel) {
    const auto uname = Agent::readUname();
    ASSERT_TRUE(uname);
    // The kernel's own release file ends in a newline that the uname release lacks, hence the
    // appended "\n".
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
    // Where no leading digit part exists, the expected major and minor are "1"; "v5.4" shows the
    // major falling back while the minor still comes from the part after the first dot.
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
    // The build number is the text from just after a leading '#' up to the next space. It falls
    // back to "1" when there is no hash, when the run is empty, or when no space ends the run, as
    // with "#5".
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
    // The result is the package version, taken from the word after "Debian" in the uname version,
    // then the flavour from the release, then an architecture name mapped from the machine: x86_64
    // becomes amd64 and aarch64 becomes arm64, while ppc64le stays as it is.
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
        // A release that names both flavours is the cloud one.
        {"6.1.0-18-rt-cloud-amd64", "#1 SMP Debian 6.1.76-1 x", "x86_64",
         "6.1.76-1-cloud-amd64"},
        {"6.1.0-18-cloud-rt-amd64", "#1 SMP Debian 6.1.76-1 x", "x86_64",
         "6.1.76-1-cloud-amd64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Agent::debianKernelRelease(c.release, c.version, c.machine), c.expected)
            << c.version;
    }
}

TEST(PlatformFacts, DebianReleaseFailuresAreEmptyAndLogged) {
    // Each version is paired with the text its log line must contain. A version without "Debian",
    // with nothing after the package version, or with an empty package word yields an empty
    // release.
    const std::pair<const char*, const char*> cases[] = {
        {"#1 SMP PREEMPT_DYNAMIC Ubuntu", "08 1690f:290 #1 SMP PREEMPT_DYNAMIC Ubuntu"},
        {"#1 SMP Debian 6.1.76-1", "08 1690f:304 #1 SMP Debian 6.1.76-1"},
        {"#1 SMP Debian ", "08 1690f:304 #1 SMP Debian "},
        {"#1 SMP Debian  (2024)", "08 1690f:312 #1 SMP Debian  (2024)"},
    };
    for (const auto& [version, line] : cases) {
        // The call is made twice: once under capture to check the log, and once directly to check
        // the returned empty string.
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
    // The single-quoted value keeps its quotes and a lone double quote leaves an empty value,
    // while the spaces and double quotes around PRETTY_NAME are stripped.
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

TEST(PlatformFacts, OsReleaseIsReadUpTo8192Bytes) {
    // The value of a line that the bound cuts is kept cut; a line past the bound is not read.
    TestSupport::TempDir dir;
    const std::string path = (dir / "os-release").string();
    // The filler line is 1 + 8173 + 1 = 8175 bytes, so the 8192-byte bound falls five bytes into
    // the PRETTY_NAME value.
    const std::string filler = "#" + std::string(8173, 'x') + "\n";  // 8175 bytes
    TestSupport::writeWholeFile(path, filler + "PRETTY_NAME=ABCDEFGH\nID=late\n");
    const auto info = Agent::readOsRelease(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->prettyName, "ABCDE");  // 8175 + 12 + 5 = 8192
    // ID lies wholly past the bound, so it stays empty.
    EXPECT_EQ(info->id, "");
}

TEST(PlatformFacts, OsReleaseOfNoLinesIsAbsentButOfCommentsIsEmpty) {
    TestSupport::TempDir dir;
    const std::string empty = (dir / "empty").string();
    const std::string comments = (dir / "comments").string();
    TestSupport::writeWholeFile(empty, "");
    TestSupport::writeWholeFile(comments, "# nothing\n# here\n");

    // An empty file and a missing file both give no result, whereas the comments-only file gives a
    // result in which every field is empty.
    EXPECT_FALSE(Agent::readOsRelease(empty));
    EXPECT_FALSE(Agent::readOsRelease((dir / "missing").string()));
    const auto info = Agent::readOsRelease(comments);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name + info->versionCodename + info->versionId + info->prettyName + info->id,
              "");
}

}  // namespace

namespace {

TEST(PlatformFacts, SingleLineFilesAreTrimmedCutAndRefusedWithASecondLine) {
    TestSupport::TempDir dir;
    struct Case {
        const char* content;
        size_t maxBytes;
        int code;
        const char* text;  // what `out` holds afterwards ("kept" when untouched)
    };
    // Text is trimmed of surrounding white space and cut to maxBytes. A second line within the
    // bytes read returns -2 and leaves out unchanged, but with a bound of 6 only "first\n" is
    // read, so the second line is never seen.
    const Case cases[] = {
        {"  one line \n", 64, 0, "one line"},
        {"", 64, 0, ""},
        {" \n\t\n", 64, 0, ""},
        {"first\nsecond\n", 64, -2, "kept"},
        {"first\nsecond\n", 6, 0, "first"},  // the second line lies beyond the bytes read
        {"0123456789abcdef", 10, 0, "0123456789"},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / "file").string();
        TestSupport::writeWholeFile(path, c.content);
        // The sentinel "kept" shows whether the reader wrote to out at all.
        std::string out = "kept";
        const Result read = Agent::readSingleLineFile(path, c.maxBytes, out);
        EXPECT_EQ(read.code, c.code) << c.content;
        EXPECT_EQ(out, c.text) << c.content;
    }
    std::string out = "kept";
    // A missing file fails and, like the two-line case, leaves out as it was.
    EXPECT_FALSE(Agent::readSingleLineFile((dir / "missing").string(), 64, out).ok());
    EXPECT_EQ(out, "kept");
}

TEST(PlatformFacts, MachineIdAndProductUuidAreOneLineOrEmptyWithAWarning) {
    TestSupport::TempDir dir;
    const std::string machineId = (dir / "machine-id").string();
    const std::string uuid = (dir / "product_uuid").string();

    TestSupport::writeWholeFile(machineId, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(Agent::readMachineId(machineId), "0123456789abcdef0123456789abcdef");
    TestSupport::writeWholeFile(machineId, "0123456789abcdef0123456789abcdef0123\n");
    // The machine-id read keeps at most 33 bytes, and the product UUID read keeps 36 characters,
    // the length of the hyphenated form.
    EXPECT_EQ(Agent::readMachineId(machineId), "0123456789abcdef0123456789abcdef0");  // 33 bytes
    TestSupport::writeWholeFile(uuid, "4c4c4544-0042-3510-8052-b4c04f384d32-and-more\n");
    EXPECT_EQ(Agent::readProductUuid(uuid), "4c4c4544-0042-3510-8052-b4c04f384d32");

    TestSupport::writeWholeFile(machineId, "0123456789abcdef\n0123456789abcdef\n");
    TestSupport::writeWholeFile(uuid, "4c4c4544\n0042");
    // The two-line files and the missing file each give an empty string, so the joined result is
    // just the two separators.
    const auto log = TestSupport::logLinesAndResultOf([&] {
        return Agent::readMachineId(machineId) + "|" + Agent::readProductUuid(uuid) + "|" +
               Agent::readMachineId((dir / "missing").string());
    });
    ASSERT_TRUE(log);
    EXPECT_EQ(log->result, "||");
    // The warning text names the fixed system path rather than the temporary path passed in. The
    // two machine-id failures, from the two-line file and from the missing file, log the same
    // text, so it is expected twice.
    EXPECT_TRUE(TestSupport::hasLogLine(log->log, 'W', "08 1690f:131 error -2 '/etc/machine-id'"))
        << log->log;
    EXPECT_TRUE(TestSupport::hasLogLine(
        log->log, 'W', "08 1690f:120 error -2 '/sys/devices/virtual/dmi/id/product_uuid'"))
        << log->log;
    EXPECT_EQ(TestSupport::countOccurrences(log->log, "1690f:131 error"), 2u) << log->log;
}

TEST(PlatformFacts, CloudProviderComesFromTheBoardVendor) {
    struct Case {
        const char* vendor;  // nullptr: no board_vendor file
        bool identifierFiles;
        const char* provider;  // "" when not set
        const char* id;
    };
    // The vendor is trimmed and matched without regard to case. A vendor containing "amazon ec2"
    // gives aws and returns the board_asset_tag, while a vendor naming Microsoft that is longer
    // than nine characters gives azure and returns the product UUID cut to 32 characters. A
    // recognised vendor still sets the provider when its identifier file is missing, and the
    // identifier is then empty.
    const Case cases[] = {
        {"Amazon EC2\n", true, "aws", "i-0123456789abcdef0"},
        {"  amazon ec2 inc\n", true, "aws", "i-0123456789abcdef0"},
        {"Microsoft Corporation\n", true, "azure", "4c4c4544-0042-3510-8052-b4c04f38"},
        {"Microsoft Corporation\n", false, "azure", ""},  // recognised, identifier unreadable
        {"Amazon EC2\n", false, "aws", ""},
        {"Dell Inc.\n", true, "", ""},
        {"QEMU\n", true, "", ""},
        {"MICROSOFT\n", true, "", ""},    // 9 characters or fewer
        {"Amazon\nEC2\n", true, "", ""},  // two lines
        {nullptr, true, "", ""},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        if (c.vendor != nullptr) {
            TestSupport::writeWholeFile(dir / "board_vendor", c.vendor);
        }
        if (c.identifierFiles) {
            TestSupport::writeWholeFile(dir / "board_asset_tag", "i-0123456789abcdef0\n");
            TestSupport::writeWholeFile(dir / "product_uuid",
                                        "4c4c4544-0042-3510-8052-b4c04f384d32\n");
        }
        std::string provider;
        // The identifier is the return value, while the provider comes back through the out
        // parameter.
        EXPECT_EQ(Agent::cloudProvider(dir.path().string(), provider), c.id)
            << (c.vendor ? c.vendor : "(none)");
        EXPECT_EQ(provider, c.provider) << (c.vendor ? c.vendor : "(none)");
    }
}

// With 246 filler bytes, "Amazon EC2" ends exactly at byte 256. One more filler byte cuts it to
// "Amazon EC", which no longer matches. The 38-character asset tag comes back cut to its first 32
// characters.
TEST(PlatformFacts, CloudFilesAreReadUpToTheirBounds) {
    // board_vendor 256 bytes, board_asset_tag 32 bytes; a vendor of 14 characters is long enough.
    const struct {
        std::string vendor;
        const char* provider;
        const char* id;
    } cases[] = {
        {std::string(246, 'x') + "Amazon EC2\n", "aws", "i-0123456789abcdef0123456789abcd"},
        {std::string(247, 'x') + "Amazon EC2\n", "", ""},
        {"Microsoft Corp\n", "azure", "4c4c4544-0042-3510-8052-b4c04f38"},
    };
    for (const auto& c : cases) {
        TestSupport::TempDir dir;
        TestSupport::writeWholeFile(dir / "board_vendor", c.vendor);
        TestSupport::writeWholeFile(dir / "board_asset_tag", "i-0123456789abcdef0123456789abcdef0123\n");
        TestSupport::writeWholeFile(dir / "product_uuid", "4c4c4544-0042-3510-8052-b4c04f384d32\n");
        std::string provider;
        EXPECT_EQ(Agent::cloudProvider(dir.path().string(), provider), c.id) << c.vendor.size();
        EXPECT_EQ(provider, c.provider) << c.vendor.size();
    }
}

TEST(PlatformFacts, IdentifierTextChecksWantTheExactForm) {
    const std::pair<const char*, bool> machineIds[] = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789ABCDEF", true},
        {"00000000000000000000000000000000", false},
        {"0123456789abcdef0123456789abcde", false},
        {"0123456789abcdef0123456789abcdef0", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"", false},
    };
    // Machine ids must be exactly 32 hex digits in either case, and all zeros is refused.
    for (const auto& [text, valid] : machineIds) {
        EXPECT_EQ(Agent::isMachineIdText(text), valid) << text;
    }
    const std::pair<const char*, bool> uuids[] = {
        {"4c4c4544-0042-3510-8052-b4c04f384d32", true},
        {"4C4C4544-0042-3510-8052-B4C04F384D32", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"4c4c4544-0042-3510-8052-b4c04f384d3", false},
        {"4c4c4544-0042-3510-8052-b4c04f384d321", false},
        {"4c4c4544_0042-3510-8052-b4c04f384d32", false},
        {"4c4c45440-042-3510-8052-b4c04f384d32", false},
        {"4c4c4544-0042-3510-8052-b4c04f384dzz", false},
        {"", false},
    };
    // UUIDs must be hex groups of 8, 4, 4, 4 and 12 joined by hyphens, and unlike machine ids, an
    // all-zero UUID is accepted.
    for (const auto& [text, valid] : uuids) {
        EXPECT_EQ(Agent::isUuidText(text), valid) << text;
    }
}

}  // namespace
