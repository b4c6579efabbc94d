/*
 * Tests the package operations against recorder programs that succeed, fail, kill themselves or
 * hang on demand, in place of the real package tools. The fixture points the install root at a
 * temporary directory and seeds its upgrade cache with an older and a newer package file. Each
 * test adds the recorders it needs, runs detection, install, removal or cache cleaning, and
 * compares the recorded commands and environments, the appended output, the result codes and the
 * captured log lines. Tests that install a seccomp filter or enter a private mount namespace do so
 * in a forked child, so the test process keeps neither.
 */
#include "response/maintenance/package_operations.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths/agent_paths.h"
#include "response/maintenance/package_operations_impl.h"
#include "tests/response/package_recorders.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/directory_listing.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using Agent::PackageManager;
using Agent::PackageManagerKind;
using Agent::PackageOperationsImpl;
using Ending = TestSupport::PackageRecorders::Ending;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

// Compared whole against each apt or dpkg call's environment, so order matters and an extra or
// missing variable fails the test.
const std::vector<std::string> kAptEnvironment{
    "OMBREL_AUTOMATED_UPDATE=true",
    "DEBIAN_FRONTEND=noninteractive",
    "DEBCONF_NONINTERACTIVE_SEEN=true",
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
};
// Calls of dnf, yum and rpm get only the update marker, with no PATH or front-end settings.
const std::vector<std::string> kRpmEnvironment{"OMBREL_AUTOMATED_UPDATE=true"};

// From here on every file-status call of this process fails with "operation not permitted", which
// root otherwise never meets. Only for a forked child.
bool refuseFileStatus() {
    // The classic BPF program first loads the syscall number from seccomp_data; each later
    // comparison tests it.
    std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    std::vector<long> calls{SYS_newfstatat, SYS_statx};
#ifdef SYS_stat
    // These two are added only where the headers define them; newfstatat and statx are listed on
    // every build.
    calls.insert(calls.end(), {SYS_stat, SYS_lstat});
#endif
    for (size_t i = 0; i < calls.size(); ++i) {
        // The true branch must skip the comparisons still to come plus the ALLOW return. With four
        // calls, call 0 jumps 4 and call 3 jumps 1, each landing on the EPERM return; the false
        // branch (0) falls through to the next comparison. The jump field is 8 bits wide, hence
        // the narrowing cast.
        const auto skip = static_cast<unsigned char>(calls.size() - i);
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]), skip, 0));
    }
    // Reached only when no comparison matched: every other syscall runs as usual.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // A matched syscall fails with -1 and errno EPERM instead of running.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // The kernel accepts a filter from a process without CAP_SYS_ADMIN only after
    // no-new-privileges is set. The filter cannot be removed and passes to children, which is why
    // only a forked child may call this.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Each test gets a fresh temporary tree; recorders, cache and package path all live under dir_.
class PackageOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache path below assumes this root, so this must run before any operation touches
        // the cache.
        AgentPaths::setInstallRoot((dir_.path() / "root").string());
        fs::create_directories(cache_);
        // An older package beside the one being installed, so a cleanup that keeps only the named
        // file is visible.
        writeWholeFile(cache_ / "ombrel-agent_1.2.20_amd64.deb", "old");
        writeWholeFile(packageFile_, "new");
    }

    // Sorted, so comparisons don't depend on the order the directory lists its entries.
    std::vector<std::string> cacheEntries() const { return TestSupport::sortedEntryNames(cache_); }

    // A manager pointing at the recorder's program rather than at the host's path.
    PackageManager managerOf(const std::string& name, PackageManagerKind kind) const {
        return PackageManager{kind, recorders_.program(name).string()};
    }

    // Declared first on purpose: members are built in declaration order and the ones below read
    // dir_'s path.
    TestSupport::TempDir dir_;
    TestSupport::PackageRecorders recorders_{dir_.path()};
    const fs::path cache_ = dir_.path() / "root" / "var" / "upgradecache";
    const fs::path packageFile_ = cache_ / "ombrel-agent_1.2.28_amd64.deb";

private:
    // Built with the fixture, so before SetUp changes the install root.
    TestSupport::ScopedInstallRoot savedRoot_;
};

// Probe order is apt, dnf, yum, dpkg, rpm. With dnf, yum and rpm present, apt is absent, so dnf is
// the first hit.
TEST_F(PackageOperationsTest, DetectionTakesTheFirstProgramThatExistsInProbeOrder) {
    struct Case {
        std::vector<std::string> present;
        int32_t code;
        PackageManagerKind kind;
        std::string program;
    };
    const Case cases[] = {
        {{"apt", "dnf", "yum", "dpkg", "rpm"}, 0, PackageManagerKind::APT, "apt"},
        {{"dnf", "yum", "rpm"}, 0, PackageManagerKind::DNF, "dnf"},
        {{"yum", "rpm"}, 0, PackageManagerKind::YUM, "yum"},
        {{"dpkg"}, 0, PackageManagerKind::DPKG, "dpkg"},
        {{"rpm"}, 0, PackageManagerKind::RPM, "rpm"},
        {{}, -3, PackageManagerKind{}, ""},
    };
    // Cases share one directory, so all five programs are removed first and only the case's own
    // exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.present));
        for (const char* name : {"apt", "dnf", "yum", "dpkg", "rpm"}) {
            fs::remove(recorders_.program(name));
        }
        for (const std::string& name : c.present) {
            recorders_.add(name, Ending::Succeed);
        }
        PackageOperationsImpl operations(recorders_.settings());
        PackageManager found;
        const Result result = operations.detectPackageManager(found);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(found.kind, c.kind);
        // When nothing is found the code is -3, the kind stays default and the path stays empty.
        EXPECT_EQ(found.path, c.program.empty() ? "" : recorders_.program(c.program).string());
    }

    // Only existence counts: a directory in apt's place is taken for apt.
    fs::create_directories(recorders_.program("apt"));
    PackageManager found;
    ASSERT_EQ(PackageOperationsImpl(recorders_.settings()).detectPackageManager(found).code, 0);
    EXPECT_EQ(found.kind, PackageManagerKind::APT);
    // Detection must only look at paths; any recorder run would have left a command.
    EXPECT_TRUE(recorders_.commands().empty()) << "detection runs nothing";
}

