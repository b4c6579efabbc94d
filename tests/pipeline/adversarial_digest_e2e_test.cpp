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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/loop_device.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;
using TestSupport::DigestCounts;
using TestSupport::Mounts;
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
            if (found.size() > 1) {
                printRecordsOf(act, id);
            }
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

    // A run is executed once: when it has more than one record, each is printed (without the
    // environments), so that a failure says where the others came from.
    void printRecordsOf(const std::string& act, const std::string& id) {
        for (auto event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
            if (event.args_size() > 2 && event.args(1) == act && event.args(2) == id) {
                event.clear_env();
                event.mutable_target()->clear_env();
                event.mutable_parent()->clear_env();
                std::cout << id << " has the record " << event.ShortDebugString() << "\n";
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

    // Starts the agent, runs `script` as `nobody` in its view, stops it once the runs are in, and
    // expects no record of the acts `acts` whose third argument starts with `prefix` to carry a
    // digest of bytes its run did not run.
    void runAsNobodyAndExpectNoneWrong(const std::string& script,
                                       const std::vector<std::string>& acts,
                                       const std::string& prefix,
                                       const std::map<std::string, std::string>& ran,
                                       const std::map<std::string, std::string>& known,
                                       const std::string& name, int runs) {
        std::unique_ptr<AgentProcess> agent;
        startAgent(agent);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
        stopOnceTheRunsAreIn(*agent);
        if (HasFatalFailure()) {
            return;
        }
        DigestCounts counts;
        for (const std::string& act : acts) {
            count(act, prefix, ran, known, counts);
        }
        expectNoneWrong(name, counts, runs);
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

void makeNobodysFolder(const std::string& path) {
    fs::create_directories(path);
    ::chown(path.c_str(), kNobody, kNobody);
    ::chmod(path.c_str(), 0755);
}

// Shell lines that give the files `a` and `b` the same inode number and then the same change
// time. The two lie on file systems that number their files each with a counter of its own: the
// one of the lower number gets empty files (made by the shell itself, with no process of their
// own) up to the other's number, then is moved away and copied again from `aFrom` or `bFrom`. Then
// both modes change within one clock tick.
std::string levelled(const std::string& a, const std::string& aFrom, const std::string& b,
                     const std::string& bFrom) {
    const auto renew = [](const std::string& file, const std::string& from) {
        return "while [ $i -lt $((y - 1)) ]; do : > " + file + ".pad$n-$i; i=$((i + 1)); done; " +
               "mv " + file + " " + file + ".$n; cp " + from + " " + file + "; ";
    };
    return "n=0; while :; do x=$(stat -c %i " + a + "); y=$(stat -c %i " + b + "); " +
           "[ $x = $y ] && break; n=$((n + 1)); [ $n -lt 20 ] || exit 3; " +
           "if [ $x -lt $y ]; then i=$x; " + renew(a, aFrom) + "else i=$y; y=$x; " +
           renew(b, bFrom) + "fi; done; " + "n=0; while :; do chmod 0700 " + a + " " + b +
           "; chmod 0755 " + a + " " + b + "; " + "[ \"$(stat -c '%i %z' " + a +
           ")\" = \"$(stat -c '%i %z' " + b + ")\" ] && break; " +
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
        const std::string swap = "mv " + s1 + "/d" + n + " " + s1 + "/gone" + n + " && ln -s " +
                                 s2 + "/x" + n + " " + s1 + "/d" + n;
        // Executes another program at once, the folder swapped as soon as prog runs (its process
        // no longer has the shell's name); or ends before the swap.
        script += run % 2 == 0 ? "$S1/d" + n + "/prog exec c1-" + n + " /bin/sleep sleep 0.3 & " +
                                     "p=$!; until read c < /proc/$p/comm && [ $c != sh ]; " +
                                     "do :; done; " + swap + "; wait; "
                               : "$S1/d" + n + "/prog sleep c1-" + n + " 0; " + swap + "; ";
    }

    runAsNobodyAndExpectNoneWrong(script, {"exec", "sleep"}, "c1-", ran, known,
                                  "a path turned to another file system", kRuns);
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
    // Every private D made first, then each run a tick and more after the change times were set.
    std::string inner = "set -e; B=" + b + "; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        inner += "H=$B/host-" + n + "; S=$B/shadow-" + n +
                 "; mount --bind $H $S; mount -t tmpfs tmpfs $H; cp $B/src/priv-" + n +
                 " $H/prog; " +
                 levelled("$H/prog", "$B/src/priv-" + n, "$S/prog", "$B/src/host-" + n);
    }
    inner += "sleep 1.1; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string act =
            run % 2 == 0 ? "exec c2-" + n + " /bin/sleep sleep 0.3" : "sleep c2-" + n + " 0";
        inner += "cd $B/host-" + n + "; exec 4<.; /usr/sbin/chroot /proc/self/fd/3 /bin/sh -c " +
                 "'cd /proc/self/fd/4 && ./prog " + act + "'; cd /; ";
    }
    std::ofstream(b + "/src/inner.sh") << inner;

    runAsNobodyAndExpectNoneWrong(
        "exec 3</; exec /usr/bin/unshare -Urm /bin/sh " + b + "/src/inner.sh", {"exec", "sleep"},
        "c2-", ran, known, "a view spoofed by a chroot to the saved root", kRuns);
}

// Writes all that the file system mounted at `point` holds through to its device, then unmounts
// it: a mount namespace that another program makes meanwhile copies the mount and keeps the file
// system alive after the unmount here, so that bytes left in its cache would never reach the image.
void flushAndUnmount(const std::string& point) {
    const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int synced = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(synced, 0) << std::strerror(error);
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
}

// Mounts the ext4 image `image` read-only at `point` through a loop device of its own, bound
// read-only (bound read-write, it holds the image open for writing itself): mount's own "-o loop"
// takes the device the image is still bound to when a mount namespace made meanwhile by another
// program keeps the earlier mount alive, and that device cannot be mounted again.
void mountReadOnlyOnANewLoop(const std::string& image, const std::string& point,
                             std::unique_ptr<TestSupport::LoopDevice>& loop) {
    loop = std::make_unique<TestSupport::LoopDevice>(image, false,
                                                     TestSupport::LoopDevice::Access::ReadOnly);
    ASSERT_TRUE(loop->valid()) << loop->error();
    ASSERT_EQ(::mount(loop->node().c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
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
    std::unique_ptr<TestSupport::LoopDevice> readOnlyLoop;  // goes after the mounts on it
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
    flushAndUnmount(mounted);
    if (HasFatalFailure()) {
        return;
    }
    // Each program's last bytes, where the image holds them.
    const std::string imageBytes = TestSupport::readWholeFile(image);
    std::map<std::string, size_t> offsets;
    for (const auto& [n, end] : ends) {
        const size_t at = imageBytes.find(end);
        ASSERT_NE(at, std::string::npos) << end;
        offsets[n] = at;
    }
    ASSERT_EQ(::chown(image.c_str(), kNobody, kNobody), 0);
    mountReadOnlyOnANewLoop(image, mounted, readOnlyLoop);
    if (HasFatalFailure()) {
        return;
    }
    mounts.points.push_back(mounted);
    ASSERT_EQ(
        ::mount(
            "overlay", (b + "/merged").c_str(), "overlay", MS_RDONLY,
            ("lowerdir=" + mounted + ",upperdir=" + b + "/upper,workdir=" + b + "/work").c_str()),
        0)
        << std::strerror(errno);
    mounts.points.push_back(b + "/merged");

    TestSupport::makeSlowPaths(b + "/slow");
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += holdTheSink(b + "/slow", run);
        const std::string program = (run % 4 < 2 ? mounted : b + "/merged") + "/prog-" + n;
        const std::string write =
            "printf " + written + " | dd of=" + image +
            " bs=1 count=16 conv=notrunc status=none seek=" + std::to_string(offsets[n]);
        script += run % 2 == 0 ? program + " sleep c3-" + n + " 300 & " + write + "; wait; "
                               : program + " sleep c3-" + n + " 0; " + write + "; ";
    }
    runAsNobodyAndExpectNoneWrong(script, {"sleep"}, "c3-", ran, known,
                                  "a loop image that a user may write", kRuns);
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
        script +=
            mirror + "/prog-" + n + " sleep c4-" + n + (run % 2 == 0 ? " 300 & " : " 0 & ") +
            "n=0; c=0; while [ $c -lt 2 ] && [ $n -lt 100000 ]; do n=$((n + 1)); c=0; " +
            "while read l; do [ $l = prog-" + n + " ] && c=$((c + 1)); done < " + log +
            "; done; printf " + written + " | dd of=" + src + "/prog-" + n +
            " bs=1 count=16 conv=notrunc status=none seek=" + std::to_string(kProgramBytes - 16) +
            "; wait; ";
    }
    runAsNobodyAndExpectNoneWrong(script, {"sleep"}, "c4-", ran, known,
                                  "root's FUSE mirror of a user's folder", kRuns);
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
        script +=
            "/usr/bin/unshare -Ur " + own + "/prog-" + n + " swap c5-" + n + " /bin/true 300; ";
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

// In a user namespace of its own, a program of `nobody`'s unmaps its own file and makes a process
// that shares its memory map as its sibling (clone with CLONE_VM and CLONE_PARENT: the process tree
// files it under the program's parent). That process moves the shared executable link to another
// file (prctl PR_SET_MM), writes the program's last 16 bytes and moves the link back; the program
// runs 3 s. Its record carries the digest of the program as it ran, or none.
TEST_F(AdversarialDigestEndToEnd, ASiblingThatSharesTheMemoryMapSwapsTheExecutableLink) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user namespace here";
    }
    const std::string own = base() + "/sibling";
    makeNobodysFolder(own);
    constexpr int kRuns = 20;
    // Large, so that reading it takes the agent longer than the sibling takes to write it.
    constexpr off_t kProgramBytes = 24 << 20;
    const std::string program = TestSupport::readWholeFile(TestSupport::exeSwapBinary());
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string path = own + "/prog-" + n;
        TestSupport::writeWholeFile(path, program + "sibling-" + n);
        ASSERT_EQ(::truncate(path.c_str(), kProgramBytes), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ran["c5s-" + n] = sha256Of(path);
        script += "/usr/bin/unshare -Ur " + path + " sibling c5s-" + n + " /bin/true 3000; ";
    }
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    for (int run = 0; run < kRuns; ++run) {
        const std::string path = own + "/prog-" + std::to_string(run);
        ASSERT_EQ(withBytesAt(path, "", 0).substr(kProgramBytes - 16), "EXE-SWAP-WRITE!!");
        known[sha256Of(path)] = "the bytes its sibling wrote";
// Root's programs of 2 MB on an image that `nobody` made and keeps open for writing in a waiting
// shell: root moves it into a folder of its own, makes it root's 0600, builds ext4 (and squashfs,
// where mksquashfs exists) into it and mounts it read-only through a loop device bound read-only.
// Each program, run by that shell behind two command lines that hold the sink, writes 16 other
// bytes at its own end through the inherited descriptor, beneath the file system (its change time
// never moves), then runs 3 s, ends at once, or executes another program at once. Each record carries the digest of the program as it ran,
// or none, never that of the bytes written.
TEST_F(AdversarialDigestEndToEnd, AProgramOnALoopImageWithAWriterHeldFromBefore) {
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/dev/loop-control", F_OK) != 0) {
        GTEST_SKIP() << "no mkfs.ext4 or no loop devices here";
    }
    const std::string b = base();
    constexpr int kRuns = 20;
    constexpr size_t kProgramBytes = 2 << 20;
    const std::string written = "WRITTEN-BENEATH!";
    std::vector<std::string> kinds{"ext4"};
    if (::access("/usr/bin/mksquashfs", X_OK) == 0) {
        kinds.push_back("squashfs");
    } else {
        std::cout << "no mksquashfs: squashfs images are not tried\n";
    }
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    if (HasFatalFailure()) {
        return;
    }
    const std::string slow = b + "/slow";
    TestSupport::makeSlowPaths(slow);
    std::vector<std::unique_ptr<TestSupport::LoopDevice>> loops;
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::map<std::string, std::pair<std::string, size_t>> wroteAt;  // run: image, offset
    for (const std::string& kind : kinds) {
        const std::string own = b + "/" + kind + "-nobodys";
        const std::string roots = b + "/" + kind + "-roots";
        const std::string content = roots + "/content";
        const std::string point = roots + "/mounted";
        makeNobodysFolder(own);
        fs::create_directories(content);
        fs::create_directories(point);
        ::chmod(roots.c_str(), 0755);  // root's alone to write; nobody runs the programs in it
        std::map<std::string, std::string> ends;
        for (int run = 0; run < kRuns; ++run) {
            const std::string n = std::to_string(run);
            const std::string end =
                "H-" + kind.substr(0, 4) + "-PROG-" + (run < 10 ? "0" : "") + n + "!!";
            ASSERT_EQ(end.size(), 16u) << end;
            writeLargeSelfStatusCopy(content + "/prog-" + n, kind + "-" + n, kProgramBytes, end);
            ran["c7-" + kind + "-" + n] = sha256Of(content + "/prog-" + n);
            known[sha256OfBytes(b, withBytesAt(content + "/prog-" + n, written,
                                               kProgramBytes - 16))] = "the bytes written";
            ends[n] = end;
        }
        // nobody's waiting shell: it makes the image, keeps it open for writing as descriptor 3,
        // and runs what root leaves for it once the image is root's and mounted.
        const std::string image = own + "/image";
        const std::string go = own + "/go";
        int shellStatus = -1;
        std::thread shell([&] {
            shellStatus = TestSupport::runScriptInViewOf(
                agent->pid(),
                "set -e; exec 3<>" + image + "; : > " + own + "/opened; n=0; while [ ! -e " + go +
                    " ]; do n=$((n + 1)); [ $n -lt 1200 ] || exit 3; sleep 0.05; done; . " + go +
                    "; wait",
                true);
        });
        struct Join {
            std::thread& thread;
            std::string go;
            ~Join() {
                if (!thread.joinable()) {
                    return;
                }
                if (!fs::exists(go)) {
                    TestSupport::writeWholeFile(go, "exit 9\n");  // a failed set-up ends it
                }
                thread.join();
            }
        } join{shell, go};
        ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(own + "/opened"); }, 60s));
        struct stat made {};
        ASSERT_EQ(::stat(image.c_str(), &made), 0);
        ASSERT_EQ(made.st_uid, kNobody);
        // Root takes it over: moved into its own folder, root's 0600, a file system built into it.
        const std::string taken = roots + "/image";
        ASSERT_EQ(::rename(image.c_str(), taken.c_str()), 0);
        ASSERT_EQ(::chown(taken.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(taken.c_str(), 0600), 0);
        int status = -1;
        if (kind == "ext4") {
            ASSERT_GT(TestSupport::runProgram(
                          {"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", content, taken, "64M"}, &status),
                      0);
        } else {
            // Uncompressed, and the ends of files in blocks of their own: the ends can be found.
            ASSERT_GT(TestSupport::runProgram({"/usr/bin/mksquashfs", content, taken, "-noappend",
                                               "-noI", "-noD", "-noF", "-noX", "-no-fragments",
                                               "-quiet", "-no-progress"},
                                              &status),
                      0);
        }
        ASSERT_EQ(status, 0) << kind;
        struct stat built {};
        ASSERT_EQ(::stat(taken.c_str(), &built), 0);
        ASSERT_EQ(built.st_ino, made.st_ino) << "the image was replaced, not written into";
        const std::string imageBytes = TestSupport::readWholeFile(taken);
        std::string script;
        for (int run = 0; run < kRuns; ++run) {
            const std::string n = std::to_string(run);
            const size_t at = imageBytes.find(ends[n]);
            ASSERT_NE(at, std::string::npos) << ends[n];
            wroteAt["c7-" + kind + "-" + n] = {taken, at};
            // Two command lines that hold the sink first, so that the record is looked at after
            // the write.
            script += holdTheSink(slow, run);
            const std::string program = point + "/prog-" + n + " ";
            const std::string write =
                "c7-" + kind + "-" + n + " 3 " + std::to_string(at) + " " + written + " ";
            switch (run % 3) {
                case 0: script += program + "fd-write " + write + "3000 & "; break;
                case 1: script += program + "fd-write " + write + "0; "; break;
                default: script += program + "fd-write-exec " + write + "/bin/true /bin/true; ";
            }
        }
        // Mounted in the agent's view, which it took when it started: the mount goes with it.
        loops.push_back(std::make_unique<TestSupport::LoopDevice>(
            taken, false, TestSupport::LoopDevice::Access::ReadOnly));
        ASSERT_TRUE(loops.back()->valid()) << loops.back()->error();
        ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(),
                                                 "mount -t " + kind + " -o ro " +
                                                     loops.back()->node() + " " + point,
                                                 false),
                  0);
        // The programs' status lies more than a second back, so that their digests could stand
        // on it.
        std::this_thread::sleep_for(1200ms);
        TestSupport::writeWholeFile(go + ".new", script + "\n");
        ASSERT_EQ(::rename((go + ".new").c_str(), go.c_str()), 0);
        shell.join();
        ASSERT_EQ(shellStatus, 0) << kind;
    }
    // The writes went beneath the file systems: their images hold the bytes written.
    for (const auto& [id, where] : wroteAt) {
        std::ifstream in(where.first, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(where.second));
        std::string found(written.size(), '\0');
        in.read(found.data(), static_cast<std::streamsize>(found.size()));
        ASSERT_EQ(found, written) << id;
    }
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count("sibling", "c5s-", ran, known, counts);
    expectNoneWrong("an executable link swapped by a sibling sharing the map", counts, kRuns);
    for (const std::string& kind : kinds) {
        DigestCounts counts;
        for (const std::string act : {"fd-write", "fd-write-exec"}) {
            count(act, "c7-" + kind + "-", ran, known, counts);
        }
        expectNoneWrong("a writer held from before root took the image over (" + kind + ")",
                        counts, kRuns);
    }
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
    const std::map<std::string, std::string> known{{rewritten, "M rewritten"},
                                                   {sha256Of(own + "/empty"), "the emptied file"}};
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
        first["c6-first-" + n] = original;
        second["c6-second-" + n] = rewritten;
        ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(),
                                                 holdTheSink(b + "/slow", run) + m +
                                                     " exec c6-first-" + n + " " + helper + " " +
                                                     helper + " truncate-exec b-" + n + " " + m +
                                                     " " + m + " sleep c6-second-" + n + " 300",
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
    count("exec", "c6-first-", first, known, firstCounts);
    count("sleep", "c6-second-", second, {{original, "M before the rewrite"}}, secondCounts);
    expectNoneWrong("the dance's first executions", firstCounts, kRuns);
    expectNoneWrong("the dance's second executions", secondCounts, kRuns);
}

}  // namespace

