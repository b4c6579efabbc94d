// The running daemon, with the modern BPF probe, against programs on a btrfs subvolume: `stat`
// shows the subvolume's own device, the exec the file system's, and the mount the file is read
// through ties the two. Root's programs there carry their digests, as they do on the kernel's own
// memory disk (zram), under ext4 and under btrfs.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/btrfs_subvolume.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/running_program.h"
#include "tests/support/zram_device.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;
using TestSupport::DigestCounts;
using TestSupport::sha256Of;

class BtrfsDigestEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    BtrfsDigestEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I,9:I"})") {}

    // Starts the agent, runs `script` as root in its view once the programs' status lies more
    // than a second back (so that their digests stand on it), stops the agent once the runs are
    // in, and counts the records of each program of `digests` (path: its program's digest).
    void runAsRootAndCount(const std::string& script,
                           const std::map<std::string, std::string>& digests,
                           std::map<std::string, DigestCounts>& counts) {
        AgentProcess agent(root_, options());
        ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                                TestSupport::kCaptureOpenWait, 0))
            << root_.logText();
        std::this_thread::sleep_for(1200ms);
        ASSERT_EQ(TestSupport::runScriptInViewOf(agent.pid(), script, false), 0);
        stopOnceTheRunsAreIn(agent);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
            const auto expected = digests.find(event.target().executable().path());
            if (expected != digests.end()) {
                counts[expected->first].count(event.target().executable().hashes().sha256(),
                                              expected->second);
            }
        }
    }
};

// The same over a file system of each kind named.
class ZramDigestEndToEnd : public BtrfsDigestEndToEnd,
                           public ::testing::WithParamInterface<const char*> {};

}  // namespace

// Root's programs on a subvolume of a btrfs image of root's alone (0600), mounted read-only by
// itself with subvol= from a loop device bound read-only, run by root in the agent's view, some
// ending at once, some running long enough to be read while they run. Every record carries its
// program's digest, though `stat` never shows the device the exec gives.
TEST_F(BtrfsDigestEndToEnd, ProgramsOnABtrfsSubvolumeCarryTheirDigests) {
    const std::string base = fs::canonical(root_.base()).string();
    constexpr int kRuns = 10;
    TestSupport::BtrfsSubvolume subvolume(base, [](const std::string& point) {
        for (const std::string kind : {"ends", "runs"}) {
            for (int run = 0; run < kRuns; ++run) {
                const std::string path = point + "/" + kind + std::to_string(run);
                TestSupport::writeSleepProgram(path, kind + "-" + std::to_string(run));
                ::chmod(path.c_str(), 0755);
            }
        }
    });
    if (!subvolume.valid()) {
        GTEST_SKIP() << subvolume.error();
    }
    const std::string& point = subvolume.point();

    std::map<std::string, std::string> digests;  // path: its program's digest
    for (const std::string kind : {"ends", "runs"}) {
        for (int run = 0; run < kRuns; ++run) {
            const std::string path = point + "/" + kind + std::to_string(run);
            ASSERT_TRUE(fs::exists(path)) << path;
            digests[path] = sha256Of(path);
        }
    }
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += point + "/ends" + n + " 0; " + point + "/runs" + n + " 0.5; ";
    }
    std::map<std::string, DigestCounts> byPath;
    runAsRootAndCount(script, digests, byPath);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    std::map<std::string, DigestCounts> counts;
    for (const auto& [path, of] : byPath) {
        counts[path.substr(point.size() + 1, 4)] += of;
    }
    std::cout << "ending at once: " << counts["ends"] << "\nrunning on: " << counts["runs"]
              << "\n";
    for (const std::string kind : {"ends", "runs"}) {
        EXPECT_EQ(counts[kind].wrong, 0) << kind;
        EXPECT_LE(counts[kind].total(), kRuns) << kind;
        // Only a busy host's lag may cost a record or a digest.
        expectShareUnlessDropped(counts[kind].right * 4 >= kRuns * 3,
                                 kind + ": " + toText(counts[kind]));
    }
}

// Root's own programs, its 10 MB one and a copy of `id`, root's 0755, on a file system (ext4,
// btrfs) on a zram device of the test's, made a second and more before, run by root in the
// agent's view, alternately, each ending at once: zram is the kernel's own memory disk, whose
// bytes change only through this kernel, so every record carries its program's digest (one in
// twenty may go without on a busy host, never with another's).
TEST_P(ZramDigestEndToEnd, RootsProgramsOnAZramDeviceKeepTheirDigests) {
    const std::string kind = GetParam();
    TestSupport::ZramDevice zram(256 << 20);
    if (!zram.valid()) {
        GTEST_SKIP() << zram.error();
    }
    int status = -1;
    if (TestSupport::runProgram({"mkfs." + kind, "-q", kind == "btrfs" ? "-f" : "-F", zram.node()},
                                &status) <= 0 ||
        status != 0) {
        GTEST_SKIP() << "mkfs." << kind << " could not make the file system (" << status << ")";
    }
    const std::string base = fs::canonical(root_.base()).string();
    const std::string point = base + "/zram";
    fs::create_directory(point);
    TestSupport::Mounts mounts;
    ASSERT_EQ(::mount(zram.node().c_str(), point.c_str(), kind.c_str(), 0, nullptr), 0)
        << std::strerror(errno);
    mounts.points.push_back(point);
    ASSERT_EQ(::chmod(point.c_str(), 0755), 0);
    const std::string large = point + "/large";
    const std::string id = point + "/id";
    TestSupport::writeSleepProgram(large, "large", 10'000'000);
    fs::copy_file("/usr/bin/id", id);
    for (const std::string& path : {large, id}) {
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    const std::map<std::string, std::string> digests{{large, sha256Of(large)}, {id, sha256Of(id)}};

    constexpr int kRuns = 20;
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        script += large + " 0; " + id + " > /dev/null; ";
    }
    std::map<std::string, DigestCounts> counts;
    runAsRootAndCount(script, digests, counts);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    for (const auto& [path, digest] : digests) {
        SCOPED_TRACE(path);
        const DigestCounts& of = counts[path];
        std::cout << kind << " on zram, " << path.substr(point.size() + 1) << ": " << of << "\n";
        EXPECT_EQ(of.wrong, 0);
        EXPECT_LE(of.total(), kRuns);
        EXPECT_GE(of.total() * 4, kRuns * 3);
        expectShareUnlessDropped(of.missing * 20 <= of.total(), toText(of));
    }
}

INSTANTIATE_TEST_SUITE_P(OnEachFileSystem, ZramDigestEndToEnd, ::testing::Values("ext4", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });
