/*
 * Tests KernelModuleOps, which loads, checks and unloads a kernel module by running the programs
 * and reading the files named in a KernelModuleTools. Each test points the fixture's tools_ at
 * shell scripts written into a temporary directory, which record their arguments or pick an exit
 * status, and only then constructs a KernelModuleOps from tools_; loops that change a tool build a
 * fresh one per case. Results are checked both by return value and by the log text that
 * TestSupport::logLinesOf collects while a call runs.
 */
#include "capture/driver/kernel_module_ops.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/hashing/file_chunk_processors.h"
#include "core/paths/agent_paths.h"
#include "shared/string_utils.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// No test here touches the kernel: every tool is a small script standing in for the real one.
class KernelModuleOpsTest : public ::testing::Test {
protected:
    // Every tool a test does not replace either exits 1 or names a path that does not exist, so a
    // call a test did not expect fails rather than touching the host.
    void SetUp() override {
        tools_.insmod = script("insmod", "exit 1");
        tools_.rmmod = script("rmmod", "exit 1");
        tools_.modinfo = script("modinfo", "exit 1");
        tools_.chcon = script("chcon", "exit 1");
        // Left absent on purpose: ToolExitStatusDecidesTheAnswer expects false from the secure
        // boot and SELinux checks when these programs cannot be run.
        tools_.mokutil = (dir_ / "absent-mokutil").string();
        tools_.selinuxEnabled = (dir_ / "absent-selinuxenabled").string();
        // Neither file is written here; ModuleListIsASubstringTestOnWholeLines and
        // DistroFactsComeFromOsRelease first check the answers when they are missing, then write
        // them.
        tools_.procModules = (dir_ / "modules").string();
        tools_.osRelease = (dir_ / "os-release").string();
        tools_.readUname = [] { return std::optional<Agent::UnameInfo>(); };
    }

    // An executable shell script in the temporary directory; returns its path.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = (dir_ / name).string();
        writeWholeFile(path, "#!/bin/sh\n" + body + "\n");
        // Without the execute bits the script could not be run as a tool; the result of chmod is
        // not checked.
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    TestSupport::TempDir dir_;
    KernelModuleTools tools_;

private:
    // Declared last, so it is built after dir_ and tools_ and destroyed before them;
    // DriverDirectoryTakesTheInstallRootsMode changes the install root through
    // AgentPaths::setInstallRoot while it is alive.
    TestSupport::ScopedInstallRoot savedRoot_;
};

// Hex digest of a file's current bytes, as the tests pass it to loadDriver; the result of hashFile
// is not checked, so hex is returned as the call left it.
std::string sha256Of(const std::string& path) {
    std::string hex;
    FSUtils::hashFile(path, FileHashType::SHA256, hex);
    return hex;
}

TEST_F(KernelModuleOpsTest, LoadsOnlyTheVerifiedBytes) {
    const std::string module = file("vlct-falco.ko");
    // The explicit length of 17 is needed because the text holds a NUL byte; without it the string
    // would end at that byte.
    writeWholeFile(module, std::string("\x7f"
                                       "ELF module\0bytes",
                                       17));
    const std::string digest = sha256Of(module);
    // The stand-in rewrites the original file before reading what it was handed.
    tools_.insmod = script(
        "insmod", "echo tampered > '" + module + "'\n/bin/cat \"$1\" > '" + file("loaded") + "'");
    const KernelModuleOps ops(tools_);

    // The digest is passed in upper case, so the comparison must not depend on case. The bytes the
    // script read are the original ones even though it overwrote the module first, so insmod was
    // handed a path other than the module's own; InsmodFailureExplainsSecureBoot shows that path
    // begins with /proc/.
    EXPECT_TRUE(ops.loadDriver(module, Agent::toUpper(digest), false, false));
    EXPECT_EQ(readWholeFile(file("loaded")), std::string("\x7f"
                                                         "ELF module\0bytes",
                                                         17));
}