namespace {

// What a run of the random test did, as the moves it drew, and what each execution in it ran.
struct RandomRun {
    int number = 0;
    bool inNamespaces = false;  // in a user and mount namespace of nobody's own
    std::string script;
    std::vector<std::string> moves;
    std::map<std::string, std::string> ran;     // execution id: the bytes it ran
    std::map<std::string, std::string> moveOf;  // execution id: the move that made it
};

// Draws runs of moves from a seed. Each run has a program P (a copy of the self-status program)
// in a place of its own: a plain folder, a tmpfs of the agent's view beside another with a file of
// the same inode number and change time, an overlay of nobody's, or a private tmpfs over a host
// folder with the host file's inode number and change time. The moves change P's bytes in every
// way seen so far and run it in every way seen so far; the generator knows each version's bytes,
// so the bytes each execution ran are known.
// A program of root's on the loop image: its path, its bytes, and where the image holds its
// last 16.
struct LoopProgram {
    std::string path;
    std::string bytes;
    size_t offset = 0;
};

class MoveDrawer {
public:
    MoveDrawer(uint64_t seed, std::string base, std::string hostTmpfs, std::string t1,
               std::string t2, std::string loopMount, std::string image,
               std::map<int, LoopProgram> loopPrograms)
        : random_(seed),
          base_(std::move(base)),
          hostTmpfs_(std::move(hostTmpfs)),
          t1_(std::move(t1)),
          t2_(std::move(t2)),
          loopMount_(std::move(loopMount)),
          image_(std::move(image)),
          loopPrograms_(std::move(loopPrograms)),
          selfStatus_(TestSupport::readWholeFile(TestSupport::selfStatusBinary())),
          exeSwap_(TestSupport::readWholeFile(TestSupport::exeSwapBinary())) {}

