// The running daemon, with the modern BPF probe capturing real program runs: what it keeps about
// processes that have ended is bounded, so that a local user who runs programs under long paths
// of their own cannot make the agent hold their paths for the hour between two purges.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "records/process_event_data.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;

constexpr int kRuns = 5'000;
constexpr size_t kPathLength = 2'500;
// Held above idle a minute after the runs at most: the bound on ended processes' entries and
// the allocator's slack, far below the runs' paths (about 25 MiB).
constexpr uint64_t kAllowedBytes = uint64_t{6} << 20;

class EndedProcessMemoryEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    EndedProcessMemoryEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I"})") {}
};

// A folder whose path is `length` bytes long, every part of it open to everyone.
fs::path makeLongFolder(const fs::path& under, size_t length) {
    fs::path folder = under;
    const auto add = [&folder](size_t partLength) {
        folder /= std::string(partLength, 'd');
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
    };
    add(1);
    while (length - folder.string().size() > 251) {
        add(200);
    }
    add(length - folder.string().size() - 1);
    return folder;
}

TEST_F(EndedProcessMemoryEndToEnd, ManyRunsUnderLongDistinctPathsLeaveTheAgentNearIdle) {
    // One program under kRuns names (hard links, one file), each path kPathLength bytes long:
    // the digest is computed once, only the paths differ. Made before the agent starts, so the
    // agent sees none of it as file events.
    constexpr size_t kNameLength = 220;
    const fs::path folder =
        makeLongFolder(fs::canonical(root_.base()), kPathLength - kNameLength - 1);
    const std::string filler(kNameLength - 5, 'x');  // after the run's number, up to 5 digits
    const fs::path program = folder / "program";
    fs::copy_file("/bin/true", program);
    fs::permissions(program, fs::perms(0755));
    for (int i = 0; i < kRuns; ++i) {
        fs::create_hard_link(program, folder / (std::to_string(i) + filler));
    }

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine, 60s, 0))
        << root_.logText();
    // Start-up's memory goes back once the agent has been quiet for a while.
    std::this_thread::sleep_for(15s);
    const uint64_t idle = TestSupport::residentBytes(agent.pid());
    ASSERT_GT(idle, 0u);

    // A local user (nobody) runs each name once.
    int status = -1;
    const pid_t runner = TestSupport::runProgramAsNobody(
        {"sh", "-c", "i=0; while [ $i -lt $3 ]; do \"$1/$i$2\" || exit 1; i=$((i+1)); done", "sh",
         folder.string(), filler, std::to_string(kRuns)},
        &status);
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the runs failed: " << status;

    // Within the minute that an ended process's entry may be kept, the agent goes back near idle.
    uint64_t held = 0;
    const bool nearIdle = TestSupport::waitUntil(
        [&] {
            const uint64_t resident = TestSupport::residentBytes(agent.pid());
            held = resident > idle ? resident - idle : 0;
            return held <= kAllowedBytes;
        },
        60s);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(60s), 0) << agent.err();
    EXPECT_TRUE(nearIdle) << "the agent held " << held / 1024 << " KiB above idle (" << idle / 1024
                          << " KiB) a minute after the runs";

    // The agent saw the runs: the bound was passed many times over.
    int seen = 0;
    const std::string prefix = folder.string() + "/";
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        if ((event.event_flags() & abschema::ProcessEventData::kCreate) != 0 &&
            event.target().executable().path().rfind(prefix, 0) == 0) {
            ++seen;
        }
    }
    EXPECT_GE(seen, kRuns / 2) << "the capture saw too few of the runs";
}

}  // namespace
