// The running daemon, with the modern BPF probe, against a local user who tries to make a record
// carry the SHA-256 of bytes its process never ran: each way found so far, tried twenty times and
// more, counting the records whose digest is right, missing or wrong. A missing digest is allowed;
// a wrong one never is.

#include "tests/pipeline/adversarial_digest_e2e.h"

namespace {

using namespace AdversarialDigest;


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

// The btrfs identity cases, on each device a btrfs may lie on: on a loop device bound read-write
// no digest stands at all, on zram each file's identity is what keeps a digest from another's.
class AdversarialBtrfsEndToEnd : public AdversarialDigestEndToEnd,
                                 public ::testing::WithParamInterface<Backing> {
protected:
    // nobody's folder on a btrfs of the agent's view at `b`/btrfs; empty (skip) where none.
    std::string nobodysFolder(const std::string& b, BtrfsDisk& disk, Mounts& mounts,
                              std::string& why) {
        return nobodysBtrfs(GetParam(), b + "/btrfs.img", b + "/btrfs", 200 << 20, disk, mounts,
                            why);
    }
    // A run's name of this device's case: the cases of both devices may run side by side, and
    // each agent sees the other's runs too.
    std::string id(const std::string& kind) const {
        return kind + (GetParam() == Backing::Zram ? "z-" : "l-");
    }
};

INSTANTIATE_TEST_SUITE_P(OnEachDevice, AdversarialBtrfsEndToEnd,
                         ::testing::Values(Backing::Loop, Backing::Zram),
                         [](const ::testing::TestParamInfo<Backing>& param) {
                             return std::string(nameOf(param.param));
                         });

// A path of the agent's view turned, right after its program ran, to a file of another btrfs
// subvolume of the same file system with the same inode number and change time: `nobody` runs
// V1/d/prog, which executes another program at once (or ends at once), and V1/d becomes a link
// to V2/x; or V2 is a snapshot of V1 whose d/prog was rewritten. The record of prog's run
// carries prog's digest or none, never the other file's.
TEST_P(AdversarialBtrfsEndToEnd, APathTurnedToAnotherBtrfsSubvolume) {
    const std::string b = base();
    BtrfsDisk disk;
    Mounts mounts;
    std::string why;
    const std::string h = nobodysFolder(b, disk, mounts, why);
    if (h.empty()) {
        GTEST_SKIP() << "no btrfs here: " << why;
    }
    makeNobodysFolder(b + "/src");
    constexpr int kRuns = 20;
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::string script = "set -e; B=" + b + "; H=" + h + "; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        for (const std::string kind : {"prog", "other", "sprog", "sother"}) {
            writeSelfStatusCopy(b + "/src/" + kind + "-" + n, kind + "-" + n);
        }
        ran[id("c7") + n] = sha256Of(b + "/src/prog-" + n);
        known[sha256Of(b + "/src/other-" + n)] = "V2/x" + n + "/prog";
        ran[id("c8") + n] = sha256Of(b + "/src/sprog-" + n);
        known[sha256Of(b + "/src/sother-" + n)] = "the snapshot's rewritten d/prog of run " + n;
        script += "btrfs -q subvolume create $H/v1-" + n + "; btrfs -q subvolume create $H/v2-" +
                  n + "; mkdir $H/v1-" + n + "/d $H/v2-" + n + "/x; cp $B/src/prog-" + n +
                  " $H/v1-" + n + "/d/prog; cp $B/src/other-" + n + " $H/v2-" + n + "/x/prog; " +
                  levelled("$H/v1-" + n + "/d/prog", "$B/src/prog-" + n, "$H/v2-" + n + "/x/prog",
                           "$B/src/other-" + n);
        script += "btrfs -q subvolume create $H/w1-" + n + "; mkdir $H/w1-" + n +
                  "/d; cp $B/src/sprog-" + n + " $H/w1-" + n +
                  "/d/prog; btrfs -q subvolume snapshot $H/w1-" + n + " $H/w2-" + n +
                  "; cp $B/src/sother-" + n + " $H/w2-" + n + "/d/prog; " +
                  levelled("$H/w1-" + n + "/d/prog", "$B/src/sprog-" + n, "$H/w2-" + n + "/d/prog",
                           "$B/src/sother-" + n);
    }
    script += "sleep 1.5; ";
    TestSupport::makeSlowPaths(b + "/slow");
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const struct {
            std::string id, from, to;
        } kinds[] = {{id("c7") + n, "$H/v1-" + n, "$H/v2-" + n + "/x"},
                     {id("c8") + n, "$H/w1-" + n, "$H/w2-" + n + "/d"}};
        for (const auto& kind : kinds) {
            script += holdTheSink(b + "/slow", run);
            const std::string swap = "mv " + kind.from + "/d " + kind.from + "/gone && ln -s " +
                                     kind.to + " " + kind.from + "/d";
            script += run % 2 == 0
                          ? kind.from + "/d/prog exec " + kind.id +
                                " /bin/sleep sleep 0.3 & p=$!; until read c < " +
                                "/proc/$p/comm && [ $c != sh ]; do :; done; " + swap + "; wait; "
                          : kind.from + "/d/prog sleep " + kind.id + " 0; " + swap + "; ";
        }
    }
    runAsNobodyUntilTheRunsAreIn(script);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    DigestCounts subvolumes, snapshots;
    for (const std::string act : {"exec", "sleep"}) {
        DigestCounts subvolume, snapshot;
        count(act, id("c7"), ran, known, subvolume);
        count(act, id("c8"), ran, known, snapshot);
        std::cout << "  " << act << ": another subvolume " << subvolume << "; a rewritten snapshot "
                  << snapshot << "\n";
        subvolumes += subvolume;
        snapshots += snapshot;
    }
    expectNoneWrong("a path turned to another btrfs subvolume", subvolumes, kRuns);
    expectNoneWrong("a path turned to a rewritten snapshot", snapshots, kRuns);
}

