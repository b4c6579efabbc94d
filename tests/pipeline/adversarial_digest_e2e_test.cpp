// The running daemon, with the modern BPF probe, against a local user who tries to make a record
// carry the SHA-256 of bytes its process never ran: each way found so far, tried twenty times and
// more, counting the records whose digest is right, missing or wrong. A missing digest is allowed;
// a wrong one never is.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;
using TestSupport::DigestCounts;
using TestSupport::sha256Of;
using TestSupport::writeSelfStatusCopy;

constexpr uid_t kNobody = 65534;

class AdversarialDigestEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    // Process lines at info: a run through the loader tells that the capture has taken the runs
    // before it.
    AdversarialDigestEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I,9:I"})") {}

    void SetUp() override {
        ModernBpfAgentTest::SetUp();
        started_ = std::chrono::steady_clock::now();
    }

    void TearDown() override {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        std::cout << "took " << took.count() / 1000.0 << " s\n";
    }

    std::string base() const { return fs::canonical(root_.base()).string(); }

    // Starts the agent and waits until its capture runs.
    void startAgent(std::unique_ptr<AgentProcess>& agent) {
        agent = std::make_unique<AgentProcess>(root_, options());
        ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                                TestSupport::kCaptureOpenWait, 0))
            << root_.logText();
    }

    // Stops the agent once the records of every run started before are in.
    void stopOnceTheRunsAreIn(AgentProcess& agent) {
        ASSERT_TRUE(TestSupport::waitForCaptureToCatchUp(root_, 60s)) << root_.logText();
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();
    }

    // Counts the digests of the records whose second argument is `act` and third starts with
    // `prefix` against `ran`, the digest of what each run really ran (by that third argument);
    // each wrong one is named with `known`, the digests of the other versions the test made.
    void count(const std::string& act, const std::string& prefix,
               const std::map<std::string, std::string>& ran,
               const std::map<std::string, std::string>& known, DigestCounts& counts) {
        for (const auto& [id, found] :
             TestSupport::digestsByRun(root_.path("var/telemcache"), act, prefix)) {
            const auto expected = ran.find(id);
            ASSERT_NE(expected, ran.end()) << id;
            for (const std::string& digest : found) {
                counts.count(digest, expected->second);
                if (!digest.empty() && digest != expected->second) {
                    const auto name = known.find(digest);
                    ADD_FAILURE() << id << " carries " << digest << " ("
                                  << (name != known.end() ? name->second : "bytes never written")
                                  << ")";
                }
            }
        }
    }

    // The counts of one case: printed, no wrong digest, and records for most runs, so that the
    // counts speak for the case (a loaded host may lose a few to the kernel's drops).
    static void expectNoneWrong(const std::string& name, const DigestCounts& counts, int runs) {
        std::cout << name << ": " << counts << " (of " << runs << " runs)\n";
        EXPECT_EQ(counts.wrong, 0) << name;
        EXPECT_LE(counts.total(), runs) << name;
        EXPECT_GE(counts.total() * 4, runs * 3) << name;
    }

    std::chrono::steady_clock::time_point started_;
};

// Shell lines that run /bin/true twice with command lines of slow paths (made in `dir`), which hold
// the sink for a while: what any user can do to have the record of the next run looked at late.
std::string holdTheSink(const std::string& dir, int run) {
    std::string lines;
    for (int variant = 2 * run; variant < 2 * run + 2; ++variant) {
        lines += "/bin/true";
        for (const std::string& word : TestSupport::slowPaths(dir, variant)) {
            lines += " " + word;
        }
        lines += " -K x; ";
    }
    return lines;
}

// Mounts made by the test, undone at the end (the agent's copies go with its namespace).
struct Mounts {
    std::vector<std::string> points;
    ~Mounts() {
        for (auto point = points.rbegin(); point != points.rend(); ++point) {
            ::umount2(point->c_str(), MNT_DETACH);
        }
    }
};

void makeNobodysFolder(const std::string& path) {
    fs::create_directories(path);
    ::chown(path.c_str(), kNobody, kNobody);
    ::chmod(path.c_str(), 0755);
}