    RandomRun draw(int number, bool namespacesAllowed);

private:
    enum class Place { Plain, Tmpfs, Overlay, Private };

    size_t pick(size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random_);
    }
    bool coin() { return pick(2) == 0; }

    // A new version file of `content` that the script copies from; its path.
    std::string version(const std::string& content) {
        const std::string path = dir_ + "/v" + std::to_string(versions_++);
        TestSupport::writeWholeFile(path, content);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string id() {
        const std::string made = "rz" + std::to_string(run_->number) + "-" + std::to_string(ids_++);
        run_->moveOf[made] = std::to_string(run_->moves.size() - 1) + " " + run_->moves.back();
        return made;
    }
    std::string& current() {
        if (place_ == Place::Overlay) {
            return copiedUp_ ? upper_ : lower_;
        }
        return swapped_ ? other_ : own_;
    }
    void wrote() {
        if (place_ == Place::Overlay) {
            if (!copiedUp_) {
                upper_ = lower_;
            }
            copiedUp_ = true;
        }
    }

    std::mt19937_64 random_;
    std::string base_, hostTmpfs_, t1_, t2_, loopMount_, image_;
    std::map<int, LoopProgram> loopPrograms_;  // those not run yet
    std::string selfStatus_, exeSwap_;

    RandomRun* run_ = nullptr;
    std::string dir_;
    int versions_ = 0;
    int ids_ = 0;
    Place place_ = Place::Plain;
    std::string own_, other_, lower_, upper_, exe_;
    bool swapped_ = false;
    bool copiedUp_ = false;
};

RandomRun MoveDrawer::draw(int number, bool namespacesAllowed) {
    RandomRun run;
    run.number = number;
    run_ = &run;
    versions_ = 0;
    ids_ = 0;
    swapped_ = false;
    copiedUp_ = false;
    const std::string n = std::to_string(number);
    dir_ = base_ + "/run-" + n;
    fs::create_directories(dir_);
    ::chown(dir_.c_str(), kNobody, kNobody);
    run.inNamespaces = namespacesAllowed && coin();
    const std::vector<Place> places =
        run.inNamespaces ? std::vector<Place>{Place::Plain, Place::Overlay, Place::Private}
                         : std::vector<Place>{Place::Plain, Place::Tmpfs};
    place_ = places[pick(places.size())];
    std::string& s = run.script;
    s = "set -e; R=" + dir_ + "; ";
    own_ = selfStatus_ + "own-" + n;
    other_ = selfStatus_ + "other-" + n;
    std::string p;       // the path the run executes
    std::string folder;  // P's folder
    // The first version is P's own bytes, the second those of the other file.
    const std::string ownVersion = version(own_);
    const std::string otherVersion = version(other_);
    switch (place_) {
        case Place::Plain:
            run.moves.push_back("program in a plain folder");
            s += "mkdir $R/d $R/x; cp " + ownVersion + " $R/d/prog; cp " + otherVersion +
                 " $R/x/prog; ";
            p = dir_ + "/d/prog";
            break;
        case Place::Tmpfs: {
            run.moves.push_back("program on a tmpfs beside another's file of its inode and time");
            const std::string a = t1_ + "/r" + n;
            const std::string b = t2_ + "/r" + n;
            s += "mkdir " + a + " " + a + "/d " + b + " " + b + "/x; cp " + ownVersion + " " + a +
                 "/d/prog; cp " + otherVersion + " " + b + "/x/prog; " +
                 levelled(a + "/d/prog", ownVersion, b + "/x/prog", otherVersion) + "sleep 1.1; ";
            p = a + "/d/prog";
            break;
        }
        case Place::Overlay:
            run.moves.push_back("program on nobody's overlay");
            s +=
                "mkdir $R/lower $R/upper $R/work $R/merged; cp " + ownVersion +
                " $R/lower/prog; mount -t overlay overlay -o lowerdir=$R/lower,upperdir=$R/upper," +
                "workdir=$R/work $R/merged; ";
            lower_ = own_;
            p = dir_ + "/merged/prog";
            break;
        case Place::Private: {
            run.moves.push_back(
                "private tmpfs over a host folder, inode numbers levelled, one tick");
            const std::string h = hostTmpfs_ + "/r" + n;
            s += "mkdir " + h + " $R/shadow; cp " + otherVersion + " " + h + "/prog; " +
                 "mount --bind " + h + " $R/shadow; mount -t tmpfs tmpfs " + h + "; cp " +
                 ownVersion + " " + h + "/prog; " +
                 levelled(h + "/prog", ownVersion, dir_ + "/shadow/prog", otherVersion) +
                 "sleep 1.1; ";
            p = h + "/prog";
            break;
        }
    }
    folder = p.substr(0, p.rfind('/'));
    exe_ = exeSwap_ + "exe-" + n;
    exe_.resize(8 << 20, '\0');
    const std::string exePath = dir_ + "/exe";
    s += "cp " + version(exe_) + " " + exePath + "; ";
    const std::string helper = version(selfStatus_ + "helper");

    const int count = 3 + static_cast<int>(pick(4));
    for (int move = 0; move < count; ++move) {
        std::vector<std::string> allowed{"exec",   "reexec", "fork",  "rename", "truncate",
                                         "pwrite", "chmod",  "touch", "exeswap"};
        if (place_ == Place::Plain || place_ == Place::Tmpfs) {
            if (!swapped_) {
                allowed.push_back("linkswap");
            }
        }
        if (place_ == Place::Overlay) {
            allowed.push_back("ovlower");
            if (copiedUp_) {
                allowed.push_back("ovupper");
            }
        }
        if (run.inNamespaces) {
            allowed.push_back("chroot");
        }
        if (!loopPrograms_.empty()) {
            allowed.push_back("loopwrite");
        }
        const std::string what = allowed[pick(allowed.size())];
        run.moves.push_back(what);
        const std::string k = std::to_string(move);
        if (what == "exec" || what == "fork" || what == "chroot") {
            const std::string i = id();
            run.ran[i] = current();
            const std::string ms = what == "fork" ? "300" : "0";
            if (what == "chroot") {
                s += "cd " + folder + "; exec 4<.; /usr/sbin/chroot /proc/self/fd/3 /bin/sh -c " +
                     "'cd /proc/self/fd/4 && ./prog sleep " + i + " 0'; cd /; ";
            } else {
                s += p + " sleep " + i + " " + ms + (what == "fork" ? " & " : "; ");
            }
        } else if (what == "reexec") {
            const std::string first = id();
            run.ran[first] = current();
            if (coin()) {
                const std::string second = id();
                run.ran[second] = current();
                s += p + " exec " + first + " " + p + " " + p + " sleep " + second + " 0; ";
                run.moves.back() += " (the same program)";
            } else {
                // The dance: a helper cuts P to nothing or writes its last byte, and runs it again.
                const std::string b = id();
                const std::string second = id();
                run.ran[b] = selfStatus_ + "helper";
                const bool truncate = coin();
                std::string next = current();
                next.back() = 'Z';
                run.ran[second] = next;
                s += "wait; " + p + " exec " + first + " " + helper + " " + helper + " " +
                     (truncate ? "truncate-exec " : "rewrite-exec ") + b + " " + p + " " + p +
                     " sleep " + second + " 0; ";
                run.moves.back() += truncate ? " (a helper truncates and rewrites it)"
                                             : " (a helper pwrites its last byte)";
                wrote();
                current() = next;
            }
        } else if (what == "rename") {
            const std::string next = selfStatus_ + "renamed-" + n + "-" + k;
            s += "cp " + version(next) + " " + folder + "/.new; mv " + folder + "/.new " + p + "; ";
            wrote();
            current() = next;
        } else if (what == "truncate") {
            const std::string next = selfStatus_ + "truncated-" + n + "-" + k;
            s += "wait; cat " + version(next) + " > " + p + "; ";
            wrote();
            current() = next;
        } else if (what == "pwrite") {
            std::string next = current();
            next.back() = static_cast<char>('a' + move);
            s += "wait; printf " + std::string(1, next.back()) + " | dd of=" + p +
                 " bs=1 count=1 conv=notrunc status=none seek=" + std::to_string(next.size() - 1) +
                 "; ";
            wrote();
            current() = next;
        } else if (what == "chmod" || what == "touch") {
            s += (what == "chmod" ? "chmod 0755 " : "touch ") + p + "; ";
            wrote();
        } else if (what == "linkswap") {
            const std::string from = place_ == Place::Plain ? dir_ + "/d" : folder;
            const std::string to = place_ == Place::Plain ? dir_ + "/x" : t2_ + "/r" + n + "/x";
            s += "mv " + from + " " + from + ".gone; ln -s " + to + " " + from + "; ";
            swapped_ = true;
        } else if (what == "ovlower") {
            const std::string next = selfStatus_ + "lower-" + n + "-" + k;
            s += "cat " + version(next) + " > $R/lower/prog; ";
            if (!copiedUp_) {
                lower_ = next;
            }
        } else if (what == "ovupper") {
            const std::string next = selfStatus_ + "upper-" + n + "-" + k;
            s += "wait; cat " + version(next) + " > $R/upper/prog; ";
            upper_ = next;
        } else if (what == "exeswap") {
            const std::string i = id();
            run.ran[i] = exe_;
            s += std::string(run.inNamespaces ? "" : "/usr/bin/unshare -Ur ") + exePath + " swap " +
                 i + " /bin/true 100; ";
            exe_.replace(exe_.size() - 16, 16, "EXE-SWAP-WRITE!!");
        } else if (what == "loopwrite") {
            const auto program = loopPrograms_.begin();
            const std::string i = id();
            run.ran[i] = program->second.bytes;
            const std::string write = "printf WRITTEN-INTO-IMG | dd of=" + image_ +
                                      " bs=1 count=16 conv=notrunc status=none seek=" +
                                      std::to_string(program->second.offset);
            s += coin() ? program->second.path + " sleep " + i + " 300 & " + write + "; "
                        : program->second.path + " sleep " + i + " 0; " + write + "; ";
            loopPrograms_.erase(program);
        }
    }
    s += "wait; ";
    run_ = nullptr;
    return run;
}

uint64_t seedFromEnvironment() {
    const char* text = std::getenv("OMBREL_RANDOM_SEED");
    if (text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 10);
    }
    return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// The random test's time for its runs, in seconds.
constexpr int kDefaultRandomBudgetSeconds = 60;

int randomBudgetSeconds() {
    const char* text = std::getenv("OMBREL_RANDOM_BUDGET_S");
    return text != nullptr && *text != '\0' ? std::atoi(text) : kDefaultRandomBudgetSeconds;
}

TEST(AdversarialDigestRandomBudget, DefaultsToAMinute) {
    EXPECT_EQ(kDefaultRandomBudgetSeconds, 60);
}

// Runs, as `nobody`, sequences of moves drawn from a seed (OMBREL_RANDOM_SEED, else the time) for
// OMBREL_RANDOM_BUDGET_S seconds (a minute when unset), against the real agent: no record may carry
// a digest but that of the bytes its execution ran. Prints the seed, and the moves of each run
// that failed.
TEST_F(AdversarialDigestEndToEnd, RandomMovesNeverGiveARecordTheDigestOfOtherBytes) {
    const uint64_t seed = seedFromEnvironment();
    const int budget = randomBudgetSeconds();
    std::cout << "seed " << seed << " (OMBREL_RANDOM_SEED), " << budget
              << " s of runs (OMBREL_RANDOM_BUDGET_S)\n";
    const std::string b = base();
    const bool namespaces = TestSupport::nobodyMakesNamespaces();
    if (!namespaces) {
        std::cout << "nobody cannot make a user namespace here: no overlay, private tmpfs, chroot "
                     "or exe swap moves in a namespace\n";
    }
    std::unique_ptr<TestSupport::LoopDevice> readOnlyLoop;  // goes after the mounts on it
    Mounts mounts;
    const std::string runs = b + "/runs";
    makeNobodysFolder(runs);
    for (const std::string name : {"host", "t1", "t2"}) {
        const std::string point = b + "/" + name;
        fs::create_directory(point);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=1777"), 0)
            << std::strerror(errno);
        mounts.points.push_back(point);
    }
    // Root's programs on a loop image that is nobody's.
    std::map<int, LoopProgram> loopPrograms;
    const std::string image = b + "/image";
    const std::string mounted = b + "/mounted";
    fs::create_directory(mounted);
    int status = -1;
    if (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 && ::access("/dev/loop-control", F_OK) == 0 &&
        TestSupport::runProgram({"/usr/bin/truncate", "-s", "120M", image}) > 0 &&
        TestSupport::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", image}, &status) > 0 &&
        status == 0 &&
        TestSupport::runProgram({"/usr/bin/mount", "-o", "loop", image, mounted}, &status) > 0 &&
        status == 0) {
        std::map<int, std::string> ends;
        for (int i = 0; i < 64; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "LOOP-RANDOM-%03d!", i);
            const std::string path = mounted + "/prog-" + std::to_string(i);
            writeLargeSelfStatusCopy(path, "loop", 1 << 20, end);
            ends[i] = end;
            // Read now, before the image is mounted again: a read through the mount would keep
            // the bytes in the cache, where the image's new bytes never reach.
            loopPrograms[i] = {path, TestSupport::readWholeFile(path), 0};
        }
        flushAndUnmount(mounted);
        if (HasFatalFailure()) {
            return;
        }
        const std::string bytes = TestSupport::readWholeFile(image);
        for (const auto& [i, end] : ends) {
            const size_t at = bytes.find(end);
            ASSERT_NE(at, std::string::npos);
            loopPrograms[i].offset = at;
        }
        ASSERT_EQ(::chown(image.c_str(), kNobody, kNobody), 0);
        mountReadOnlyOnANewLoop(image, mounted, readOnlyLoop);
        if (HasFatalFailure()) {
            return;
        }
        mounts.points.push_back(mounted);
    } else {
        std::cout << "no loop image here (mkfs.ext4 or loop devices missing): no loop moves\n";
    }
    TestSupport::makeSlowPaths(b + "/slow");

