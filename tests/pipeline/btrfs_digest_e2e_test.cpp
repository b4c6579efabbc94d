// The running daemon, with the modern BPF probe, against programs on a btrfs subvolume: `stat`
// shows the subvolume's own device, the exec the file system's, and the mount the file is read
// through ties the two. Root's programs there, short or still running when read, carry their
// digests.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/loop_device.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/running_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;
using TestSupport::DigestCounts;
using TestSupport::sha256Of;

class BtrfsDigestEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    BtrfsDigestEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I,9:I"})") {}
};

bool ran(const std::vector<std::string>& argv) {
    int status = -1;
    return TestSupport::runProgram(argv, &status) > 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The device of the mount at `point` as the agent's kind of table shows it (0 when not found).
uint64_t tableDeviceOf(const std::string& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::string id, parent, device, root, at;
        unsigned major = 0, minor = 0;
        if (in >> id >> parent >> device >> root >> at && at == point &&
            std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2) {
            return makedev(major, minor);
        }
    }
    return 0;
}

}  // namespace

// Root's programs on a subvolume of a btrfs image of root's alone (0600), mounted by itself with
// subvol=, run by root in the agent's view: some end at once (the agent finds them by path), some
// still run when it reads them (through the process's link). Every record carries its program's
// digest, though `stat` never shows the device the exec gives.
TEST_F(BtrfsDigestEndToEnd, ProgramsOnABtrfsSubvolumeCarryTheirDigests) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string image = base + "/btrfs.img";
    { std::ofstream make(image); }
    ASSERT_EQ(::truncate(image.c_str(), 160 << 20), 0);
    ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
    if (!ran({"mkfs.btrfs", "-q", "-f", image})) {
        GTEST_SKIP() << "mkfs.btrfs could not make the image (btrfs-progs missing?)";
    }
    TestSupport::LoopDevice loop(image);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    TestSupport::Mounts unmount;
    const std::string top = base + "/top";
    const std::string point = base + "/sub";
    fs::create_directory(top);
    fs::create_directory(point);
    if (::mount(loop.node().c_str(), top.c_str(), "btrfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "btrfs cannot be mounted here: " << std::strerror(errno);
    }
    unmount.points.push_back(top);
    ASSERT_TRUE(ran({"btrfs", "-q", "subvolume", "create", top + "/programs"}));
    ASSERT_EQ(::umount(top.c_str()), 0) << std::strerror(errno);
    unmount.points.clear();
    ASSERT_EQ(::mount(loop.node().c_str(), point.c_str(), "btrfs", 0, "subvol=programs"), 0)
        << std::strerror(errno);
    unmount.points.push_back(point);

    constexpr int kRuns = 10;
    std::map<std::string, std::string> digests;  // path: its program's digest
    for (const std::string kind : {"short", "long"}) {
        for (int run = 0; run < kRuns; ++run) {
            const std::string path = point + "/" + kind + std::to_string(run);
            TestSupport::writeSleepProgram(path, kind + "-" + std::to_string(run));
            ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
            digests[path] = sha256Of(path);
        }
    }
    // The case this test is about: the files' own device is not the file system's.
    struct stat st {};
    ASSERT_EQ(::stat((point + "/short0").c_str(), &st), 0);
    ASSERT_NE(tableDeviceOf(point), 0u);
    ASSERT_NE(static_cast<uint64_t>(st.st_dev), tableDeviceOf(point));

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // The files' status lies more than a second back, so that their digests stand on it.
    std::this_thread::sleep_for(1200ms);
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        // Long enough for the agent to read the file while it runs.
        script += point + "/short" + n + " 0; " + point + "/long" + n + " 0.5; ";
    }
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent.pid(), script, false), 0);
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure()) {
        return;
    }

    std::map<std::string, DigestCounts> counts;
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        const std::string& path = event.target().executable().path();
        const auto expected = digests.find(path);
        if (expected != digests.end()) {
            counts[path.substr(point.size() + 1, 4)].count(
                event.target().executable().hashes().sha256(), expected->second);
        }
    }
    std::cout << "ended at once: " << counts["shor"] << "\nstill running: " << counts["long"]
              << "\n";
    for (const std::string kind : {"shor", "long"}) {
        EXPECT_EQ(counts[kind].wrong, 0) << kind;
        EXPECT_LE(counts[kind].total(), kRuns) << kind;
        // Only a busy host's lag may cost a record or a digest.
        EXPECT_GE(counts[kind].right * 4, kRuns * 3) << kind;
    }
}