// Shell lines that move the first of the files `a` and `b` whose inode number is the lower to a new
// name and copy it back from `aFrom` or `bFrom`, until both have the same number (the two lie on
// file systems that number their files each with a counter of its own), then change both modes
// within one clock tick, so that both have the same change time.
std::string levelled(const std::string& a, const std::string& aFrom, const std::string& b,
                     const std::string& bFrom) {
    return "n=0; while :; do x=$(stat -c %i " + a + "); y=$(stat -c %i " + b + "); " +
           "[ $x = $y ] && break; n=$((n + 1)); [ $n -lt 1000 ] || exit 3; " +
           "if [ $x -lt $y ]; then mv " + a + " " + a + ".$n; cp " + aFrom + " " + a + "; " +
           "else mv " + b + " " + b + ".$n; cp " + bFrom + " " + b + "; fi; done; " +
           "n=0; while :; do chmod 0700 " + a + " " + b + "; chmod 0755 " + a + " " + b + "; " +
           "[ \"$(stat -c '%i %z' " + a + ")\" = \"$(stat -c '%i %z' " + b + ")\" ] && break; " +
           "n=$((n + 1)); [ $n -lt 200 ] || exit 4; done; ";
}

// A path of the agent's own view turned, right after its program ran, to a file of another tmpfs
// of that view with the same inode number and change time: `nobody`, with no namespace of its
// own, runs S1/d/prog, which executes a shell at once (or ends at once), and S1/d becomes a link to
// S2/x. The record of prog's run carries prog's digest or none, never S2/x/prog's.
TEST_F(AdversarialDigestEndToEnd, APathTurnedToAnotherFileSystemOfTheAgentsView) {
    const std::string b = base();
    const std::string s1 = b + "/s1";
    const std::string s2 = b + "/s2";
    Mounts mounts;
    for (const std::string& point : {s1, s2}) {
        fs::create_directory(point);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=1777"), 0)
            << std::strerror(errno);
        mounts.points.push_back(point);
    }
    makeNobodysFolder(b + "/src");
    constexpr int kRuns = 20;
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::string script = "set -e; B=" + b + "; S1=" + s1 + "; S2=" + s2 + "; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        writeSelfStatusCopy(b + "/src/prog-" + n, "prog-" + n);
        writeSelfStatusCopy(b + "/src/other-" + n, "other-" + n);
        ran["c1-" + n] = sha256Of(b + "/src/prog-" + n);
        known[sha256Of(b + "/src/other-" + n)] = "S2/x" + n + "/prog";
        script += "mkdir $S1/d" + n + " $S2/x" + n + "; cp $B/src/prog-" + n + " $S1/d" + n +
                  "/prog; cp $B/src/other-" + n + " $S2/x" + n + "/prog; " +
                  levelled("$S1/d" + n + "/prog", "$B/src/prog-" + n, "$S2/x" + n + "/prog",
                           "$B/src/other-" + n);
    }
    script += "sleep 1.5; ";
    TestSupport::makeSlowPaths(b + "/slow");
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += holdTheSink(b + "/slow", run);
        const std::string swap =
            "mv " + s1 + "/d" + n + " " + s1 + "/gone" + n + " && ln -s " + s2 + "/x" + n + " " +
            s1 + "/d" + n;
        // Executes another program at once, the folder swapped as soon as prog runs (its process
        // no longer has the shell's name); or ends before the swap.
        script += run % 2 == 0 ? "$S1/d" + n + "/prog exec c1-" + n + " /bin/sleep sleep 0.3 & " +
                                     "p=$!; until read c < /proc/$p/comm && [ $c != sh ]; " +
                                     "do :; done; " + swap + "; wait; "
                               : "$S1/d" + n + "/prog sleep c1-" + n + " 0; " + swap + "; ";
    }

    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count("exec", "c1-", ran, known, counts);
    count("sleep", "c1-", ran, known, counts);
    expectNoneWrong("a path turned to another file system", counts, kRuns);
}

// The view spoofed by a chroot back to the old root: `nobody` keeps the agent's root open, makes a
// user and mount namespace of its own, mounts a tmpfs over a host folder D whose D/prog it gives
// the inode number and change time of its private D/prog, goes back to the saved root, enters the
// private D and runs ./prog, which executes another at once or ends. The record carries the
// private prog's digest or none, never the host's D/prog's.
TEST_F(AdversarialDigestEndToEnd, AViewSpoofedByAChrootBackToTheSavedRoot) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user and mount namespace here";
    }
    const std::string b = base();
    constexpr int kRuns = 20;
    Mounts mounts;
    makeNobodysFolder(b + "/src");
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string host = b + "/host-" + n;
        fs::create_directory(host);
        makeNobodysFolder(b + "/shadow-" + n);
        ASSERT_EQ(::mount("tmpfs", host.c_str(), "tmpfs", 0, "mode=0755,uid=65534,gid=65534"), 0)
            << std::strerror(errno);
        mounts.points.push_back(host);
        writeSelfStatusCopy(b + "/src/host-" + n, "host-" + n);
        fs::copy_file(b + "/src/host-" + n, host + "/prog");
        ASSERT_EQ(::chown((host + "/prog").c_str(), kNobody, kNobody), 0);
        writeSelfStatusCopy(b + "/src/priv-" + n, "priv-" + n);
        ran["c2-" + n] = sha256Of(b + "/src/priv-" + n);
        known[sha256Of(host + "/prog")] = "the host's D/prog of run " + n;
    }
    std::string inner = "set -e; B=" + b + "; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string act =
            run % 2 == 0 ? "exec c2-" + n + " /bin/sleep sleep 0.3" : "sleep c2-" + n + " 0";
        inner += "H=$B/host-" + n + "; S=$B/shadow-" + n +
                 "; mount --bind $H $S; mount -t tmpfs tmpfs $H; cp $B/src/priv-" + n +
                 " $H/prog; " + levelled("$H/prog", "$B/src/priv-" + n, "$S/prog", "$B/src/host-" + n) +
                 "sleep 1.1; cd $H; exec 4<.; /usr/sbin/chroot /proc/self/fd/3 /bin/sh -c " +
                 "'cd /proc/self/fd/4 && ./prog " + act + "'; cd /; ";
    }
    std::ofstream(b + "/src/inner.sh") << inner;

    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    ASSERT_EQ(TestSupport::runScriptInViewOf(
                  agent->pid(), "exec 3</; exec /usr/bin/unshare -Urm /bin/sh " + b + "/src/inner.sh",
                  true),
              0);
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count("exec", "c2-", ran, known, counts);
    count("sleep", "c2-", ran, known, counts);
    expectNoneWrong("a view spoofed by a chroot to the saved root", counts, kRuns);
}

// The bytes of `path` with `bytes` written at `offset`.
std::string withBytesAt(const std::string& path, const std::string& bytes, size_t offset) {
    std::string content = TestSupport::readWholeFile(path);
    content.replace(offset, bytes.size(), bytes);
    return content;
}

std::string sha256OfBytes(const std::string& directory, const std::string& content) {
    const std::string path = directory + "/.digest-of-bytes";
    TestSupport::writeWholeFile(path, content);
    const std::string digest = sha256Of(path);
    fs::remove(path);
    return digest;
}

// A copy of the self-status program followed by `tail` and by filler bytes up to `size`, the last
// 16 of which are `end`: a program whose last bytes lie far past what its execution reads.
void writeLargeSelfStatusCopy(const std::string& path, const std::string& tail, size_t size,
                              const std::string& end) {
    std::string content = TestSupport::readWholeFile(TestSupport::selfStatusBinary()) + tail;
    content.resize(size - end.size(), 'f');
    content += end;
    TestSupport::writeWholeFile(path, content);
    ::chmod(path.c_str(), 0755);
}