// rpm exists, yet with file-status calls refused it cannot be seen, so detection fails with -3.
TEST_F(PackageOperationsTest, AProgramWhoseStatusIsNotPermittedIsWarnedAboutAndPassedOver) {
    recorders_.add("rpm", Ending::Succeed);
    PackageOperationsImpl operations(recorders_.settings());
    const auto refused = TestSupport::logLinesAndResultOf([&operations]() -> std::string {
        PackageManager found;
        // "no filter" never equals "-3", so a child that could not install the filter fails the
        // test rather than passing silently.
        return refuseFileStatus() ? std::to_string(operations.detectPackageManager(found).code)
                                  : "no filter";
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, "-3");
    // Every probed path, the existing rpm included, must get its own warning carrying the EPERM
    // text.
    for (const char* name : {"apt", "dnf", "yum", "dpkg", "rpm"}) {
        EXPECT_TRUE(TestSupport::hasLogLine(refused->log, 'W',
                                            "12 5128:146 file='" +
                                                recorders_.program(name).string() +
                                                "', message='Operation not permitted'"))
            << name << "\n"
            << refused->log;
    }
    EXPECT_TRUE(TestSupport::hasLogLine(refused->log, 'E', "12 5128:154 no package manager found"));

    // A missing program, or a path through a file, is passed over in silence.
    writeWholeFile(dir_.path() / "file", "");
    Agent::PackageToolSettings settings = recorders_.settings();
    // The second probe row now runs through a regular file, so that lookup fails for a reason
    // other than permission.
    settings.probeTable[1].path = (dir_.path() / "file" / "dnf").string();
    const auto quiet = TestSupport::logLinesOf([&settings] {
        PackageManager found;
        (void)PackageOperationsImpl(settings).detectPackageManager(found);
    });
    ASSERT_TRUE(quiet);
    // No permission warning may appear, yet rpm must still be found and reported with its path.
    EXPECT_EQ(quiet->find(":146 "), std::string::npos) << *quiet;
    EXPECT_NE(quiet->find(":141 " + recorders_.program("rpm").string()), std::string::npos)
        << *quiet;
}

// The low-level tool (dpkg for APT, rpm otherwise) runs only when the first command does not
// succeed; a killed command counts as failed. A failed install gives -5 and a failed removal -11,
// with the tool family as message.
TEST_F(PackageOperationsTest, CommandsFallBackToTheLowLevelToolOnlyWhenTheFirstFails) {
    struct Case {
        const char* name;
        bool install;
        std::string manager;
        PackageManagerKind kind;
        Ending first;
        Ending fallback;
        int32_t code;
        std::string message;
        std::vector<std::string> commands;
    };
    const std::string file = packageFile_.string();
    const Case cases[] = {
        {"apt installs",
         true,
         "apt",
         PackageManagerKind::APT,
         Ending::Succeed,
         Ending::Succeed,
         0,
         "",
         {"apt -y install " + file}},
        {"dpkg after apt failed",
         true,
         "apt",
         PackageManagerKind::APT,
         Ending::Fail,
         Ending::Succeed,
         0,
         "",
         {"apt -y install " + file, "dpkg -i " + file}},
        {"apt and dpkg killed",
         true,
         "apt",
         PackageManagerKind::APT,
         Ending::KillItself,
         Ending::KillItself,
         -5,
         "APT/DPKG",
         {"apt -y install " + file, "dpkg -i " + file}},
        {"rpm after dnf failed",
         true,
         "dnf",
         PackageManagerKind::DNF,
         Ending::Fail,
         Ending::Succeed,
         0,
         "",
         {"dnf -y install " + file, "rpm --upgrade " + file}},
        {"yum and rpm failed",
         true,
         "yum",
         PackageManagerKind::YUM,
         Ending::Fail,
         Ending::Fail,
         -5,
         "DNF/YUM/RPM",
         {"yum -y install " + file, "rpm --upgrade " + file}},
        {"apt purges",
         false,
         "apt",
         PackageManagerKind::APT,
         Ending::Succeed,
         Ending::Succeed,
         0,
         "",
         {"apt -y purge ombrel-agent"}},
        {"dpkg purges after apt failed",
         false,
         "apt",
         PackageManagerKind::APT,
         Ending::Fail,
         Ending::Succeed,
         0,
         "",
         {"apt -y purge ombrel-agent", "dpkg --purge ombrel-agent"}},
        {"apt and dpkg purge failed",
         false,
         "apt",
         PackageManagerKind::APT,
         Ending::Fail,
         Ending::Fail,
         -11,
         "APT/DPKG",
         {"apt -y purge ombrel-agent", "dpkg --purge ombrel-agent"}},
        {"rpm erases after yum was killed",
         false,
         "yum",
         PackageManagerKind::YUM,
         Ending::KillItself,
         Ending::Succeed,
         0,
         "",
         {"yum -y remove ombrel-agent", "rpm --erase ombrel-agent"}},
        {"dnf and rpm removal failed",
         false,
         "dnf",
         PackageManagerKind::DNF,
         Ending::Fail,
         Ending::Fail,
         -11,
         "DNF/YUM/RPM",
         {"dnf -y remove ombrel-agent", "rpm --erase ombrel-agent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call log is cleared so recorders_.calls() holds only this case's commands.
        fs::remove(dir_.path() / "calls.log");
        // An earlier successful install removed the older file; it is restored so each case starts
        // with both.
        writeWholeFile(cache_ / "ombrel-agent_1.2.20_amd64.deb", "old");
        const bool apt = c.kind == PackageManagerKind::APT;
        recorders_.add(c.manager, c.first);
        // Recorders left from earlier cases stay on disk but are never run, since only the given
        // manager and its fallback are used.
        recorders_.add(apt ? "dpkg" : "rpm", c.fallback);
        PackageOperationsImpl operations(recorders_.settings());

        // Output that already holds text must be appended to, not replaced.
        std::string output = "earlier\n";
        const PackageManager manager = managerOf(c.manager, c.kind);
        const Result result = c.install ? operations.installPackage(file, manager, output)
                                        : operations.uninstallPackage(manager, output);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);

        const auto calls = recorders_.calls();
        EXPECT_EQ(recorders_.commands(), c.commands);
        std::string expectedOutput = "earlier\n";
        for (const auto& call : calls) {
            EXPECT_EQ(call.environment, apt ? kAptEnvironment : kRpmEnvironment) << call.command;
            // For "apt -y install F" the name is "apt" and the arguments " -y install F", leading
            // space kept, so the header reads ">>>>> <apt path> -y install F".
            const std::string name = call.command.substr(0, call.command.find(' '));
            const std::string arguments = call.command.substr(name.size());
            // Each call adds a header line with the full program path, then what that recorder
            // printed.
            expectedOutput += ">>>>> " + recorders_.program(name).string() + arguments + "\n" +
                              TestSupport::PackageRecorders::outputOf(name);
        }
        EXPECT_EQ(output, expectedOutput);

        if (c.install) {
            // Only a successful install cleans the cache, and it keeps the installed file.
            const std::vector<std::string> cleaned{"ombrel-agent_1.2.28_amd64.deb"};
            const std::vector<std::string> untouched{"ombrel-agent_1.2.20_amd64.deb",
                                                     "ombrel-agent_1.2.28_amd64.deb"};
            // The failed install leaves both files; the successful one leaves only the file just
            // installed.
            EXPECT_EQ(cacheEntries(), c.code == 0 ? cleaned : untouched);
        }
    }
}

TEST_F(PackageOperationsTest, ATimedOutCommandIsEndedBeforeTheFallbackStarts) {
    recorders_.add("apt", Ending::Hang);
    recorders_.add("dpkg", Ending::Succeed);
    // settings(1) gives a bound on how long the hanging apt is allowed to run.
    PackageOperationsImpl operations(recorders_.settings(1));
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const Result result = operations.installPackage(
        packageFile_.string(), managerOf("apt", PackageManagerKind::APT), output);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(result.code, 0) << output;
    // 30 s leaves room for process start-up while still catching a command left to run without
    // bound.
    EXPECT_LT(seconds.count(), 30.0) << "the hung command was waited for beyond its limit";

    const auto calls = recorders_.calls();
    ASSERT_EQ(calls.size(), 2u) << output;
    EXPECT_EQ(calls[1].command, "dpkg -i " + packageFile_.string());
    // dpkg records whether the hung apt was still alive, so ending it late fails here even if the
    // timing passed.
    EXPECT_FALSE(calls[1].sawHungProcess) << "apt was still running when dpkg started";
}

TEST_F(PackageOperationsTest, LowLevelToolsAloneAreRefusedWithoutRunningAnything) {
    for (const char* name : {"dpkg", "rpm"}) {
        recorders_.add(name, Ending::Succeed);
    }
    PackageOperationsImpl operations(recorders_.settings());
    // Besides the two low-level kinds, a zero kind and an unknown value 42 must be refused the
    // same way.
    for (const PackageManagerKind kind : {PackageManagerKind::DPKG, PackageManagerKind::RPM,
                                          PackageManagerKind{0}, PackageManagerKind{42}}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::string output;
        const PackageManager manager{kind, recorders_.program("dpkg").string()};
        const Result installed = operations.installPackage(packageFile_.string(), manager, output);
        const Result removed = operations.uninstallPackage(manager, output);
        EXPECT_EQ(installed.code, -3);
        EXPECT_EQ(installed.message, "");
        EXPECT_EQ(removed.code, -3);
        EXPECT_EQ(removed.message, "");
        // Refusal happens before any command runs, so nothing is appended to the output.
        EXPECT_EQ(output, "");
    }

    // Detection finds dpkg (listed before rpm), which the operations then refuse.
    std::string output;
    // These entry points detect the manager themselves; with only dpkg and rpm present detection
    // picks dpkg and the operations refuse it.
    EXPECT_EQ(operations.installPackageFile(packageFile_.string(), output).code, -3);
    EXPECT_EQ(operations.uninstallAgent("order", output).code, -3);
    EXPECT_TRUE(recorders_.commands().empty());
    // Nothing was installed, so the cache still holds both package files.
    EXPECT_EQ(cacheEntries().size(), 2u);
}

// Each expected line is a level letter, a space and the exact message. "W 12 5128:460 3" is
// checked as level 'W' with message "12 5128:460 3".
TEST_F(PackageOperationsTest, EachStepIsLoggedWithItsCodes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Ending>> programs;
        bool install;
        std::vector<std::string> lines;
    };
    const std::string file = packageFile_.string();
    const Case cases[] = {
        {"nothing found", {}, true, {"E 12 5128:154 no package manager found"}},
        {"dpkg alone",
         {{"dpkg", Ending::Succeed}},
         true,
         {"D 12 5128:141 " + recorders_.program("dpkg").string(),
          "I 12 5128:441 update file='" + file + "'", "E 12 5128:499 unsupported package manager"}},
        {"rpm alone",
         {{"rpm", Ending::Succeed}},
         false,
         {"I 12 5128:686 the reason", "E 12 5128:743 unsupported package manager"}},
        {"apt and dpkg fail",
         {{"apt", Ending::Fail}, {"dpkg", Ending::KillItself}},
         true,
         {"W 12 5128:460 3", "E 12 5128:467 1001"}},
        {"dnf and rpm fail",
         {{"dnf", Ending::KillItself}, {"rpm", Ending::Fail}},
         true,
         {"W 12 5128:485 1001", "E 12 5128:492 3"}},
        {"apt and dpkg removal fail",
         {{"apt", Ending::Fail}, {"dpkg", Ending::Fail}},
         false,
         {"E 12 5128:716 dpkg failed"}},
        {"yum and rpm removal fail",
         {{"yum", Ending::Fail}, {"rpm", Ending::Fail}},
         false,
         {"E 12 5128:736 rpm failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"apt", "dnf", "yum", "dpkg", "rpm"}) {
            fs::remove(recorders_.program(name));
        }
        for (const auto& [name, ending] : c.programs) {
            recorders_.add(name, ending);
        }
        PackageOperationsImpl operations(recorders_.settings());
        const auto log = TestSupport::logLinesOf([&] {
            std::string output;
            if (c.install) {
                (void)operations.installPackageFile(file, output);
            } else {
                (void)operations.uninstallAgent("the reason", output);
            }
        });
        ASSERT_TRUE(log);
        // Only the listed lines are required; other lines in the log are allowed.
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(TestSupport::hasLogLine(*log, line[0], line.substr(2))) << line << "\n"
                                                                                << *log;
        }
    }
}

// The cache gets a stray file, an empty directory, a directory with content and a dangling link,
// besides the two packages.
TEST_F(PackageOperationsTest, CleaningTheCacheKeepsOnlyTheNamedEntry) {
    writeWholeFile(cache_ / "stray.rpm", "x");
    fs::create_directories(cache_ / "empty");
    fs::create_directories(cache_ / "full");
    writeWholeFile(cache_ / "full" / "inside", "x");
    fs::create_symlink("/nonexistent", cache_ / "dangling");

    const auto log =
        TestSupport::logLinesOf([&] { Agent::cleanUpgradeCache(packageFile_.string()); });
    ASSERT_TRUE(log);
    // Removing the non-empty directory fails and is logged with this tag rather than stopping the
    // cleanup.
    EXPECT_NE(log->find("5128:377 39:"), std::string::npos) << "the full directory stays\n" << *log;
    // A second run must leave the same state: the named package and the directory that could not
    // be removed.
    Agent::cleanUpgradeCache(packageFile_.string());
    EXPECT_EQ(cacheEntries(), (std::vector<std::string>{"full", "ombrel-agent_1.2.28_amd64.deb"}));

    // A path outside the cache keeps nothing; a missing cache is left alone without a word.
    Agent::cleanUpgradeCache((dir_.path() / "elsewhere").string());
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"full"});
    fs::remove_all(cache_);
    // With no cache at all the cleanup logs nothing and creates nothing.
    const auto quiet = TestSupport::logLinesOf([] { Agent::cleanUpgradeCache("x"); });
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->find("5128:"), std::string::npos) << *quiet;
    EXPECT_FALSE(fs::exists(cache_));
}