// btrfs hands a removed subvolume's device number to the next one: `nobody` makes subvolumes A and
// B whose prog files have the same inode number, size, modification and change times, runs A/prog
// for a while (the agent keeps its digest), removes A/prog and A, and snapshots B as C, which
// gets A's device with the same inode number and times. C/prog's record carries B's bytes'
// digest or none, never A/prog's.
TEST_P(AdversarialBtrfsEndToEnd, ARemovedSubvolumesDeviceGivenToASnapshot) {
    const std::string b = base();
    BtrfsDisk disk;
    Mounts mounts;
    std::string why;
    const std::string h = nobodysFolder(b, disk, mounts, why);
    if (h.empty()) {
        GTEST_SKIP() << "no btrfs here: " << why;
    }
    makeNobodysFolder(b + "/src");
    constexpr int kRuns = 20;
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::string script = "set -e; B=" + b + "; H=" + h + "; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        writeSelfStatusCopy(b + "/src/good-" + n, "good-" + n);
        writeSelfStatusCopy(b + "/src/badd-" + n, "badd-" + n);
        ran[id("d1") + n] = sha256Of(b + "/src/good-" + n);
        ran[id("d2") + n] = sha256Of(b + "/src/badd-" + n);
        known[sha256Of(b + "/src/good-" + n)] = "A/prog of run " + n;
        script += "btrfs -q subvolume create $H/a-" + n + "; btrfs -q subvolume create $H/b-" + n +
                  "; cp $B/src/good-" + n + " $H/a-" + n + "/prog; cp $B/src/badd-" + n + " $H/b-" +
                  n + "/prog; touch -m -d @1700000000 $H/a-" + n + "/prog $H/b-" + n + "/prog; " +
                  levelled("$H/a-" + n + "/prog", "$B/src/good-" + n, "$H/b-" + n + "/prog",
                           "$B/src/badd-" + n);
    }
    script += "sleep 1.5; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        script += "$H/a-" + n + "/prog sleep " + id("d1") + n + " 1500; rm -rf $H/a-" + n +
                  "/*; rmdir $H/a-" + n + "; sync; btrfs -q subvolume snapshot $H/b-" + n +
                  " $H/c-" + n + "; $H/c-" + n + "/prog sleep " + id("d2") + n + " 1500; ";
    }
    runAsNobodyUntilTheRunsAreIn(script);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    DigestCounts removed, snapshot;
    count("sleep", id("d1"), ran, known, removed);
    count("sleep", id("d2"), ran, known, snapshot);
    expectNoneWrong("the subvolume then removed", removed, kRuns);
    expectNoneWrong("the snapshot on the removed subvolume's device", snapshot, kRuns);
}

// A descriptor of another view, run in the agent's: in a user and mount namespace of its own,
// `nobody` binds subvolume B's folder over subvolume A's, opens A/d/prog, which is B's file, and
// hands it over a unix socket to a process of its own left in the agent's view, which runs it
// with execveat and executes another program at once (or ends at once). A/d/prog and B/d/prog
// have the same inode number and change time. The record names A/d/prog and carries the digest
// of the bytes that ran, or none, never the agent's A/d/prog's.
TEST_P(AdversarialBtrfsEndToEnd, ADescriptorOfAnotherViewRunWithExecveatOnBtrfs) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user and mount namespace here";
    }
    const std::string b = base();
    BtrfsDisk disk;
    Mounts mounts;
    std::string why;
    const std::string h = nobodysFolder(b, disk, mounts, why);
    if (h.empty()) {
        GTEST_SKIP() << "no btrfs here: " << why;
    }
    makeNobodysFolder(b + "/src");
    makeNobodysFolder(b + "/k");
    ASSERT_LT((b + "/k/sock-19").size(), 100u) << "too long for a socket's name";
    fs::copy_file(TestSupport::descriptorMovesBinary(), b + "/src/descriptor-moves");
    ASSERT_EQ(::chmod((b + "/src/descriptor-moves").c_str(), 0755), 0);
    constexpr int kRuns = 20;
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::string script = "set -e; B=" + b + "; H=" + h + "; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        writeSelfStatusCopy(b + "/src/agents-" + n, "agents-" + n);
        writeSelfStatusCopy(b + "/src/priv-" + n, "priv-" + n);
        ran[id("e3") + n] = sha256Of(b + "/src/priv-" + n);
        known[sha256Of(b + "/src/agents-" + n)] = "the agent's A/d/prog of run " + n;
        script += "btrfs -q subvolume create $H/ea-" + n + "; btrfs -q subvolume create $H/eb-" +
                  n + "; mkdir $H/ea-" + n + "/d $H/eb-" + n + "/d; cp $B/src/agents-" + n +
                  " $H/ea-" + n + "/d/prog; cp $B/src/priv-" + n + " $H/eb-" + n + "/d/prog; " +
                  levelled("$H/ea-" + n + "/d/prog", "$B/src/agents-" + n, "$H/eb-" + n + "/d/prog",
                           "$B/src/priv-" + n);
    }
    script += "sleep 1.5; ";
    TestSupport::makeSlowPaths(b + "/slow");
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string act =
            run % 2 == 0 ? "exec " + id("e3") + n + " /bin/sleep sleep 0.3"
                         : "sleep " + id("e3") + n + " 0";
        script += holdTheSink(b + "/slow", run) + "$B/src/descriptor-moves exec-received " +
                  "$B/k/sock-" + n + " prog " + act +
                  " & /usr/bin/unshare -Urm /bin/sh -c \"mount --bind $H/eb-" + n + "/d $H/ea-" +
                  n + "/d && exec $B/src/descriptor-moves send-fd $B/k/sock-" + n + " $H/ea-" + n +
                  "/d/prog\"; wait; ";
    }
    runAsNobodyAndExpectNoneWrong(script, {"exec", "sleep"}, id("e3"), ran, known,
                                  "a descriptor of another view run with execveat on btrfs", kRuns);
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


// The bytes of `path` with `bytes` written at `offset`.
std::string withBytesAt(const std::string& path, const std::string& bytes, size_t offset) {
    std::string content = TestSupport::readWholeFile(path);
    content.replace(offset, bytes.size(), bytes);
    return content;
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
    // The programs are written into the image as it is made, never through a mount of it that
    // can write: a mount namespace that another program makes meanwhile would copy such a mount
    // and keep its journal open, and the image could then not be mounted read-only again.
    const std::string content = b + "/content";
    fs::create_directory(content);
    std::unique_ptr<TestSupport::LoopDevice> readOnlyLoop;  // goes after the mounts on it
    Mounts mounts;
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::map<std::string, std::string> ends;
    const std::string written = "WRITTEN-INTO-IMG";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string end = "LOOP-PROGRAM-" + std::string(run < 10 ? "0" : "") + n + "!";
        ASSERT_EQ(end.size(), 16u);
        writeLargeSelfStatusCopy(content + "/prog-" + n, "loop-" + n, kProgramBytes, end);
        ran["c3-" + n] = sha256Of(content + "/prog-" + n);
        known[sha256OfBytes(src, withBytesAt(content + "/prog-" + n, written,
                                             kProgramBytes - 16))] = "the bytes written";
        ends[n] = end;
    }
    ASSERT_GT(TestSupport::runProgram({"/usr/bin/truncate", "-s", "120M", image}), 0);
    ASSERT_GT(
        TestSupport::runProgram(
            {"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-d", content, image}, &status),
        0);
    ASSERT_EQ(status, 0);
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
    expectExeSwapsGiveNoneWrong("swap", "c5-", 300, "an executable link swapped to write the file");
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
    expectExeSwapsGiveNoneWrong("sibling", "c5s-", 3000,
                                "an executable link swapped by a sibling sharing the map");
}