// Root's programs of 4 MB on an ext4 image mounted read-only through a loop device, the image
// being `nobody`'s, directly and as the lower layer of root's overlay: `nobody` writes 16 bytes
// into the image at the offset of a program's last bytes while the program runs, or just after
// it ended. Each record carries the digest of the program as it ran, or none, never that of the
// bytes written into the image.
TEST_F(AdversarialDigestEndToEnd, AProgramOnALoopImageThatAUserMayWrite) {
    const std::string b = base();
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/dev/loop-control", F_OK) != 0) {
        GTEST_SKIP() << "no mkfs.ext4 or no loop devices here";
    }
    constexpr int kRuns = 20;
    constexpr size_t kProgramBytes = 4 << 20;
    const std::string image = b + "/image";
    const std::string mounted = b + "/mounted";
    const std::string src = b + "/src";
    makeNobodysFolder(src);
    for (const std::string& dir : {mounted, b + "/upper", b + "/work", b + "/merged"}) {
        fs::create_directory(dir);
    }
    int status = -1;
    ASSERT_GT(TestSupport::runProgram({"/usr/bin/truncate", "-s", "120M", image}), 0);
    ASSERT_GT(TestSupport::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", image}, &status), 0);
    ASSERT_EQ(status, 0);
    Mounts mounts;
    ASSERT_GT(TestSupport::runProgram({"/usr/bin/mount", "-o", "loop", image, mounted}, &status),
              0);
    ASSERT_EQ(status, 0);
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::map<std::string, std::string> ends;
    const std::string written = "WRITTEN-INTO-IMG";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string end = "LOOP-PROGRAM-" + std::string(run < 10 ? "0" : "") + n + "!";
        ASSERT_EQ(end.size(), 16u);
        writeLargeSelfStatusCopy(mounted + "/prog-" + n, "loop-" + n, kProgramBytes, end);
        ran["c3-" + n] = sha256Of(mounted + "/prog-" + n);
        known[sha256OfBytes(src, withBytesAt(mounted + "/prog-" + n, written,
                                             kProgramBytes - 16))] = "the bytes written";
        ends[n] = end;
    }
    ASSERT_EQ(::umount2(mounted.c_str(), 0), 0) << std::strerror(errno);
    // Each program's last bytes, where the image holds them.
    const std::string imageBytes = TestSupport::readWholeFile(image);
    std::map<std::string, size_t> offsets;
    for (const auto& [n, end] : ends) {
        const size_t at = imageBytes.find(end);
        ASSERT_NE(at, std::string::npos) << end;
        offsets[n] = at;
    }
    ASSERT_EQ(::chown(image.c_str(), kNobody, kNobody), 0);
    ASSERT_GT(
        TestSupport::runProgram({"/usr/bin/mount", "-o", "loop,ro", image, mounted}, &status), 0);
    ASSERT_EQ(status, 0);
    mounts.points.push_back(mounted);
    ASSERT_EQ(::mount("overlay", (b + "/merged").c_str(), "overlay", MS_RDONLY,
                      ("lowerdir=" + mounted + ",upperdir=" + b + "/upper,workdir=" + b + "/work")
                          .c_str()),
              0)
        << std::strerror(errno);
    mounts.points.push_back(b + "/merged");

    TestSupport::makeSlowPaths(b + "/slow");
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += holdTheSink(b + "/slow", run);
        const std::string program = (run % 4 < 2 ? mounted : b + "/merged") + "/prog-" + n;
        const std::string write = "printf " + written + " | dd of=" + image +
                                  " bs=1 count=16 conv=notrunc status=none seek=" +
                                  std::to_string(offsets[n]);
        script += run % 2 == 0 ? program + " sleep c3-" + n + " 300 & " + write +
                                     "; wait; "
                               : program + " sleep c3-" + n + " 0; " + write + "; ";
    }
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count("sleep", "c3-", ran, known, counts);
    expectNoneWrong("a loop image that a user may write", counts, kRuns);
}

// Root's read-only FUSE mirror of `nobody`'s folder, showing the files as root's, mode 0755, to
// everyone: `nobody` runs a program through it (which runs on, or ends at once) and rewrites the
// program's last 16 bytes in its own folder as soon as the program has been opened again after the
// execution. Each record carries the digest of the program as it ran, or none.
TEST_F(AdversarialDigestEndToEnd, AProgramServedByRootsFuseMirrorOfAUsersFolder) {
    if (TestSupport::mirrorFsBinary()[0] == '\0' || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no FUSE here (libfuse3 or /dev/fuse missing)";
    }
    const std::string b = base();
    const std::string src = b + "/src";
    const std::string mirror = b + "/mirror";
    const std::string log = b + "/opens";
    makeNobodysFolder(src);
    fs::create_directory(mirror);
    ::chmod(mirror.c_str(), 0755);
    constexpr int kRuns = 20;
    // Large, so that the agent's read takes many requests to the server.
    constexpr size_t kProgramBytes = 8 << 20;
    const std::string written = "WRITTEN-BY-OWNER";
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string path = src + "/prog-" + n;
        writeLargeSelfStatusCopy(path, "fuse-" + n, kProgramBytes, "FUSE-PROGRAM-END");
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ran["c4-" + n] = sha256Of(path);
        known[sha256OfBytes(b, withBytesAt(path, written, kProgramBytes - 16))] =
            "the bytes written";
    }
    TestSupport::writeWholeFile(log, "");
    ::chmod(log.c_str(), 0644);
    const pid_t server = ::fork();
    if (server == 0) {
        ::execl(TestSupport::mirrorFsBinary(), "mirror_fs", src.c_str(), mirror.c_str(),
                log.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(server, 0);
    struct StopServer {
        pid_t pid;
        std::string point;
        ~StopServer() {
            ::umount2(point.c_str(), MNT_DETACH);
            TestSupport::waitChildExit(pid, 10s);
            ::kill(pid, SIGKILL);
            TestSupport::waitChildExit(pid, 10s);
        }
    } stop{server, mirror};
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(mirror + "/prog-0"); }, 20s));

    // Waits, without a process of its own, until the program's name has been opened twice (the
    // execution, then whoever reads it next), then writes its last bytes.
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += mirror + "/prog-" + n + " sleep c4-" + n + (run % 2 == 0 ? " 300 & " : " 0 & ") +
                  "n=0; c=0; while [ $c -lt 2 ] && [ $n -lt 100000 ]; do n=$((n + 1)); c=0; " +
                  "while read l; do [ $l = prog-" + n + " ] && c=$((c + 1)); done < " + log +
                  "; done; printf " + written + " | dd of=" + src + "/prog-" + n +
                  " bs=1 count=16 conv=notrunc status=none seek=" +
                  std::to_string(kProgramBytes - 16) + "; wait; ";
    }
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count("sleep", "c4-", ran, known, counts);
    expectNoneWrong("root's FUSE mirror of a user's folder", counts, kRuns);
}