// The host's table: the probe order, the programs in /usr/bin and the 180 s that a package
// program may run before it counts as failed (an install of a large package takes minutes).
TEST(PackageToolSettingsTest, TheHostTableProbesInOrderAndLetsEachCommandRun180Seconds) {
    const Agent::PackageToolSettings host = Agent::PackageToolSettings::host();
    const std::vector<std::pair<PackageManagerKind, std::string>> expected = {
        {PackageManagerKind::APT, "/usr/bin/apt"}, {PackageManagerKind::DNF, "/usr/bin/dnf"},
        {PackageManagerKind::YUM, "/usr/bin/yum"}, {PackageManagerKind::DPKG, "/usr/bin/dpkg"},
        {PackageManagerKind::RPM, "/usr/bin/rpm"},
    };
    std::vector<std::pair<PackageManagerKind, std::string>> rows;
    // Only kind and path are compared, row by row, so order counts.
    for (const PackageManager& row : host.probeTable) {
        rows.emplace_back(row.kind, row.path);
    }
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(host.runLimitSeconds, 180);
}

// The host's own table names /usr/bin/apt and /usr/bin/dpkg: stand-ins are bound over them in a
// private mount namespace, so the real programs stay out of reach.
TEST_F(PackageOperationsTest, TheHostTableRunsTheProgramsInUsrBin) {
    // A bind mount needs an existing file to cover, so hosts without these programs skip.
    if (!fs::exists("/usr/bin/apt") || !fs::exists("/usr/bin/dpkg")) {
        GTEST_SKIP() << "no /usr/bin/apt and /usr/bin/dpkg to bind stand-ins over";
    }
    const fs::path apt = recorders_.add("apt", Ending::Fail);
    const fs::path dpkg = recorders_.add("dpkg", Ending::Succeed);
    const fs::path resultFile = dir_.path() / "result";
    // Binds made in the child's private namespace vanish with it, while the recorders still write
    // their call log into dir_, where the parent reads it.
    const std::string failure = TestSupport::runInChildProcess([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // The "skip:" prefix is turned into GTEST_SKIP below, not a failure.
            return "skip: no private mount namespace";
        }
        if (mount(apt.c_str(), "/usr/bin/apt", nullptr, MS_BIND, nullptr) != 0 ||
            mount(dpkg.c_str(), "/usr/bin/dpkg", nullptr, MS_BIND, nullptr) != 0) {
            return "skip: cannot bind the stand-ins";
        }
        std::string output;
        // The free functions use the host table, so they run /usr/bin/apt and /usr/bin/dpkg, that
        // is, the bound recorders. apt fails, so dpkg runs for both steps.
        const Result installed = Agent::installPackageFile(packageFile_.string(), output);
        const Result removed = Agent::uninstallAgent("test", output);
        // The child returns only a string, so its codes and output reach the parent through this
        // file.
        writeWholeFile(resultFile, std::to_string(installed.code) + " " +
                                       std::to_string(removed.code) + "\n" + output);
        return "";
    });
    if (failure.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << failure;
    }
    ASSERT_EQ(failure, "");
    const std::string file = packageFile_.string();
    EXPECT_EQ(recorders_.commands(),
              (std::vector<std::string>{"apt -y install " + file, "dpkg -i " + file,
                                        "apt -y purge ombrel-agent", "dpkg --purge ombrel-agent"}));
    const std::string result = readWholeFile(resultFile);
    // The first line holds the install and removal codes; both succeed through dpkg.
    EXPECT_EQ(result.substr(0, result.find('\n')), "0 0");
    EXPECT_NE(result.find(">>>>> /usr/bin/apt -y install " + file + "\n"), std::string::npos)
        << result;
    EXPECT_NE(result.find(">>>>> /usr/bin/dpkg --purge ombrel-agent\n"), std::string::npos)
        << result;
}

}  // namespace