TEST_F(KernelModuleOpsTest, RefusesWithoutAMatchingDigestAndNeverRunsInsmod) {
    const std::string module = file("vlct-falco.ko");
    writeWholeFile(module, "module");
    const std::string digest = sha256Of(module);
    tools_.insmod = script("insmod", "/bin/touch '" + file("ran") + "'");
    const KernelModuleOps ops(tools_);
    // One byte over the size bound: refused before its digest counts, even a matching one.
    const std::string large = file("large.ko");
    writeWholeFile(large, "");
    // A file of zero bytes one past the bound; its digest in the first case matches it exactly.
    fs::resize_file(large, KernelModuleOps::kMaxModuleFileBytes + 1);

    // Each case fails in a different way: too large, empty digest, a 64-character digest of other
    // bytes, a digest one character short, a missing file, and a directory.
    const std::pair<std::string, std::string> cases[] = {
        {large, sha256Of(large)},
        {module, ""},
        {module, std::string(64, '0')},
        {module, digest.substr(1)},
        {file("missing.ko"), digest},
        {dir_.path().string(), digest},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_FALSE(ops.loadDriver(path, expected, false, false)) << path << " " << expected;
    }
    // The script would have created "ran" had insmod run for any case.
    EXPECT_FALSE(fs::exists(file("ran")));

    // Only the log lines count here; the result was checked above.
    const auto log =
        TestSupport::logLinesOf([&] { (void)ops.loadDriver(module, "", false, false); });
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("08 15c70:257 driver digest mismatch '" + module + "'"), std::string::npos)
        << *log;
}

TEST_F(KernelModuleOpsTest, InsmodFailureExplainsSecureBoot) {
    const std::string module = file("vlct-falco.ko");
    writeWholeFile(module, "module");
    const std::string digest = sha256Of(module);
    tools_.insmod = script("insmod", "echo 'insmod: ERROR: Key was rejected by service'; exit 1");
    const KernelModuleOps ops(tools_);

    struct Case {
        bool secureBoot;
        bool signedModule;
        const char* secureBootLine;  // empty: absent
        bool hint;
    };
    // Secure boot alone decides whether a ":267" line appears, the signed flag picks its wording,
    // and the ":271" hint appears only when both are set.
    const Case cases[] = {
        {false, false, "", false},
        {false, true, "", false},
        {true, false, "(unsigned). >>>>> ", false},
        {true, true, "(signed). >>>>> ", true},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.secureBoot) + "/" + std::to_string(c.signedModule);
        // Each case calls loadDriver twice: once for its result, once inside logLinesOf for its
        // log lines.
        EXPECT_FALSE(ops.loadDriver(module, digest, c.secureBoot, c.signedModule)) << name;
        const auto log = TestSupport::logLinesOf(
            [&] { (void)ops.loadDriver(module, digest, c.secureBoot, c.signedModule); });
        ASSERT_TRUE(log) << name;
        EXPECT_NE(log->find("08 15c70:263 failed (insmod): >>>>> " + tools_.insmod + " /proc/"),
                  std::string::npos)
            << *log;
        EXPECT_NE(log->find("Key was rejected by service"), std::string::npos) << *log;
        const bool secureBootLogged =
            log->find(std::string(":267 failed to load driver: secureboot enabled ") +
                      c.secureBootLine) != std::string::npos;
        // An empty secureBootLine means no secure boot line is expected.
        EXPECT_EQ(secureBootLogged, *c.secureBootLine != '\0') << name << "\n" << *log;
        EXPECT_EQ(log->find(":267 ") != std::string::npos, c.secureBoot) << name;
        EXPECT_EQ(
            log->find(":271 import signing key and reboot: curl https://") != std::string::npos,
            c.hint)
            << name << "\n"
            << *log;
    }
}