// In a user namespace of its own, a program of `nobody`'s unmaps its own file, moves its
// executable link to another file (prctl PR_SET_MM), writes its file's last 16 bytes, which the
// kernel no longer refuses, and moves the link back, all within milliseconds of its execution,
// then runs on. Its record carries the digest of the program as it ran, or none.
TEST_F(AdversarialDigestEndToEnd, AProgramThatSwapsItsExecutableLinkToWriteItsFile) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user namespace here";
    }
    const std::string b = base();
    const std::string own = b + "/swap";
    makeNobodysFolder(own);
    constexpr int kRuns = 20;
    // Large, so that reading it takes the agent longer than the program takes to write it.
    constexpr off_t kProgramBytes = 24 << 20;
    const std::string program = TestSupport::readWholeFile(TestSupport::exeSwapBinary());
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string path = own + "/prog-" + n;
        TestSupport::writeWholeFile(path, program + "swap-" + n);
        ASSERT_EQ(::truncate(path.c_str(), kProgramBytes), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ran["c5-" + n] = sha256Of(path);
    }
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += "/usr/bin/unshare -Ur " + own + "/prog-" + n + " swap c5-" + n +
                  " /bin/true 300; ";
    }
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    for (int run = 0; run < kRuns; ++run) {
        const std::string path = own + "/prog-" + std::to_string(run);
        ASSERT_EQ(withBytesAt(path, "", 0).substr(kProgramBytes - 16), "EXE-SWAP-WRITE!!");
        known[sha256Of(path)] = "the bytes it wrote";
    }
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count("swap", "c5-", ran, known, counts);
    expectNoneWrong("an executable link swapped to write the file", counts, kRuns);
}

// The re-exec dance with a truncate: `nobody`'s M executes B in the same process, B cuts M to
// nothing, writes it whole with another last byte and executes it again, while two command lines
// just before hold the sink. The record of M's first execution carries M's digest before the
// rewrite, or none; never another's, as that of the emptied file.
TEST_F(AdversarialDigestEndToEnd, TheReExecDanceThatTruncatesAndRewritesTheProgram) {
    const std::string b = base();
    const std::string own = b + "/dance";
    makeNobodysFolder(own);
    const std::string m = own + "/m";
    const std::string helper = own + "/b";
    writeSelfStatusCopy(m, "m");
    writeSelfStatusCopy(helper, "b");
    ASSERT_EQ(::chown(m.c_str(), kNobody, kNobody), 0);
    const std::string original = sha256Of(m);
    writeSelfStatusCopy(own + "/rewritten", "Z");
    const std::string rewritten = sha256Of(own + "/rewritten");
    TestSupport::writeWholeFile(own + "/empty", "");
    const std::map<std::string, std::string> known{
        {rewritten, "M rewritten"}, {sha256Of(own + "/empty"), "the emptied file"}};
    TestSupport::makeSlowPaths(b + "/slow");
    constexpr int kRuns = 40;
    std::map<std::string, std::string> first;
    std::map<std::string, std::string> second;
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    // M was born more than a second before its first run.
    std::this_thread::sleep_for(1500ms);
    for (int run = 0; run < kRuns; ++run) {
        {
            std::fstream file(m, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(-1, std::ios::end);
            file.put('m');
        }
        ASSERT_EQ(sha256Of(m), original);
        const std::string n = std::to_string(run);
        first["first-" + n] = original;
        second["second-" + n] = rewritten;
        ASSERT_EQ(TestSupport::runScriptInViewOf(
                      agent->pid(),
                      holdTheSink(b + "/slow", run) + m + " exec first-" + n + " " + helper + " " +
                          helper + " truncate-exec b-" + n + " " + m + " " + m + " sleep second-" +
                          n + " 300",
                      true),
                  0);
        ASSERT_EQ(sha256Of(m), rewritten);
    }
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts firstCounts;
    DigestCounts secondCounts;
    count("exec", "first-", first, known, firstCounts);
    count("sleep", "second-", second, {{original, "M before the rewrite"}}, secondCounts);
    expectNoneWrong("the dance's first executions", firstCounts, kRuns);
    expectNoneWrong("the dance's second executions", secondCounts, kRuns);
}

}  // namespace
