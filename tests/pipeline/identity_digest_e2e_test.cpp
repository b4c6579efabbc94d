// The running daemon, with the modern BPF probe: the file a process ran is told by what it is, not
// by a device number that another file system may take over, nor by a path that another user may
// cover. Each case counts the records whose digest is right, missing or wrong; a wrong one never
// passes.

#include "tests/pipeline/adversarial_digest_e2e.h"

namespace {

using namespace AdversarialDigest;
using TestSupport::droppedEvents;
using TestSupport::setting;

// `loops` loops of `nobody`, each changing one byte of its own program of `megabytes` MB and
// running it, for as long as the object lives: what keeps the agent's digest worker busy, so that
// the digest of a run is made long after the run. The loops end when their flag goes, and in any
// case after ten minutes.
class DigestFlood {
public:
    DigestFlood(const std::string& dir, int loops, int megabytes) : flag_(dir + "/flooding") {
        makeNobodysFolder(dir);
        TestSupport::writeWholeFile(flag_, "");
        for (int loop = 0; loop < loops; ++loop) {
            const std::string program = dir + "/flood-" + std::to_string(loop);
            TestSupport::writeSleepProgram(program, "flood", off_t{megabytes} << 20);
            ::chown(program.c_str(), kNobody, kNobody);
            const std::string script =
                "end=$(($(date +%s) + 600)); i=0; while [ -e " + flag_ +
                " ] && [ $(date +%s) -lt $end ]; do printf x | dd of=" + program +
                " bs=1 seek=$((1048576 + i * 4099 % " + std::to_string((megabytes - 1) << 20) +
                ")) conv=notrunc 2>/dev/null; " + program + " 0; i=$((i + 1)); done";
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534",
                        "--clear-groups", "/bin/sh", "-c", script.c_str(), nullptr);
                ::_exit(127);
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~DigestFlood() {
        ::unlink(flag_.c_str());
        for (const pid_t pid : pids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    DigestFlood(const DigestFlood&) = delete;
    DigestFlood& operator=(const DigestFlood&) = delete;

private:
    std::string flag_;
    std::vector<pid_t> pids_;
};

// The bytes of `path` with `bytes` written at `offset`.
std::string withBytesAt(const std::string& path, const std::string& bytes, size_t offset) {
    std::string content = TestSupport::readWholeFile(path);
    content.replace(offset, bytes.size(), bytes);
    return content;
}

class IdentityDigestEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    // Process lines at info: a run through the loader tells that the capture has taken the runs
    // before it; capture lines at debug: they say how many events the kernel dropped.
    IdentityDigestEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:D,9:I"})") {}
};

// Root's read-only ext4 images A and B, B being A with its program F's last 16 bytes changed in
// the image itself, so that F has the same inode number and change time in both. A is bound
// read-only to a loop device and mounted, F run so that it ends at once; then at once A's mount
// goes, the same loop device is bound to B and mounted, F run again (B's bytes now), and back; 30
// rounds while `nobody` keeps the digest worker busy. The device's number stays, the file system
// does not: each run carries the digest of its own image's F, or none.
TEST_F(IdentityDigestEndToEnd, AFileSystemPutOnTheSameDeviceBetweenTheExecAndTheRead) {
    const std::string b = base();
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/dev/loop-control", F_OK) != 0 ||
        ::access("/usr/sbin/losetup", X_OK) != 0) {
        GTEST_SKIP() << "no mkfs.ext4, losetup or loop devices here";
    }
    const int rounds = setting("OMBREL_REBIND_ROUNDS", 30);
    const std::string content = b + "/content";
    fs::create_directory(content);
    constexpr size_t kProgramBytes = 1 << 20;
    const std::string endA = "IMAGE-A-PROGRAM!";
    const std::string endB = "IMAGE-B-PROGRAM!";
    writeLargeSelfStatusCopy(content + "/f", "rebound", kProgramBytes, endA);
    const std::string digestA = sha256Of(content + "/f");
    const std::string digestB =
        sha256OfBytes(b, withBytesAt(content + "/f", endB, kProgramBytes - endB.size()));
    const std::string imageA = b + "/a.img";
    const std::string imageB = b + "/b.img";
    int status = -1;
    ASSERT_GT(TestSupport::runProgram({"/usr/bin/truncate", "-s", "8M", imageA}), 0);
    ASSERT_GT(TestSupport::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-d",
                                       content, imageA},
                                      &status),
              0);
    ASSERT_EQ(status, 0);
    std::string bytes = TestSupport::readWholeFile(imageA);
    const size_t at = bytes.find(endA);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, endB.size(), endB);
    TestSupport::writeWholeFile(imageB, bytes);
    for (const std::string& image : {imageA, imageB}) {
        ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    }
    const std::string point = b + "/mounted";
    fs::create_directory(point);
    const std::map<std::string, std::string> ran{{"a", digestA}, {"b", digestB}};

    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    if (HasFatalFailure()) {
        return;
    }
    // The program's change time lies well before its runs.
    std::this_thread::sleep_for(1200ms);
    // Binds the loop device L to an image and mounts it, or undoes both; each tried again for a
    // while, as the agent may hold the file open for a moment.
    const std::string retry =
        "retry() { n=0; until \"$@\" 2>/dev/null; do n=$((n + 1)); [ $n -lt 1000 ] || return 1; "
        "sleep 0.01; done; }; ";
    // The loop device is free only while nothing else binds it: another program's test may take
    // it between two rounds, and then this one cannot go on (77).
    const std::string bind =
        "bind() { retry losetup -r $L $1 || exit 77; retry mount -o ro $L $P; }; ";
    const std::string unbind = "unbind() { retry umount $P && retry losetup -d $L; }; ";
    const std::string script =
        "set -e; P=" + point + "; L=$(losetup -f -r --show " + imageA + "); " + retry + bind +
        unbind + "losetup -d $L; for i in $(seq 0 " + std::to_string(rounds - 1) +
        "); do bind " + imageA + "; $P/f sleep rebound-a-$i 0; unbind; bind " + imageB +
        "; $P/f sleep rebound-b-$i 0; unbind; done";
    {
        DigestFlood flood(b + "/flood", setting("OMBREL_REBIND_FLOOD_LOOPS", 4),
                          setting("OMBREL_REBIND_FLOOD_MB", 20));
        const int ended = TestSupport::runScriptInViewOf(agent->pid(), script, false);
        if (ended == 77) {
            GTEST_SKIP() << "another process took the loop device between two rounds";
        }
        ASSERT_EQ(ended, 0);
    }
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    const std::map<std::string, std::string> known{{digestA, "image A's program"},
                                                   {digestB, "image B's program"}};
    DigestCounts all;
    for (const std::string image : {"a", "b"}) {
        DigestCounts counts;
        for (const auto& [id, found] :
             TestSupport::digestsByRun(root_.path("var/telemcache"), "sleep",
                                          "rebound-" + image + "-")) {
            for (const std::string& digest : found) {
                counts.count(digest, ran.at(image));
                EXPECT_TRUE(digest.empty() || digest == ran.at(image))
                    << id << " carries " << known.at(digest);
            }
        }
        std::cout << "runs from image " << image << ": " << counts << " (of " << rounds
                  << ")\n";
        all += counts;
    }
    const uint64_t dropped = droppedEvents(root_.logText());
    std::cout << dropped << " events dropped by the kernel\n";
    EXPECT_EQ(all.wrong, 0);
    EXPECT_LE(all.total(), 2 * rounds);
    if (dropped == 0) {
        EXPECT_EQ(all.total(), 2 * rounds);
    } else if (all.total() * 4 < 2 * rounds * 3) {
        GTEST_SKIP() << "the kernel dropped " << dropped
                     << " events: too few runs came for the counts to speak";
    }
}