TEST_F(KernelModuleOpsTest, FileNamesReachToolsAsOneArgumentNeverThroughAShell) {
    // The script writes each argument in brackets on its own line, so the boundaries between
    // arguments show in the file.
    tools_.chcon =
        script("chcon", "for a in \"$@\"; do echo \"[$a]\"; done > '" + file("args") + "'");
    const KernelModuleOps ops(tools_);
    // The name holds ";" and "$(...)": had it passed through a shell, touch would have created
    // pwned or pwned2.
    const std::string hostile =
        file("x; touch " + file("pwned") + " $(touch " + file("pwned2") + ")");
    ops.setSELinuxContext(hostile);
    // chcon receives "-t", "modules_object_t" and the whole name as a single third argument.
    EXPECT_EQ(readWholeFile(file("args")), "[-t]\n[modules_object_t]\n[" + hostile + "]\n");
    EXPECT_FALSE(fs::exists(file("pwned")));
    EXPECT_FALSE(fs::exists(file("pwned2")));
}

TEST_F(KernelModuleOpsTest, DriverVersionMustMatchExactly) {
    const std::string module = file("vlct-falco.ko");
    writeWholeFile(module, "module");
    // Prints the text of the file "version"; "fail" in it makes the stand-in fail.
    tools_.modinfo = script("modinfo", "v=$(/bin/cat '" + file("version") +
                                           "')\n[ \"$v\" = fail ] && exit 3\n"
                                           "[ \"$1\" = --field ] && [ \"$2\" = vermagic ] && "
                                           "printf '6.1.0-18-amd64 SMP mod_unload \\n' && exit 0\n"
                                           "printf '%s' \"$v\"");
    const KernelModuleOps ops(tools_);

    // Surrounding newlines are ignored but trailing spaces are not, so "5.0.1+driver  \n" is
    // refused; a different version, empty output and a failing tool are refused too.
    const std::pair<const char*, bool> cases[] = {
        {"5.0.1+driver\n", true},
        {"5.0.1+driver", true},
        {"\n5.0.1+driver\n\n", true},
        {"5.0.1+driver  \n", false},
        {"5.0.2+driver\n", false},
        {"", false},
        {"fail", false},
    };
    for (const auto& [version, accepted] : cases) {
        writeWholeFile(file("version"), version);
        EXPECT_EQ(ops.hasExpectedDriverVersion(module), accepted) << "'" << version << "'";
    }
    writeWholeFile(file("version"), "5.0.1+driver\n");
    // A missing module file is an ordinary answer; any other failure to look at it is logged.
    const std::string notADirectory = module + "/inner.ko";
    for (const std::string& path : {file("missing.ko"), notADirectory}) {
        const auto run = TestSupport::logLinesAndResultOf(
            [&ops, &path] { return ops.hasExpectedDriverVersion(path) ? "yes" : "no"; });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, "no") << path;
        EXPECT_EQ(TestSupport::hasLogLine(run->log, 'E', "08 15c70:337 " + path + " : "),
                  path == notADirectory)
            << run->log;
    }

    // Starting from "old" shows modinfoField replaces the value; the trailing space and newline of
    // the script's output are gone from it.
    std::string value = "old";
    EXPECT_TRUE(ops.modinfoField(module, "vermagic", value).ok());
    EXPECT_EQ(value, "6.1.0-18-amd64 SMP mod_unload");
}

TEST_F(KernelModuleOpsTest, ModuleListIsASubstringTestOnWholeLines) {
    const KernelModuleOps ops(tools_);
    EXPECT_FALSE(ops.isModuleListed("vlct_falco"));  // no list at all

    writeWholeFile(tools_.procModules,
                   "vlct_falco 1044480 0 - Live 0x0000000000000000 (OE)\n"
                   "nf_tables 278528 2 nft_ct,nft_chain_nat, Live 0x0000000000000000\n");
    // Names are found anywhere in a line: "falco" and "nft_chain_nat" are inside longer text and
    // "" matches every line, while "vlct_falco_x" is nowhere.
    const std::pair<const char*, bool> cases[] = {
        {"vlct_falco", true}, {"falco", true}, {"nft_chain_nat", true},
        {"", true},           {"scap", false}, {"vlct_falco_x", false},
    };
    for (const auto& [name, listed] : cases) {
        EXPECT_EQ(ops.isModuleListed(name), listed) << name;
    }
}

