// The running daemon, with the modern BPF probe, against bytes that someone other than this host's
// kernel decides: root's programs on a loop-mounted image whose backing file `nobody` may write,
// and rewrites while they run, carry no digest of the bytes written; on an image of root's alone
// they keep their digests.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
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

class HostBytesEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    HostBytesEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I,9:I"})") {}
};

// A process of `nobody`'s that holds `path` open for writing and writes 16 bytes at each offset
// it is sent, at once, so that the write comes within microseconds of the order.
class NobodysWriter {
public:
    explicit NobodysWriter(const std::string& path) {
        int orders[2], done[2];
        if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its own ends only, so that it sees the end of the orders when the test closes them.
            ::close(orders[1]);
            ::close(done[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(2);
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            for (off_t offset = 0; ::read(orders[0], &offset, sizeof offset) == sizeof offset;) {
                const char result =
                    fd >= 0 && ::pwrite(fd, "0123456789abcdef", 16, offset) == 16 ? 1 : 0;
                (void)!::write(done[1], &result, 1);
            }
            ::_exit(0);
        }
        ::close(orders[0]);
        ::close(done[1]);
        orders_ = orders[1];
        done_ = done[0];
    }
    ~NobodysWriter() {
        ::close(orders_);
        ::close(done_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // True when the 16 bytes were written.
    bool write(off_t offset) {
        char result = 0;
        return pid_ > 0 && ::write(orders_, &offset, sizeof offset) == sizeof offset &&
               ::read(done_, &result, 1) == 1 && result == 1;
    }

private:
    pid_t pid_ = -1;
    int orders_ = -1;
    int done_ = -1;
};

}  // namespace

// Root's 1 MiB programs on two ext4 images loop-mounted read-only, one image root's alone, one
// `nobody`'s. While each program of nobody's image runs, nobody writes 16 bytes into the image at
// the place of the program's last bytes, past what the execution read: the file's status never
// moves, and a read through the file system gets the bytes written. Those runs carry no digest;
// the runs of root's image carry their programs' digests.
TEST_F(HostBytesEndToEnd, ProgramsOnALoopImageThatAUserMayWriteCarryNoDigestOfWhatTheyWrote) {
    const std::string base = fs::canonical(root_.base()).string();
    constexpr int kRuns = 20;
    TestSupport::Mounts unmount;
    std::map<std::string, std::string> digests;  // program: its digest
    std::map<std::string, off_t> lastBytes;      // program: where its last bytes lie in the image
    std::vector<std::unique_ptr<TestSupport::LoopDevice>> loops;
    for (const std::string owner : {"roots", "users"}) {
        const std::string content = base + "/" + owner + "-content";
        fs::create_directory(content);
        for (int run = 0; run < kRuns; ++run) {
            const std::string name = "p" + std::to_string(run);
            char mark[17];
            std::snprintf(mark, sizeof mark, "%s-END-%08d", owner.substr(0, 3).c_str(), run);
            TestSupport::writeSleepProgram(content + "/" + name, std::string(1 << 20, 'x') + mark);
            digests[owner + "/" + name] = sha256Of(content + "/" + name);
        }
        const std::string image = base + "/" + owner + ".img";
        int status = -1;
        if (TestSupport::runProgram({"mkfs.ext4", "-q", "-F", "-d", content, image, "48M"},
                                    &status) < 0 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            GTEST_SKIP() << "mkfs.ext4 could not make an image (status " << status << ")";
        }
        ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
        if (owner == "users") {
            ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
        }
        std::ifstream in(image, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        for (int run = 0; run < kRuns; ++run) {
            char mark[17];
            std::snprintf(mark, sizeof mark, "%s-END-%08d", owner.substr(0, 3).c_str(), run);
            const size_t at = bytes.find(std::string(mark, 16));
            ASSERT_NE(at, std::string::npos) << mark;
            lastBytes[owner + "/p" + std::to_string(run)] = static_cast<off_t>(at);
        }
        // Read-only: a loop device bound read-write holds its image open for writing itself.
        loops.push_back(std::make_unique<TestSupport::LoopDevice>(
            image, false, TestSupport::LoopDevice::Access::ReadOnly));
        if (!loops.back()->valid()) {
            GTEST_SKIP() << "no loop device to bind: " << loops.back()->error();
        }
        const std::string point = base + "/" + owner;
        fs::create_directory(point);
        ASSERT_EQ(::mount(loops.back()->node().c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr),
                  0)
            << std::strerror(errno);
        unmount.points.push_back(point);
    }

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // The files' status lies more than a second back, so that their digests stand on it.
    std::this_thread::sleep_for(1200ms);
    NobodysWriter writer(base + "/users.img");
    for (int run = 0; run < kRuns; ++run) {
        for (const std::string owner : {"roots", "users"}) {
            const std::string name = owner + "/p" + std::to_string(run);
            TestSupport::RunningProgram program({base + "/" + name, "30"});
            ASSERT_GT(program.pid(), 0);
            if (owner == "users") {
                ASSERT_TRUE(writer.write(lastBytes[name]));
            }
            // Long enough for the agent to read the file while it runs.
            std::this_thread::sleep_for(300ms);
        }
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    std::map<std::string, DigestCounts> counts;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        const std::string& path = event.target().executable().path();
        if (event.args_size() == 2 && path.rfind(base + "/", 0) == 0 &&
            digests.count(path.substr(base.size() + 1)) != 0) {
            const std::string name = path.substr(base.size() + 1);
            counts[name.substr(0, 5)].count(event.target().executable().hashes().sha256(),
                                            digests[name]);
        }
    }
    std::cout << "root's image: " << counts["roots"] << "\nnobody's image: " << counts["users"]
              << "\n";
    for (const std::string owner : {"roots", "users"}) {
        EXPECT_LE(counts[owner].total(), kRuns);
        EXPECT_GE(counts[owner].total() * 4, kRuns * 3);
        EXPECT_EQ(counts[owner].wrong, 0);
    }
    // Not written behind anyone's back, so that digests can be proven: only a busy host's lag
    // may cost one, as the sink says at its stop.
    const int handedOnWithout = TestSupport::handedOnWithoutDigest(root_.logText());
    expectShareUnlessDropped((counts["roots"].right + handedOnWithout) * 4 >= kRuns * 3,
                             "root's image: " + toText(counts["roots"]) + ", " +
                                 std::to_string(handedOnWithout) +
                                 " records handed on without their digest");
    EXPECT_EQ(counts["users"].right, 0);
}