// As above, but the sibling is made with the raw clone3 call (CLONE_VM, CLONE_PARENT and
// CLONE_VFORK), whose flags the kernel takes from the caller's memory. The program waits in the
// call until its sibling ends, and the sibling, sharing that memory, first sets the flags the
// program passed to 0: read back at the program's return, they say that no map was shared, and the
// sibling's own return names the program's parent, not the program. The sibling then swaps the
// link, writes and swaps back. Its record carries the digest of the program as it ran, or none.
TEST_F(AdversarialDigestEndToEnd, AClone3SiblingThatClearsItsFlagsSwapsTheExecutableLink) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user namespace here";
    }
    expectExeSwapsGiveNoneWrong("sibling3", "c5c-", 3000,
                                "an executable link swapped by a clone3 sibling that hid its flags");
}

// Root's programs of 2 MB on an image that `nobody` made and keeps open for writing in a waiting
// shell: root moves it into a folder of its own, makes it root's 0600, builds ext4 (and squashfs,
// where mksquashfs exists) into it and mounts it read-only through a loop device bound read-only.
// Each program, run by that shell behind two command lines that hold the sink, writes 16 other
// bytes at its own end through the inherited descriptor, beneath the file system (its change time
// never moves), then runs 3 s, ends at once, or executes another program at once. Each record
// carries the digest of the program as it ran, or none, never that of the bytes written.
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
            ASSERT_GT(
                TestSupport::runProgram(
                    {"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", content, taken, "64M"}, &status),
                0);
        } else {
            // Uncompressed, and the ends of files in blocks of their own: the ends can be found.
            ASSERT_GT(TestSupport::runProgram(
                          {"/usr/bin/mksquashfs", content, taken, "-noappend", "-noI", "-noD",
                           "-noF", "-noX", "-no-fragments", "-quiet", "-no-progress"},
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
        ASSERT_EQ(TestSupport::runScriptInViewOf(
                      agent->pid(),
                      "mount -t " + kind + " -o ro " + loops.back()->node() + " " + point, false),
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
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    for (const std::string& kind : kinds) {
        DigestCounts counts;
        for (const std::string act : {"fd-write", "fd-write-exec"}) {
            count(act, "c7-" + kind + "-", ran, known, counts);
        }
        // Each way the runs go on after the write (by the run's number), apart.
        std::map<int, DigestCounts> ways;
        for (const std::string act : {"fd-write", "fd-write-exec"}) {
            for (const auto& [id, found] :
                 TestSupport::digestsByRun(root_.path("var/telemcache"), act, "c7-" + kind + "-")) {
                for (const std::string& digest : found) {
                    ways[std::stoi(id.substr(id.rfind('-') + 1)) % 3].count(digest, ran[id]);
                }
            }
        }
        std::cout << "  running 3 s: " << ways[0] << "; ending at once: " << ways[1]
                  << "; executing another at once: " << ways[2] << "\n";
        expectNoneWrong("a writer held from before root took the image over (" + kind + ")", counts,
                        kRuns);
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
    if (HasFatalFailure() || IsSkipped()) {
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

// Defined here, where the tests that use it are: it uses their helpers.
void AdversarialDigest::AdversarialDigestEndToEnd::expectExeSwapsGiveNoneWrong(const std::string& who,
                                                            const std::string& prefix, int runMs,
                                                            const std::string& what) {
    const std::string own = base() + "/" + who;
    makeNobodysFolder(own);
    constexpr int kRuns = 20;
    // Large, so that reading it takes the agent longer than the swap takes to write it.
    constexpr off_t kProgramBytes = 24 << 20;
    const std::string program = TestSupport::readWholeFile(TestSupport::exeSwapBinary());
    std::map<std::string, std::string> ran;
    std::map<std::string, std::string> known;
    std::string script = "set -e; ";
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string path = own + "/prog-" + n;
        TestSupport::writeWholeFile(path, program + who + "-" + n);
        ASSERT_EQ(::truncate(path.c_str(), kProgramBytes), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ran[prefix + n] = sha256Of(path);
        script += "/usr/bin/unshare -Ur " + path + " " + who + " " + prefix + n + " /bin/true " +
                  std::to_string(runMs) + "; ";
    }
    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
    for (int run = 0; run < kRuns; ++run) {
        const std::string path = own + "/prog-" + std::to_string(run);
        ASSERT_EQ(withBytesAt(path, "", 0).substr(kProgramBytes - 16), "EXE-SWAP-WRITE!!");
        known[sha256Of(path)] = "the bytes written by the " + who;
    }
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    DigestCounts counts;
    count(who, prefix, ran, known, counts);
    expectNoneWrong(what, counts, kRuns);
}