TEST_F(KernelModuleOpsTest, ToolExitStatusDecidesTheAnswer) {
    // Built from SetUp's tools: mokutil and selinuxenabled do not exist and rmmod exits 1, so all
    // three answers are false.
    const KernelModuleOps absent(tools_);
    EXPECT_FALSE(absent.isSecureBootEnabled());
    EXPECT_FALSE(absent.isSELinuxEnabled());
    EXPECT_FALSE(absent.unloadDriver("vlct_falco"));

    struct Case {
        const char* body;
        bool secureBoot;
        bool selinux;
        bool unloaded;
    };
    // SELinux and unloading follow the exit status alone; secure boot also needs the "enabled"
    // text, so the second case reports it off while the others still succeed.
    const Case cases[] = {
        {"echo SecureBoot enabled; exit 0", true, true, true},
        {"echo SecureBoot disabled; exit 0", false, true, true},
        {"echo SecureBoot enabled; exit 1", false, false, false},
    };
    for (const Case& c : cases) {
        tools_.mokutil = script("mokutil", c.body);
        tools_.selinuxEnabled = script("selinuxenabled", c.body);
        tools_.rmmod = script("rmmod", c.body);
        const KernelModuleOps ops(tools_);
        EXPECT_EQ(ops.isSecureBootEnabled(), c.secureBoot) << c.body;
        EXPECT_EQ(ops.isSELinuxEnabled(), c.selinux) << c.body;
        EXPECT_EQ(ops.unloadDriver("vlct_falco"), c.unloaded) << c.body;
    }
}

TEST_F(KernelModuleOpsTest, DriverDirectoryTakesTheInstallRootsMode) {
    const fs::path root = dir_.path() / "ombrel-agent";
    fs::create_directories(root);
    AgentPaths::setInstallRoot(root.string());
    const KernelModuleOps ops(tools_);

    // Only the permission bits are kept; if stat fails, st stays zeroed and the mode reads as 0.
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    chmod(root.c_str(), 0750);
    EXPECT_TRUE(ops.prepareDriverDirectory());
    EXPECT_EQ(mode(root / "var/drivers"), 0750u);

    // The directory already exists with 0700 here, so the second call must change an existing
    // directory's mode to the root's 0755, not only set it on creation.
    chmod((root / "var/drivers").c_str(), 0700);
    chmod(root.c_str(), 0755);
    EXPECT_TRUE(ops.prepareDriverDirectory());
    EXPECT_EQ(mode(root / "var/drivers"), 0755u);

    fs::remove_all(root / "var");
    // A regular file named "var" stops var/drivers from being created, which the call reports with
    // a logged line.
    writeWholeFile(root / "var", "");
    const auto log = TestSupport::logLinesOf([&] { (void)ops.prepareDriverDirectory(); });
    EXPECT_FALSE(ops.prepareDriverDirectory());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("12 15c70:105 "), std::string::npos) << *log;

    fs::remove_all(root);
    // With the root itself gone the call fails and does not create the root again.
    EXPECT_FALSE(ops.prepareDriverDirectory()) << "an install root whose mode cannot be read";
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(KernelModuleOpsTest, KernelInfoUsesTheDebianPackageReleaseOnlyOnDebian) {
    const std::string debianVersion = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)";
    struct Case {
        const char* osRelease;
        std::string version;
        const char* release;
    };
    // Only an ID of debian together with a version naming "Debian 6.1.76-1" changes the release,
    // giving "6.1.76-1-amd64" from the uname release "6.1.0-18-amd64"; a quoted ID still counts as
    // debian but without that text the release stays. The build is the 1 of "#1".
    const Case cases[] = {
        {"ID=ubuntu\n", debianVersion, "6.1.0-18-amd64"},
        {"ID=debian\n", debianVersion, "6.1.76-1-amd64"},
        {"ID=\"debian\"\n", "#1 SMP PREEMPT_DYNAMIC", "6.1.0-18-amd64"},
    };
    for (const Case& c : cases) {
        writeWholeFile(tools_.osRelease, c.osRelease);
        tools_.readUname = [&c] {
            return std::optional<Agent::UnameInfo>(
                Agent::UnameInfo{c.version, "6.1.0-18-amd64", "x86_64", "host"});
        };
        std::string release, version, build, machine;
        EXPECT_TRUE(KernelModuleOps(tools_).kernelInfo(release, version, build, machine));
        EXPECT_EQ(release, c.release) << c.osRelease;
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(build, "1");
        EXPECT_EQ(machine, "x86_64");
    }

    tools_.readUname = [] { return std::optional<Agent::UnameInfo>(); };
    std::string release = "kept", version, build, machine;
    // With no uname information the call fails and leaves its output arguments as they were.
    EXPECT_FALSE(KernelModuleOps(tools_).kernelInfo(release, version, build, machine));
    EXPECT_EQ(release, "kept");
}

