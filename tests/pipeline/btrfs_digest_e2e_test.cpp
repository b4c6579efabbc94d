// The running daemon, with the modern BPF probe, against programs on a btrfs subvolume: `stat`
// shows the subvolume's own device, the exec the file system's, and the mount the file is read
// through ties the two. Root's programs there carry their digests.

#include <sys/stat.h>

#include <chrono>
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
#include "tests/support/digest_runs.h"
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
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // The files' status lies more than a second back, so that their digests stand on it.
    std::this_thread::sleep_for(1200ms);
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += point + "/ends" + n + " 0; " + point + "/runs" + n + " 0.5; ";
    }
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent.pid(), script, false), 0);
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure()) {
        return;
    }

    std::map<std::string, DigestCounts> counts;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        const std::string& path = event.target().executable().path();
        const auto expected = digests.find(path);
        if (expected != digests.end()) {
            counts[path.substr(point.size() + 1, 4)].count(
                event.target().executable().hashes().sha256(), expected->second);
        }
    }
    std::cout << "ending at once: " << counts["ends"] << "\nrunning on: " << counts["runs"]
              << "\n";
    for (const std::string kind : {"ends", "runs"}) {
        EXPECT_EQ(counts[kind].wrong, 0) << kind;
        EXPECT_LE(counts[kind].total(), kRuns) << kind;
        // Only a busy host's lag may cost a record or a digest.
        EXPECT_GE(counts[kind].right * 4, kRuns * 3) << kind;
    }
}
