// The running daemon's observers from end to end, with the modern BPF probe: file changes, flows,
// packet sockets, ptrace and mounts made by this test reach the bundle files as their records.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "schemas/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bpf_support.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;

// Unique to this test process, so that parallel runs do not see each other's activity.
std::string scratchName() { return "ombrel-obs-e2e-" + std::to_string(getpid()); }

class ObserversEndToEnd : public TestSupport::PrivateAgentTest {
protected:
    ObserversEndToEnd() : PrivateAgentTest(R"({"logging.levels": "4:I"})") {}

    void SetUp() override {
        PrivateAgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string why;
        if (!TestSupport::modernBpfLoadable(why)) {
            GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
        }
        root_.writeFile("var/status/use-falco-ebpf", "");
    }

    // Starts the agent on `config` and waits until its capture is open.
    void startCapture(const std::string& config) {
        root_.writeConfig(config);
        agent_.emplace(root_, options());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            TestSupport::waitForMainLoopPass(root_, 5s);  // its warning flushes the log
            if (root_.logText().find("32fa8:419 driver open success") != std::string::npos) {
                return;
            }
        }
        FAIL() << "the capture did not open: " << root_.logText();
    }

    // Gives the capture time to read what the test did, stops the agent (the sinks hand over what
    // they hold) and decodes the bundles.
    std::vector<TestSupport::DecodedBundle> stopAndDecode() {
        std::this_thread::sleep_for(2s);
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->waitExit(60s), 0) << agent_->err();
        return TestSupport::decodeBundleDirectory(root_.path("var/telemcache"));
    }

    std::optional<AgentProcess> agent_;
};

// Every file record of the bundles, out of their batches.
std::vector<telem::FileModEvent> fileRecords(const std::vector<TestSupport::DecodedBundle>& bundles) {
    std::vector<telem::FileModEvent> files;
    for (const auto& batch : TestSupport::messagesOfKind<telem::FileModEvent>(bundles, Wire::RecordKind::kFileMod)) {
        files.insert(files.end(), batch.batch().begin(), batch.batch().end());
    }
    return files;
}

const telem::FileModEvent* findFile(const std::vector<telem::FileModEvent>& files, int type,
                                    const std::string& path) {
    for (const auto& file : files) {
        if (file.event_type() == type && file.filepath() == path) {
            return &file;
        }
    }
    return nullptr;
}

std::vector<std::string> techniques(const telem::FileModEvent& file) {
    return {file.meta().mitre_techniques().begin(), file.meta().mitre_techniques().end()};
}

TEST_F(ObserversEndToEnd, FileChangesUnderReportedPathsBecomeFileRecordsAndFailuresDoNot) {
    const fs::path dir = fs::path("/root") / scratchName();
    const fs::path tmpDir = fs::path("/tmp") / scratchName();
    startCapture(R"({"logging.levels": "4:I", "file_events": {"ingress": ["+^/tmp/)" + scratchName() +
                 R"(/"]}})");
    fs::remove_all(dir);
    fs::remove_all(tmpDir);
    fs::create_directories(dir);
    fs::create_directories(tmpDir);

    const fs::path created = dir / "created";
    const fs::path renamed = dir / "renamed";
    const int fd = ::open(created.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    ASSERT_EQ(::rename(created.c_str(), renamed.c_str()), 0);
    ASSERT_EQ(::chmod(renamed.c_str(), 0600), 0);
    ASSERT_EQ(::unlink(renamed.c_str()), 0);
    // Calls that fail change nothing and are not reported.
    const fs::path missing = dir / "missing";
    ASSERT_NE(::rename(missing.c_str(), (dir / "never").c_str()), 0);
    ASSERT_NE(::chmod(missing.c_str(), 0600), 0);
    ASSERT_NE(::unlink(missing.c_str()), 0);

    // The tagger's rules about the acting program look at its executable, not at argv[0]: rm run
    // by its name deletes under /tmp untagged, another program deleting there is tagged, and a
    // program deleting its own executable is tagged.
    const fs::path byRm = tmpDir / "by-rm";
    const fs::path byUnlink = tmpDir / "by-unlink";
    const fs::path ownCopy = dir / "own-rm";  // outside /tmp: only the own-executable rule tags it
    TestSupport::writeWholeFile(byRm, "x");
    TestSupport::writeWholeFile(byUnlink, "x");
    fs::copy_file("/usr/bin/rm", ownCopy);
    fs::permissions(ownCopy, fs::perms::owner_exec, fs::perm_options::add);
    int status = -1;
    ASSERT_GT(TestSupport::runProgram({"rm", byRm.string()}, &status), 0);
    ASSERT_EQ(status, 0);
    ASSERT_GT(TestSupport::runProgram({"unlink", byUnlink.string()}, &status), 0);
    ASSERT_EQ(status, 0);
    // Called by a bare name, as a shell finds programs in PATH: argv[0] is not the path.
    ASSERT_GT(TestSupport::runProgram({"bash", "-c", "exec -a own-rm " + ownCopy.string() + " " + ownCopy.string()},
                                      &status),
              0);
    ASSERT_EQ(status, 0);

    const auto files = fileRecords(stopAndDecode());
    fs::remove_all(dir);
    fs::remove_all(tmpDir);

    const telem::FileModEvent* open = findFile(files, telem::FileModEvent::OPEN_FOR_WRITE, created.string());
    ASSERT_NE(open, nullptr) << files.size() << " file records, none for the creating open";
    EXPECT_NE(open->create_mode_flags() & 0x4, 0) << "a creating open";
    EXPECT_EQ(open->process().pid(), static_cast<uint32_t>(getpid()));
    EXPECT_NE(open->fileuid().inode(), 0u);
    const telem::FileModEvent* rename = findFile(files, telem::FileModEvent::RENAME, created.string());
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->rename_dest_path(), renamed.string());
    const telem::FileModEvent* chmod = findFile(files, telem::FileModEvent::CHMOD, renamed.string());
    ASSERT_NE(chmod, nullptr);
    EXPECT_EQ(chmod->permissions(), 0600);
    EXPECT_NE(findFile(files, telem::FileModEvent::UNLINK, renamed.string()), nullptr);
    for (const auto& file : files) {
        EXPECT_EQ(file.filepath().find("missing"), std::string::npos)
            << "a failed call reported: " << file.ShortDebugString();
    }

    const telem::FileModEvent* rmDeletion = findFile(files, telem::FileModEvent::UNLINK, byRm.string());
    ASSERT_NE(rmDeletion, nullptr);
    EXPECT_EQ(rmDeletion->process().executable().path(), "rm") << "the record keeps argv[0]";
    EXPECT_TRUE(techniques(*rmDeletion).empty()) << "rm deleting files is its job";
    const telem::FileModEvent* otherDeletion = findFile(files, telem::FileModEvent::UNLINK, byUnlink.string());
    ASSERT_NE(otherDeletion, nullptr);
    EXPECT_EQ(techniques(*otherDeletion), std::vector<std::string>{"T1070.004"});
    const telem::FileModEvent* ownDeletion = findFile(files, telem::FileModEvent::UNLINK, ownCopy.string());
    ASSERT_NE(ownDeletion, nullptr);
    EXPECT_EQ(techniques(*ownDeletion), std::vector<std::string>{"T1070.004"}) << "its own executable";
}

}  // namespace