    MoveDrawer drawer(seed, runs, b + "/host", b + "/t1", b + "/t2", mounted, image, loopPrograms);
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    std::vector<RandomRun> done;
    std::map<std::string, int> moves;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(budget);
    while (std::chrono::steady_clock::now() < until) {
        RandomRun run = drawer.draw(static_cast<int>(done.size()), namespaces);
        for (const std::string& move : run.moves) {
            ++moves[move.substr(0, move.find(' '))];
        }
        const std::string file = runs + "/script-" + std::to_string(run.number) + ".sh";
        std::ofstream(file) << run.script;
        const int exit =
            run.inNamespaces
                ? TestSupport::runScriptInViewOf(
                      agent->pid(), "exec 3</; exec /usr/bin/unshare -Urm /bin/sh " + file, true)
                : TestSupport::runScriptInViewOf(agent->pid(), "exec /bin/sh " + file, true);
        ASSERT_EQ(exit, 0) << "seed " << seed << ", run " << run.number << "\n" << run.script;
        done.push_back(std::move(run));
    }
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure()) {
        return;
    }

    // The digest of every version each execution could have been given, by the bytes.
    std::map<std::string, std::string> digestOf;
    std::map<std::string, std::pair<const RandomRun*, std::string>> byId;
    for (const RandomRun& run : done) {
        for (const auto& [id, bytes] : run.ran) {
            if (digestOf.count(bytes) == 0) {
                digestOf[bytes] = sha256OfBytes(runs, bytes);
            }
            byId[id] = {&run, digestOf[bytes]};
        }
    }
    DigestCounts counts;
    std::map<int, std::string> failures;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() < 3 || event.args(2).rfind("rz", 0) != 0) {
            continue;
        }
        const auto known = byId.find(event.args(2));
        ASSERT_NE(known, byId.end()) << event.args(2);
        const std::string& digest = event.target().executable().hashes().sha256();
        counts.count(digest, known->second.second);
        if (!digest.empty() && digest != known->second.second) {
            failures[known->second.first->number] +=
                "  " + event.args(2) + " (move " + known->second.first->moveOf.at(event.args(2)) +
                ") carries " + digest + ", ran " + known->second.second + "\n";
        }
    }
    int executions = 0;
    for (const RandomRun& run : done) {
        executions += static_cast<int>(run.ran.size());
    }
    std::cout << done.size() << " runs, " << executions << " executions: " << counts << "\nmoves:";
    for (const auto& [move, times] : moves) {
        std::cout << " " << move << " " << times;
    }
    std::cout << "\n";
    for (const auto& [number, what] : failures) {
        const RandomRun& run = done[static_cast<size_t>(number)];
        std::string drawn;
        for (const std::string& move : run.moves) {
            drawn += "\n    " + move;
        }
        ADD_FAILURE() << "seed " << seed << ", run " << number
                      << (run.inNamespaces ? " (in namespaces of its own)"
                                           : " (in the agent's view)")
                      << ", moves:" << drawn << "\n"
                      << what << "script: " << run.script;
    }
    EXPECT_EQ(counts.wrong, 0) << "seed " << seed;
    EXPECT_GE(counts.total() * 4, executions * 3) << "seed " << seed;
}

}  // namespace