TEST_F(KernelModuleOpsTest, DistroFactsComeFromOsRelease) {
    const KernelModuleOps ops(tools_);
    // No os-release file has been written yet, so both calls log and distroId returns an empty
    // string.
    const auto log = TestSupport::logLinesOf([&] {
        ops.distroId();
        ops.distroName();
    });
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("08 15c70:206 missing system information"), std::string::npos) << *log;
    EXPECT_NE(log->find("08 15c70:220 failed loading driver (unknown distro)"), std::string::npos)
        << *log;
    EXPECT_EQ(ops.distroId(), "");

    writeWholeFile(tools_.osRelease, "NAME=\"Debian GNU/Linux\"\nID=debian\n");
    EXPECT_EQ(ops.distroId(), "debian");
    // The name is taken from NAME without its quotes and in lower case.
    EXPECT_EQ(ops.distroName(), "debian gnu/linux");
}

TEST_F(KernelModuleOpsTest, SaveToDiskReplacesTheFileAndReportsFailures) {
    const KernelModuleOps ops(tools_);
    const std::string path = file("saved.ko");
    // The old content is longer than the new nine bytes, so reading back exactly the new data
    // shows the file was replaced, not overwritten at its start.
    writeWholeFile(path, "a much longer previous content");
    const std::string data("new\0bytes", 9);
    EXPECT_TRUE(ops.saveToDisk(path, data));
    EXPECT_EQ(readWholeFile(path), data);

    EXPECT_FALSE(ops.saveToDisk(file("no-such-dir/saved.ko"), data));
    // A device that accepts the open but fails every write.
    EXPECT_FALSE(ops.saveToDisk("/dev/full", std::string(65536, 'x')));
}

// The host's own tools and files, as the agent uses them when nothing stands in for them.
TEST(KernelModuleTools, DefaultsAreTheHostsOwnTools) {
    // Default-constructed, with nothing replaced.
    const KernelModuleTools tools;
    const std::pair<const std::string&, const char*> cases[] = {
        {tools.insmod, "/sbin/insmod"},
        {tools.rmmod, "/sbin/rmmod"},
        {tools.modinfo, "/sbin/modinfo"},
        {tools.mokutil, "/usr/bin/mokutil"},
        {tools.chcon, "/usr/bin/chcon"},
        {tools.selinuxEnabled, "/usr/sbin/selinuxenabled"},
        {tools.procModules, "/proc/modules"},
        {tools.osRelease, "/etc/os-release"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace
