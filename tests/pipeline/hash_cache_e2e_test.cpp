// The running daemon, with the modern BPF probe capturing real program runs: an executable that is
// replaced within a minute of its last run must be reported with its own digest, never with the
// digest of the file it replaced.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hashing/file_chunk_processors.h"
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

class HashCacheEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    HashCacheEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I"})") {}
};

std::string sha256Of(const std::string& path) {
    std::string hex;
    EXPECT_EQ(FSUtils::hashFile(path, FileHashType::SHA256, hex), 0);
    return hex;
}

// Copies `from` to `to` as an executable; the copy's last change then lies more than a second in
// the past, so that its digest is trusted on the file's status from its first run on.
void installProgram(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    std::this_thread::sleep_for(1200ms);
}

TEST_F(HashCacheEndToEnd, AnExecutableReplacedWithinTheMinuteIsReportedWithTheNewFilesDigest) {
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine, 60s, 0))
        << root_.logText();

    const std::string base = fs::canonical(root_.base()).string();
    const std::map<std::string, std::function<void(const std::string&)>> replacements{
        {"renamed",
         [](const std::string& path) {
             installProgram("/bin/false", path + ".new");
             fs::rename(path + ".new", path);
         }},
        {"rewritten",
         [](const std::string& path) {
             fs::remove(path);
             installProgram("/bin/false", path);
         }},
    };
    for (const auto& [name, replace] : replacements) {
        const std::string path = base + "/swap-" + name;
        installProgram("/bin/true", path);
        // Twice, so the second run is answered from the cache.
        ASSERT_GT(TestSupport::runProgram({path, name + "-old"}), 0);
        std::this_thread::sleep_for(1s);
        ASSERT_GT(TestSupport::runProgram({path, name + "-old"}), 0);
        // Time for the sink to look the run up before the file goes.
        std::this_thread::sleep_for(2s);
        replace(path);
        ASSERT_GT(TestSupport::runProgram({path, name + "-new"}), 0);
    }
    std::this_thread::sleep_for(2s);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();

    const std::string oldDigest = sha256Of("/bin/true");
    const std::string newDigest = sha256Of("/bin/false");
    ASSERT_NE(oldDigest, newDigest);
    std::map<std::string, std::vector<std::string>> digestsByRun;
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root_.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        if (event.args_size() == 2 && event.args(0).rfind(base + "/swap-", 0) == 0) {
            digestsByRun[event.args(1)].push_back(event.target().executable().hashes().sha256());
        }
    }
    for (const auto& [name, replace] : replacements) {
        SCOPED_TRACE(name);
        EXPECT_EQ(digestsByRun[name + "-old"], (std::vector<std::string>{oldDigest, oldDigest}));
        EXPECT_EQ(digestsByRun[name + "-new"], (std::vector<std::string>{newDigest}));
    }
}

}  // namespace