// `nobody`, in a user and mount namespace of its own, runs P, its own program on the host's file
// system, which ends at once, and then covers P's folder with a bind mount of another folder of
// its own; or covers the folder first and runs P by the same path, so that the other folder's P
// runs. The file that ran is still where it was, with the identity its exec gave, and nobody
// can change it: each run carries the digest of the P that ran, found by what it is, or none.
TEST_F(IdentityDigestEndToEnd, AUserCoversItsOwnProgramsFolderInANamespaceOfItsOwn) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user and mount namespace here";
    }
    const std::string b = base();
    const std::string own = b + "/nobodys";
    const std::string programs = own + "/p";
    const std::string cover = own + "/cover";
    makeNobodysFolder(programs);
    makeNobodysFolder(cover);
    writeSelfStatusCopy(programs + "/p", "covered program");
    writeSelfStatusCopy(cover + "/p", "covering program");
    for (const std::string& path : {programs + "/p", cover + "/p"}) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    const std::map<std::string, std::string> ran{{"first", sha256Of(programs + "/p")},
                                                 {"second", sha256Of(cover + "/p")}};
    const std::map<std::string, std::string> known{{ran.at("first"), "the covered program"},
                                                   {ran.at("second"), "the covering program"}};
    const int runs = setting("OMBREL_COVER_RUNS", 20);

    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    if (HasFatalFailure()) {
        return;
    }
    std::this_thread::sleep_for(1200ms);
    const std::string n = std::to_string(runs - 1);
    const std::string script =
        "set -e; P=" + programs + "; C=" + cover + "; for i in $(seq 0 " + n + "); do " +
        "unshare -Urm sh -c \"$P/p sleep covered-first-$i 0; mount --bind $C $P; sleep 0.3\"; done; " +
        "for i in $(seq 0 " + n + "); do " +
        "unshare -Urm sh -c \"mount --bind $C $P; $P/p sleep covered-second-$i 0; sleep 0.3\"; done";
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    for (const std::string order : {"first", "second"}) {
        DigestCounts counts;
        for (const auto& [id, found] :
             TestSupport::digestsByRun(root_.path("var/telemcache"), "sleep",
                                          "covered-" + order + "-")) {
            for (const std::string& digest : found) {
                counts.count(digest, ran.at(order));
                EXPECT_TRUE(digest.empty() || digest == ran.at(order))
                    << id << " carries " << known.at(digest);
            }
        }
        std::cout << order << " runs: " << counts << " (of " << runs << ")\n";
        EXPECT_EQ(counts.wrong, 0) << order;
        EXPECT_LE(counts.total(), runs) << order;
        expectMostRunsCame(counts.total(), runs, std::string(order) + " runs");
        // The file is there to be found for every run: only a host too loaded for the agent to
        // look within its wait may leave a few without.
        expectShareUnlessDropped(counts.right * 4 >= counts.total() * 3,
                                 std::string(order) + " runs: " + toText(counts));
    }
}

}  // namespace
