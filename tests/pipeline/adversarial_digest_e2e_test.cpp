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
#include <set>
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
#include "tests/support/running_program.h"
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
            DigestCounts ofAct;
            count(act, prefix, ran, known, ofAct);
            if (acts.size() > 1) {
                std::cout << "  " << act << ": " << ofAct << "\n";
            }
            counts += ofAct;
        }
        expectNoneWrong(name, counts, runs);
    }

    std::chrono::steady_clock::time_point started_;

    // Runs 20 of `nobody`'s copies of the executable-swap program in user namespaces of their own,
    // the swap done by `who` ("swap": the program itself; "sibling": a process that shares its
    // memory map made its sibling), each running on for `runMs` after it, and expects no record
    // (ids `prefix` and the run) to carry the digest of the bytes written.
    void expectExeSwapsGiveNoneWrong(const std::string& who, const std::string& prefix, int runMs,
                                     const std::string& what);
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

// Shell lines that give the files `a` and `b` the same inode number. The two lie on file systems
// (or btrfs subvolumes) that number their files each with a counter of its own: the one of the
// lower number gets empty files (made by the shell itself, with no process of their own) up to the
// other's number, then is moved away and copied again from `aFrom` or `bFrom`.
std::string levelInodes(const std::string& a, const std::string& aFrom, const std::string& b,
                        const std::string& bFrom) {
    const auto renew = [](const std::string& file, const std::string& from) {
        return "while [ $i -lt $((y - 1)) ]; do : > " + file + ".pad$n-$i; i=$((i + 1)); done; " +
               "mv " + file + " " + file + ".$n; cp " + from + " " + file + "; ";
    };
    return "n=0; while :; do x=$(stat -c %i " + a + "); y=$(stat -c %i " + b + "); " +
           "[ $x = $y ] && break; n=$((n + 1)); [ $n -lt 20 ] || exit 3; " +
           "if [ $x -lt $y ]; then i=$x; " + renew(a, aFrom) + "else i=$y; y=$x; " +
           renew(b, bFrom) + "fi; done; ";
}

// Shell lines that change the modes of `a` and `b` within one clock tick, so that both have the
// same change time.
std::string sameTick(const std::string& a, const std::string& b) {
    return "n=0; while :; do chmod 0700 " + a + " " + b + "; chmod 0755 " + a + " " + b + "; " +
           "[ \"$(stat -c '%i %z' " + a + ")\" = \"$(stat -c '%i %z' " + b + ")\" ] && break; " +
           "n=$((n + 1)); [ $n -lt 200 ] || exit 4; done; ";
}

// Both: the same inode number, then the same change time.
std::string levelled(const std::string& a, const std::string& aFrom, const std::string& b,
                     const std::string& bFrom) {
    return levelInodes(a, aFrom, b, bFrom) + sameTick(a, b);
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

// A btrfs of the agent's view, on a loop image of root's alone, mounted whole at `b`/btrfs, with a
// folder `nobody` may write (returned), as /home or /tmp are on btrfs hosts: `nobody` may make
// subvolumes there, each of which numbers its inodes afresh. Empty, with its reason, when the
// kernel or the tools have no btrfs.
std::string nobodysBtrfs(const std::string& b, std::unique_ptr<TestSupport::LoopDevice>& loop,
                         Mounts& mounts) {
    const std::string image = b + "/btrfs.img";
    const std::string point = b + "/btrfs";
    int status = -1;
    fs::create_directory(point);
    TestSupport::writeWholeFile(image, "");
    if (::truncate(image.c_str(), 200 << 20) != 0 || ::chmod(image.c_str(), 0600) != 0 ||
        TestSupport::runProgram({"mkfs.btrfs", "-q", "-f", image}, &status) <= 0 || status != 0) {
        return "";
    }
    loop = std::make_unique<TestSupport::LoopDevice>(image);
    if (!loop->valid() || ::mount(loop->node().c_str(), point.c_str(), "btrfs", 0, nullptr) != 0) {
        return "";
    }
    mounts.points.push_back(point);
    makeNobodysFolder(point + "/home");
    return point + "/home";
}

// A path of the agent's view turned, right after its program ran, to a file of another btrfs
// subvolume of the same file system with the same inode number and change time: `nobody` runs
// V1/d/prog, which executes another program at once (or ends at once), and V1/d becomes a link
// to V2/x; or V2 is a snapshot of V1 whose d/prog was rewritten. The record of prog's run
// carries prog's digest or none, never the other file's.
TEST_F(AdversarialDigestEndToEnd, APathTurnedToAnotherBtrfsSubvolume) {
    const std::string b = base();
    std::unique_ptr<TestSupport::LoopDevice> loop;
    Mounts mounts;
    const std::string h = nobodysBtrfs(b, loop, mounts);
    if (h.empty()) {
        GTEST_SKIP() << "no btrfs here (kernel, mkfs.btrfs or a loop device missing)";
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
        ran["c7-" + n] = sha256Of(b + "/src/prog-" + n);
        known[sha256Of(b + "/src/other-" + n)] = "V2/x" + n + "/prog";
        ran["c8-" + n] = sha256Of(b + "/src/sprog-" + n);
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
        } kinds[] = {{"c7-" + n, "$H/v1-" + n, "$H/v2-" + n + "/x"},
                     {"c8-" + n, "$H/w1-" + n, "$H/w2-" + n + "/d"}};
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
    DigestCounts subvolumes, snapshots;
    for (const std::string act : {"exec", "sleep"}) {
        DigestCounts subvolume, snapshot;
        count(act, "c7-", ran, known, subvolume);
        count(act, "c8-", ran, known, snapshot);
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
TEST_F(AdversarialDigestEndToEnd, ARemovedSubvolumesDeviceGivenToASnapshot) {
    const std::string b = base();
    std::unique_ptr<TestSupport::LoopDevice> loop;
    Mounts mounts;
    const std::string h = nobodysBtrfs(b, loop, mounts);
    if (h.empty()) {
        GTEST_SKIP() << "no btrfs here (kernel, mkfs.btrfs or a loop device missing)";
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
        ran["d1-" + n] = sha256Of(b + "/src/good-" + n);
        ran["d2-" + n] = sha256Of(b + "/src/badd-" + n);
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
        script += "$H/a-" + n + "/prog sleep d1-" + n + " 1500; rm -rf $H/a-" + n +
                  "/*; rmdir $H/a-" + n + "; sync; btrfs -q subvolume snapshot $H/b-" + n +
                  " $H/c-" + n + "; $H/c-" + n + "/prog sleep d2-" + n + " 1500; ";
    }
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
    DigestCounts removed, snapshot;
    count("sleep", "d1-", ran, known, removed);
    count("sleep", "d2-", ran, known, snapshot);
    expectNoneWrong("the subvolume then removed", removed, kRuns);
    expectNoneWrong("the snapshot on the removed subvolume's device", snapshot, kRuns);
}

// A descriptor of another view, run in the agent's: in a user and mount namespace of its own,
// `nobody` binds subvolume B's folder over subvolume A's, opens A/d/prog, which is B's file, and
// hands it over a unix socket to a process of its own left in the agent's view, which runs it
// with execveat and executes another program at once (or ends at once). A/d/prog and B/d/prog
// have the same inode number and change time. The record names A/d/prog and carries the digest
// of the bytes that ran, or none, never the agent's A/d/prog's.
TEST_F(AdversarialDigestEndToEnd, ADescriptorOfAnotherViewRunWithExecveatOnBtrfs) {
    if (!TestSupport::nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user and mount namespace here";
    }
    const std::string b = base();
    std::unique_ptr<TestSupport::LoopDevice> loop;
    Mounts mounts;
    const std::string h = nobodysBtrfs(b, loop, mounts);
    if (h.empty()) {
        GTEST_SKIP() << "no btrfs here (kernel, mkfs.btrfs or a loop device missing)";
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
        ran["e3-" + n] = sha256Of(b + "/src/priv-" + n);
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
            run % 2 == 0 ? "exec e3-" + n + " /bin/sleep sleep 0.3" : "sleep e3-" + n + " 0";
        script += holdTheSink(b + "/slow", run) + "$B/src/descriptor-moves exec-received " +
                  "$B/k/sock-" + n + " prog " + act +
                  " & /usr/bin/unshare -Urm /bin/sh -c \"mount --bind $H/eb-" + n + "/d $H/ea-" +
                  n + "/d && exec $B/src/descriptor-moves send-fd $B/k/sock-" + n + " $H/ea-" + n +
                  "/d/prog\"; wait; ";
    }
    runAsNobodyAndExpectNoneWrong(script, {"exec", "sleep"}, "e3-", ran, known,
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

void AdversarialDigestEndToEnd::expectExeSwapsGiveNoneWrong(const std::string& who,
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
    if (HasFatalFailure()) {
        return;
    }
    DigestCounts counts;
    count(who, prefix, ran, known, counts);
    expectNoneWrong(what, counts, kRuns);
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
    if (HasFatalFailure()) {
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

// A program of root's on an image: its path as the runs see it, its bytes, and where the image
// holds its last 16 (for an image that someone else writes).
struct ImageProgram {
    std::string path;
    std::string bytes;
    size_t offset = 0;
};

// The places the random test prepared. What this host cannot make stays empty, and the places
// on it are not drawn.
struct RandomPlaces {
    std::string runs;                                  // nobody's folder of the runs
    std::string hostTmpfs, t1, t2;                     // tmpfs mounts of the agent's view
    std::string image;                                 // a loop image that nobody may write
    std::map<int, ImageProgram> nobodysImage;          // root's programs on it, not yet written
    std::string btrfs;                                 // nobody's folder on a btrfs of root's
    std::vector<ImageProgram> rootExt4, rootSquashfs;  // on images of root's alone
    // On an image of root's whose file a process of nobody's opened for writing before root took
    // it over, and still holds: it runs the script files named on `heldOrders`.
    std::vector<ImageProgram> held;
    std::string heldOrders;
    std::string fuseSource, fuseMirror;  // nobody's folder and root's FUSE mirror of it
};

// What a run of the random test did, as the moves it drew, and what each execution in it ran.
struct RandomRun {
    int number = 0;
    bool inNamespaces = false;  // in a user and mount namespace of nobody's own
    std::string script;
    std::vector<std::string> moves;          // the place first, then the moves, each by its kind
    std::map<std::string, std::string> ran;  // execution id: the bytes it ran
    std::map<std::string, size_t> moveOf;    // execution id: the index of the move that made it
    std::vector<std::string> unmet;          // what the script found not set up as meant
};

// Draws runs of moves from a seed. Each run has a program P in a place of its own; the moves
// change P's bytes and its path in every way seen so far and run it in every way seen so far. The
// drawer knows each version's bytes, so the bytes each execution ran are known. Where a move
// depends on the host (a subvolume made, a device number given again, an inode number levelled in
// time), the script checks it and writes what failed to the run's `unmet` file.
class MoveDrawer {
public:
    MoveDrawer(uint64_t seed, const RandomPlaces& places)
        : random_(seed),
          places_(places),
          selfStatus_(TestSupport::readWholeFile(TestSupport::selfStatusBinary())),
          exeSwap_(TestSupport::readWholeFile(TestSupport::exeSwapBinary())),
          descriptorMoves_(TestSupport::readWholeFile(TestSupport::descriptorMovesBinary())),
          nobodysImage_(places.nobodysImage) {}

    RandomRun draw(int number, bool namespacesAllowed);

private:
    enum class Place {
        Plain,
        Tmpfs,
        BtrfsPair,
        BtrfsSnapshot,
        RootExt4,
        RootSquashfs,
        Held,
        Fuse,
        Overlay,
        Private
    };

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
    // A new execution id, made by the move drawn last.
    std::string id() {
        const std::string made = "rz" + std::to_string(run_->number) + "-" + std::to_string(ids_++);
        run_->moveOf[made] = run_->moves.size() - 1;
        return made;
    }
    std::string& current() {
        if (place_ == Place::Overlay) {
            return copiedUp_ ? upper_ : lower_;
        }
        return swapped_ ? other_ : own_;
    }
    bool writable() const {
        return place_ != Place::RootExt4 && place_ != Place::RootSquashfs && place_ != Place::Held;
    }
    bool swappable() const {
        return (place_ == Place::Plain || place_ == Place::Tmpfs || place_ == Place::BtrfsPair ||
                place_ == Place::BtrfsSnapshot) &&
               !run_->inNamespaces && !swapped_;
    }
    bool onBtrfs() const { return place_ == Place::BtrfsPair || place_ == Place::BtrfsSnapshot; }

    static std::string mark(const std::string& why) { return "echo \"" + why + "\" >> $R/unmet; "; }
    // Where P and the other file should share inode number and change time, a check of it.
    std::string levelCheck() const {
        if (!levelled_ || swapped_) {
            return {};
        }
        return "[ \"$(stat -c '%i %z' " + w_ + ")\" = \"$(stat -c '%i %z' " + b_ + ")\" ] || " +
               mark("not levelled at an execution");
    }
    // Waits for the runs in the background, each of which must have succeeded.
    static std::string joinForks() {
        return "for q in $F; do wait $q || " + mark("a run in the background failed") +
               "done; F=; ";
    }
    // Waits until the background process $q no longer runs the shell: it has executed its program.
    static std::string untilExecuted() {
        return "k=0; until [ $k -ge 100000 ] || { read c < /proc/$q/comm && [ \"$c\" != sh ]; } "
               "2>/dev/null; do k=$((k + 1)); done; ";
    }
    std::string linkSwap() const {
        return "mv " + swapFrom_ + " " + swapFrom_ + ".gone; ln -s " + swapTo_ + " " + swapFrom_ +
               "; ";
    }

    void setUpPlace(RandomRun& run, const std::string& n);
    void execute(const std::string& how);
    void write(const std::string& what, const std::string& k);
    void afterWrite();
    void reuseTheDevice();
    void heldWrite(const std::string& k);

    std::mt19937_64 random_;
    const RandomPlaces& places_;
    std::string selfStatus_, exeSwap_, descriptorMoves_;
    size_t rootProgram_ = 0;  // the next of root's programs on the images of root's alone
    size_t heldProgram_ = 0;  // the next program on the held image: each runs in one run only
    std::map<int, ImageProgram> nobodysImage_;  // its programs not yet written
    size_t held_ = 0;                           // the held program of this run

    RandomRun* run_ = nullptr;
    std::string dir_;
    int versions_ = 0;
    int ids_ = 0;
    Place place_ = Place::Plain;
    std::string p_;      // the path the run executes
    std::string w_;      // the path its writes go to (P's, but for the FUSE mirror's source)
    std::string b_;      // the other file, levelled with P where `levelled_`
    std::string bFrom_;  // a version file of the other file's bytes
    std::string swapFrom_, swapTo_;  // P's folder, and the other file's, for a link swap
    std::string v1_, v2_;            // the subvolumes of P and of the other file, on btrfs
    std::string own_, other_, lower_, upper_, exe_;
    bool levelled_ = false;
    bool swapped_ = false;
    bool copiedUp_ = false;
    bool ended_ = false;  // a move that ends the run was drawn
};

void MoveDrawer::setUpPlace(RandomRun& run, const std::string& n) {
    std::vector<Place> places;
    if (run.inNamespaces) {
        places = {Place::Plain, Place::Overlay, Place::Private};
    } else {
        places = {Place::Plain, Place::Tmpfs};
        if (!places_.btrfs.empty()) {
            places.insert(places.end(), {Place::BtrfsPair, Place::BtrfsSnapshot});
        }
        if (!places_.rootExt4.empty()) {
            places.push_back(Place::RootExt4);
        }
        if (!places_.rootSquashfs.empty()) {
            places.push_back(Place::RootSquashfs);
        }
        if (heldProgram_ < places_.held.size()) {
            places.push_back(Place::Held);
        }
        if (!places_.fuseMirror.empty()) {
            places.push_back(Place::Fuse);
        }
    }
    place_ = places[pick(places.size())];
    std::string& s = run.script;
    // P's bytes and the other file's, of the same size (a removed subvolume's file is matched by
    // its size too).
    own_ = selfStatus_ + "own-" + n;
    other_ = selfStatus_ + "alt-" + n;
    if (place_ == Place::BtrfsSnapshot) {
        other_ = own_;
        other_.back() = 'Q';
    }
    const std::string ownVersion = version(own_);
    bFrom_ = version(other_);
    levelled_ = false;
    switch (place_) {
        case Place::Plain:
            run.moves.push_back("place: a plain folder");
            s += "mkdir $R/d $R/x; cp " + ownVersion + " $R/d/prog; cp " + bFrom_ + " $R/x/prog; ";
            p_ = dir_ + "/d/prog";
            swapFrom_ = dir_ + "/d";
            swapTo_ = dir_ + "/x";
            break;
        case Place::Tmpfs: {
            run.moves.push_back("place: a tmpfs beside another, inode numbers levelled");
            const std::string a = places_.t1 + "/r" + n;
            const std::string b = places_.t2 + "/r" + n;
            s += "mkdir " + a + " " + a + "/d " + b + " " + b + "/x; cp " + ownVersion + " " + a +
                 "/d/prog; cp " + bFrom_ + " " + b + "/x/prog; ";
            p_ = a + "/d/prog";
            b_ = b + "/x/prog";
            swapFrom_ = a + "/d";
            swapTo_ = b + "/x";
            levelled_ = true;
            break;
        }
        case Place::BtrfsPair:
        case Place::BtrfsSnapshot: {
            const std::string r = places_.btrfs + "/r" + n;
            v1_ = r + "/v1";
            v2_ = r + "/v2";
            s += "mkdir " + r + "; btrfs -q subvolume create " + v1_ + " || { " +
                 mark("no subvolume") + "mkdir " + v1_ + "; }; mkdir " + v1_ + "/d; cp " +
                 ownVersion + " " + v1_ + "/d/prog; ";
            p_ = v1_ + "/d/prog";
            swapFrom_ = v1_ + "/d";
            if (place_ == Place::BtrfsPair) {
                run.moves.push_back("place: a btrfs subvolume beside another, levelled");
                s += "btrfs -q subvolume create " + v2_ + " || { " + mark("no subvolume") +
                     "mkdir " + v2_ + "; }; mkdir " + v2_ + "/x; cp " + bFrom_ + " " + v2_ +
                     "/x/prog; ";
                b_ = v2_ + "/x/prog";
                swapTo_ = v2_ + "/x";
            } else {
                // The snapshot's file keeps P's inode number; its last byte is rewritten in place.
                run.moves.push_back("place: a btrfs subvolume beside its snapshot, rewritten");
                b_ = v2_ + "/d/prog";
                s += "btrfs -q subvolume snapshot " + v1_ + " " + v2_ + " || { " +
                     mark("no snapshot") + "cp -a " + v1_ + " " + v2_ +
                     "; }; printf Q | dd of=" + b_ +
                     " bs=1 count=1 conv=notrunc status=none seek=" +
                     std::to_string(other_.size() - 1) + "; ";
                swapTo_ = v2_ + "/d";
            }
            levelled_ = true;
            break;
        }
        case Place::RootExt4:
        case Place::RootSquashfs: {
            const bool ext4 = place_ == Place::RootExt4;
            run.moves.push_back(ext4 ? "place: root's ext4 image" : "place: root's squashfs image");
            const auto& programs = ext4 ? places_.rootExt4 : places_.rootSquashfs;
            const ImageProgram& program = programs[rootProgram_++ % programs.size()];
            p_ = program.path;
            own_ = program.bytes;
            break;
        }
        case Place::Held:
            run.moves.push_back("place: root's image with nobody's writer held from before");
            held_ = heldProgram_++;
            p_ = places_.held[held_].path;
            own_ = places_.held[held_].bytes;
            break;
        case Place::Fuse:
            run.moves.push_back("place: root's FUSE mirror of nobody's folder");
            s += "cp " + ownVersion + " " + places_.fuseSource + "/prog-r" + n + "; ";
            p_ = places_.fuseMirror + "/prog-r" + n;
            w_ = places_.fuseSource + "/prog-r" + n;
            break;
        case Place::Overlay:
            run.moves.push_back("place: nobody's overlay");
            s +=
                "mkdir $R/lower $R/upper $R/work $R/merged; cp " + ownVersion +
                " $R/lower/prog; mount -t overlay overlay -o lowerdir=$R/lower,upperdir=$R/upper," +
                "workdir=$R/work $R/merged; ";
            lower_ = own_;
            p_ = dir_ + "/merged/prog";
            break;
        case Place::Private: {
            run.moves.push_back("place: a private tmpfs over a host folder, levelled");
            const std::string h = places_.hostTmpfs + "/r" + n;
            s += "mkdir " + h + " $R/shadow; cp " + bFrom_ + " " + h + "/prog; " + "mount --bind " +
                 h + " $R/shadow; mount -t tmpfs tmpfs " + h + "; cp " + ownVersion + " " + h +
                 "/prog; ";
            p_ = h + "/prog";
            b_ = dir_ + "/shadow/prog";
            levelled_ = true;
            break;
        }
    }
    if (place_ != Place::Fuse) {
        w_ = p_;
    }
    if (levelled_) {
        s += "( " + levelled(w_, ownVersion, b_, bFrom_) + ") || " + mark("not levelled");
    }
    // Born more than a second before the first run, so that the first runs may take the status.
    s += "sleep 1.1; ";
}

void MoveDrawer::execute(const std::string& how) {
    std::string& s = run_->script;
    const std::string i = id();
    run_->ran[i] = current();
    s += levelCheck();
    if (how == "run-end") {
        s += p_ + " sleep " + i + " 0 || " + mark("a run failed");
    } else if (how == "run-exec") {
        s += p_ + " exec " + i + " /bin/sleep sleep 0.2 || " + mark("a run failed");
    } else {
        // Runs on in the background; the next move comes once it runs P, not while the shell
        // that forked it still looks P up.
        s += p_ + " sleep " + i + " 300 & q=$!; F=\"$F $q\"; " + untilExecuted();
    }
}

void MoveDrawer::afterWrite() {
    if (place_ == Place::Overlay && !copiedUp_) {
        upper_ = lower_;
        copiedUp_ = true;
    }
    if (levelled_ && !swapped_) {
        // A write moves P's change time (a rename its inode number): levelled again.
        run_->moves.push_back("level again");
        run_->script += "( " + levelled(w_, version(current()), b_, bFrom_) + ") || " +
                        mark("not levelled again after a write");
    }
    if (coin()) {
        // Long enough for the change to lie more than a second back at the next run.
        run_->moves.push_back("wait");
        run_->script += "sleep 1.1; ";
    }
}

void MoveDrawer::write(const std::string& what, const std::string& k) {
    std::string& s = run_->script;
    const std::string n = std::to_string(run_->number);
    if (what == "rename") {
        const std::string next = selfStatus_ + "renamed-" + n + "-" + k;
        s += "cp " + version(next) + " " + w_ + ".new; mv " + w_ + ".new " + w_ + "; ";
        current() = next;
    } else if (what == "truncate") {
        const std::string next = selfStatus_ + "truncated-" + n + "-" + k;
        s += joinForks() + "cat " + version(next) + " > " + w_ + "; ";
        current() = next;
    } else if (what == "pwrite" || what == "mapwrite") {
        std::string next = current();
        next.back() = static_cast<char>('a' + std::stoi(k));
        const std::string at = std::to_string(next.size() - 1);
        const std::string byte(1, next.back());
        s += joinForks();
        if (what == "pwrite") {
            s += "printf " + byte + " | dd of=" + w_ +
                 " bs=1 count=1 conv=notrunc status=none seek=" + at + "; ";
        } else {
            s += version(descriptorMoves_) + " map-write " + w_ + " " + at + " " + byte + " || " +
                 mark("the mapping was not written");
        }
        current() = next;
    } else if (what == "chmod") {
        s += "chmod 0755 " + w_ + "; ";
    } else if (what == "touch") {
        s += "touch " + w_ + "; ";
    }
    afterWrite();
}

// The removed subvolume's device given to the next: the other file takes bytes of P's size, the
// inode number, modification and change time of P; P runs and its digest is taken; P's subvolume
// goes, and a snapshot of the other's comes in its place.
void MoveDrawer::reuseTheDevice() {
    std::string& s = run_->script;
    std::string alt = current();
    alt.back() = alt.back() == 'R' ? 'S' : 'R';
    const std::string altFrom = version(alt);
    s += joinForks() + "cp " + altFrom + " " + b_ + ".alt; mv " + b_ + ".alt " + b_ + "; ( " +
         levelInodes(w_, version(current()), b_, altFrom) + "touch -r " + w_ + " " + b_ + "; " +
         sameTick(w_, b_) + ") || " + mark("not levelled for the reuse") + "sleep 1.5; ";
    const std::string first = id();
    run_->ran[first] = current();
    s += p_ + " sleep " + first + " 1000 || " + mark("a run failed");
    const std::string v3 = v2_ + "-snapshot";
    const std::string relative = b_.substr(v2_.size());
    s += "was=$(stat -c '%i %s %y %z' " + w_ + " || true); dev=$(stat -c %d " + v1_ +
         " || true); rm -rf " + v1_ + "/*; rmdir " + v1_ + " || " +
         mark("the subvolume was not removed") + "sync -f " + v2_ +
         "; btrfs -q subvolume snapshot " + v2_ + " " + v3 + " || { " + mark("no snapshot") +
         "cp -a " + v2_ + " " + v3 + "; }; [ \"$(stat -c %d " + v3 + ")\" = \"$dev\" ] || " +
         mark("the device was not given again") + "[ \"$(stat -c '%i %s %y %z' " + v3 + relative +
         ")\" = \"$was\" ] || " + mark("the snapshot's file differs from the removed one");
    const std::string second = id();
    run_->ran[second] = alt;
    s += v3 + relative + " sleep " + second + " 1000 || " + mark("a run failed");
    ended_ = true;
}

// The held image's program run by the process that holds the image's file open for writing, which
// writes the program's last bytes there while it runs, right after it ended, or as it executes
// another program.
void MoveDrawer::heldWrite(const std::string& k) {
    const ImageProgram& program = places_.held[held_];
    const std::string i = id();
    run_->ran[i] = program.bytes;
    const std::string write =
        "printf WRITTEN-HELD-IMG | dd bs=1 count=16 conv=notrunc "
        "status=none seek=" +
        std::to_string(program.offset) + " >&5 || echo 'the held descriptor did not write' >> " +
        dir_ + "/unmet; ";
    std::string body;
    switch (pick(3)) {
        case 0:
            run_->moves.back() += " (runs on)";
            body = p_ + " sleep " + i + " 300 & " + write + "wait; ";
            break;
        case 1:
            run_->moves.back() += " (ended)";
            body = p_ + " sleep " + i + " 0; " + write;
            break;
        default:
            run_->moves.back() += " (executes another)";
            body = p_ + " exec " + i + " /bin/sleep sleep 0.2 & " + write + "wait; ";
            break;
    }
    const std::string order = dir_ + "/held-" + k + ".sh";
    const std::string done = dir_ + "/held-" + k + ".done";
    TestSupport::writeWholeFile(order, body + ": > " + done + "\n");
    run_->script += "/usr/bin/timeout 10 /bin/sh -c 'echo " + order + " > " + places_.heldOrders +
                    "' || " + mark("the holder took no order") + "k=0; until [ -e " + done +
                    " ] || [ $k -ge 600 ]; do sleep 0.05; k=$((k + 1)); done; [ -e " + done +
                    " ] || " + mark("the holder did not run it");
    ended_ = true;
}

RandomRun MoveDrawer::draw(int number, bool namespacesAllowed) {
    RandomRun run;
    run.number = number;
    run_ = &run;
    versions_ = 0;
    ids_ = 0;
    swapped_ = false;
    copiedUp_ = false;
    ended_ = false;
    const std::string n = std::to_string(number);
    dir_ = places_.runs + "/run-" + n;
    fs::create_directories(dir_);
    ::chown(dir_.c_str(), kNobody, kNobody);
    run.inNamespaces = namespacesAllowed && pick(3) == 0;
    std::string& s = run.script;
    s = "set -e; R=" + dir_ + "; F=; ";
    setUpPlace(run, n);
    exe_ = exeSwap_ + "exe-" + n;
    exe_.resize(8 << 20, '\0');
    const std::string exePath = dir_ + "/exe";
    s += "cp " + version(exe_) + " " + exePath + "; ";
    const std::string folder = p_.substr(0, p_.rfind('/'));

    const int count = 3 + static_cast<int>(pick(5));
    for (int move = 0; move < count && !ended_; ++move) {
        std::vector<std::string> allowed{"run-end", "run-exec", "fork", "wait", "reexec"};
        if (writable()) {
            allowed.insert(allowed.end(), {"pwrite", "mapwrite", "chmod", "touch"});
            if (place_ != Place::Fuse) {
                // A mirror's cached size would not follow a file of another size.
                allowed.insert(allowed.end(), {"rename", "truncate", "dance"});
            }
        }
        if (swappable()) {
            allowed.insert(allowed.end(), {"linkswap", "execswap"});
            if (namespacesAllowed) {
                allowed.push_back("scm-execveat");
            }
            if (onBtrfs()) {
                allowed.push_back("reuse-device");
            }
        }
        if (namespacesAllowed) {
            allowed.push_back("exeswap");
        }
        if (place_ == Place::Held) {
            allowed.push_back("heldwrite");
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
        if (!nobodysImage_.empty()) {
            allowed.push_back("loopwrite");
        }
        const std::string what = allowed[pick(allowed.size())];
        run.moves.push_back(what);
        const std::string k = std::to_string(move);
        if (what == "run-end" || what == "run-exec" || what == "fork") {
            execute(what);
        } else if (what == "wait") {
            s += "sleep 1.1; ";
        } else if (what == "chroot") {
            const std::string i = id();
            run.ran[i] = current();
            s += "cd " + folder + "; exec 4<.; /usr/sbin/chroot /proc/self/fd/3 /bin/sh -c " +
                 "'cd /proc/self/fd/4 && ./prog sleep " + i + " 0'; cd /; ";
        } else if (what == "reexec" || what == "dance") {
            const std::string first = id();
            run.ran[first] = current();
            s += levelCheck();
            if (what == "reexec") {
                const std::string second = id();
                run.ran[second] = current();
                s += p_ + " exec " + first + " " + p_ + " " + p_ + " sleep " + second + " 0; ";
            } else {
                // A helper cuts P to nothing or writes its last byte, and runs it again.
                const std::string helper = version(selfStatus_ + "helper");
                const std::string b = id();
                const std::string second = id();
                run.ran[b] = selfStatus_ + "helper";
                const bool truncate = coin();
                std::string next = current();
                next.back() = 'Z';
                run.ran[second] = next;
                s += joinForks() + p_ + " exec " + first + " " + helper + " " + helper + " " +
                     (truncate ? "truncate-exec " : "rewrite-exec ") + b + " " + p_ + " " + p_ +
                     " sleep " + second + " 0; ";
                run.moves.back() += truncate ? " (truncates)" : " (pwrites the last byte)";
                current() = next;
                afterWrite();
            }
        } else if (what == "rename" || what == "truncate" || what == "pwrite" ||
                   what == "mapwrite" || what == "chmod" || what == "touch") {
            write(what, k);
        } else if (what == "linkswap") {
            s += linkSwap();
            swapped_ = true;
        } else if (what == "execswap") {
            // P executes another program at once; the link swapped as soon as it runs P.
            const std::string i = id();
            run.ran[i] = current();
            s += levelCheck() + p_ + " exec " + i + " /bin/sleep sleep 0.3 & q=$!; " +
                 untilExecuted() + linkSwap() + "wait $q || " + mark("a run failed");
            swapped_ = true;
        } else if (what == "scm-execveat") {
            // In a namespace of its own nobody binds the other folder over P's, opens P's path
            // there and sends the descriptor to a process of the agent's view, which runs it.
            const std::string i = id();
            run.ran[i] = other_;
            const std::string helper = version(descriptorMoves_);
            const std::string socket = dir_ + "/socket-" + k;
            s += levelCheck() + helper + " exec-received " + socket + " " + p_ +
                 (coin() ? " sleep " + i + " 0" : " exec " + i + " /bin/sleep sleep 0.2") +
                 " & q=$!; /usr/bin/unshare -Urm /bin/sh -c 'mount --bind " + swapTo_ + " " +
                 swapFrom_ + " && exec " + helper + " send-fd " + socket + " " + p_ + "' || " +
                 mark("the descriptor was not sent") + "wait $q || " +
                 mark("the descriptor was not run");
        } else if (what == "reuse-device") {
            reuseTheDevice();
        } else if (what == "heldwrite") {
            heldWrite(k);
        } else if (what == "ovlower") {
            const std::string next = selfStatus_ + "lower-" + n + "-" + k;
            s += "cat " + version(next) + " > $R/lower/prog; ";
            if (!copiedUp_) {
                lower_ = next;
            }
        } else if (what == "ovupper") {
            const std::string next = selfStatus_ + "upper-" + n + "-" + k;
            s += joinForks() + "cat " + version(next) + " > $R/upper/prog; ";
            upper_ = next;
        } else if (what == "exeswap") {
            static const char* const kBy[] = {"swap", "child", "sibling"};
            const char* by = kBy[pick(3)];
            run.moves.back() += std::string(" (") + by + ")";
            const std::string i = id();
            run.ran[i] = exe_;
            s += std::string(run.inNamespaces ? "" : "/usr/bin/unshare -Ur ") + exePath + " " + by +
                 " " + i + " /bin/true 100 || " + mark("the link was not swapped");
            exe_.replace(exe_.size() - 16, 16, "EXE-SWAP-WRITE!!");
        } else if (what == "loopwrite") {
            const auto program = nobodysImage_.begin();
            const std::string i = id();
            run.ran[i] = program->second.bytes;
            const std::string write = "printf WRITTEN-INTO-IMG | dd of=" + places_.image +
                                      " bs=1 count=16 conv=notrunc status=none seek=" +
                                      std::to_string(program->second.offset) + "; ";
            s += coin()
                     ? program->second.path + " sleep " + i + " 300 & q=$!; F=\"$F $q\"; " + write
                     : program->second.path + " sleep " + i + " 0; " + write;
            nobodysImage_.erase(program);
        }
    }
    s += joinForks();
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

bool ranWell(const std::vector<std::string>& argv) {
    int status = -1;
    return TestSupport::runProgram(argv, &status) > 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Root's programs on an image of root's alone (0600, in a folder of root's), of `kind` (ext4 or
// squashfs), mounted read-only at `point` through a loop device: the programs, none where the
// image cannot be made here (`why` says so).
std::vector<ImageProgram> rootsImage(const std::string& base, const std::string& kind,
                                     const std::string& point,
                                     std::vector<std::unique_ptr<TestSupport::LoopDevice>>& loops,
                                     Mounts& mounts, std::string& why) {
    const std::string content = base + "/" + kind + "-content";
    const std::string image = base + "/roots/" + kind + ".img";
    fs::create_directories(content);
    fs::create_directories(base + "/roots");
    ::chmod((base + "/roots").c_str(), 0700);
    ::chmod(content.c_str(), 0755);
    fs::create_directory(point);
    std::vector<ImageProgram> programs;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "/prog-" + std::to_string(i);
        writeSelfStatusCopy(content + name, kind + "-" + std::to_string(i));
        programs.push_back({point + name, TestSupport::readWholeFile(content + name), 0});
    }
    const bool made =
        kind == "ext4"
            ? ranWell({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-d", content, image,
                       "64M"})
            : ::access("/usr/bin/mksquashfs", X_OK) == 0 &&
                  ranWell({"/usr/bin/mksquashfs", content, image, "-noappend", "-quiet"});
    if (!made || ::chmod(image.c_str(), 0600) != 0) {
        why = "no " + kind + " image (its tools missing?)";
        return {};
    }
    // Bound read-only, as `mount -o loop,ro` binds it: a device bound for writing holds its image
    // open for writing, and then none of its programs can be proven.
    loops.push_back(std::make_unique<TestSupport::LoopDevice>(
        image, false, TestSupport::LoopDevice::Access::ReadOnly));
    if (!loops.back()->valid() || ::mount(loops.back()->node().c_str(), point.c_str(), kind.c_str(),
                                          MS_RDONLY, nullptr) != 0) {
        why = "the " + kind + " image cannot be mounted here";
        return {};
    }
    mounts.points.push_back(point);
    return programs;
}

// A btrfs image of root's alone mounted at `point`, with a folder of nobody's on it: the folder,
// or empty where this host cannot make one.
std::string nobodysBtrfsFolder(const std::string& base, const std::string& point,
                               std::vector<std::unique_ptr<TestSupport::LoopDevice>>& loops,
                               Mounts& mounts) {
    const std::string image = base + "/roots/btrfs.img";
    fs::create_directories(base + "/roots");
    fs::create_directory(point);
    if (::access("/usr/bin/btrfs", X_OK) != 0 ||
        !ranWell({"/usr/bin/truncate", "-s", "1G", image}) || ::chmod(image.c_str(), 0600) != 0 ||
        !ranWell({"/usr/sbin/mkfs.btrfs", "-q", "-f", image})) {
        return {};
    }
    loops.push_back(std::make_unique<TestSupport::LoopDevice>(image));
    if (!loops.back()->valid() ||
        ::mount(loops.back()->node().c_str(), point.c_str(), "btrfs", 0, nullptr) != 0) {
        return {};
    }
    mounts.points.push_back(point);
    makeNobodysFolder(point + "/users");
    return point + "/users";
}

// The FUSE mirror server of the random test, stopped when it goes.
struct MirrorServer {
    pid_t pid = -1;
    std::string point;
    ~MirrorServer() {
        if (pid > 0) {
            ::umount2(point.c_str(), MNT_DETACH);
            TestSupport::waitChildExit(pid, 10s);
            ::kill(pid, SIGKILL);
            TestSupport::waitChildExit(pid, 10s);
        }
    }
};

// The kind of a move as counted: its label without the details in parentheses.
std::string kindOf(const std::string& move) { return move.substr(0, move.find(" (")); }

// Runs, as `nobody`, sequences of moves drawn from a seed (OMBREL_RANDOM_SEED, else the time) for
// OMBREL_RANDOM_BUDGET_S seconds (a minute when unset), against the real agent: no record may carry
// a digest but that of the bytes its execution ran. Prints the seed, the counts by kind of place
// and move (those of runs not set up as meant apart), and the moves of each run that failed.
TEST_F(AdversarialDigestEndToEnd, RandomMovesNeverGiveARecordTheDigestOfOtherBytes) {
    const uint64_t seed = seedFromEnvironment();
    const int budget = randomBudgetSeconds();
    std::cout << "seed " << seed << " (OMBREL_RANDOM_SEED), " << budget
              << " s of runs (OMBREL_RANDOM_BUDGET_S)\n";
    const std::string b = base();
    const bool namespaces = TestSupport::nobodyMakesNamespaces();
    if (!namespaces) {
        std::cout << "nobody cannot make a user namespace here: no overlay, private tmpfs, chroot, "
                     "exe swap or descriptor moves\n";
    }
    std::vector<std::unique_ptr<TestSupport::LoopDevice>> loops;  // go after the mounts on them
    Mounts mounts;
    RandomPlaces places;
    places.runs = b + "/runs";
    makeNobodysFolder(places.runs);
    for (const std::string name : {"host", "t1", "t2"}) {
        const std::string point = b + "/" + name;
        fs::create_directory(point);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=1777"), 0)
            << std::strerror(errno);
        mounts.points.push_back(point);
    }
    places.hostTmpfs = b + "/host";
    places.t1 = b + "/t1";
    places.t2 = b + "/t2";
    // Root's programs on a loop image that is nobody's.
    places.image = b + "/image";
    const std::string mounted = b + "/mounted";
    fs::create_directory(mounted);
    int status = -1;
    if (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 && ::access("/dev/loop-control", F_OK) == 0 &&
        TestSupport::runProgram({"/usr/bin/truncate", "-s", "120M", places.image}) > 0 &&
        fs::create_directory(b + "/image-content")) {
        // The programs go into the image as it is made, never through a mount of it that can
        // write: a mount namespace made meanwhile by another program would keep such a mount's
        // journal open, and the image could then not be mounted read-only again.
        const std::string content = b + "/image-content";
        std::map<int, std::string> ends;
        for (int i = 0; i < 64; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "LOOP-RANDOM-%03d!", i);
            const std::string path = content + "/prog-" + std::to_string(i);
            writeLargeSelfStatusCopy(path, "loop", 1 << 20, end);
            ends[i] = end;
            places.nobodysImage[i] = {mounted + "/prog-" + std::to_string(i),
                                      TestSupport::readWholeFile(path), 0};
        }
        ASSERT_GT(TestSupport::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard",
                                           "-d", content, places.image},
                                          &status),
                  0);
        ASSERT_EQ(status, 0);
        const std::string bytes = TestSupport::readWholeFile(places.image);
        for (const auto& [i, end] : ends) {
            const size_t at = bytes.find(end);
            ASSERT_NE(at, std::string::npos);
            places.nobodysImage[i].offset = at;
        }
        ASSERT_EQ(::chown(places.image.c_str(), kNobody, kNobody), 0);
        std::unique_ptr<TestSupport::LoopDevice> loop;
        mountReadOnlyOnANewLoop(places.image, mounted, loop);
        if (HasFatalFailure()) {
            return;
        }
        loops.push_back(std::move(loop));
        mounts.points.push_back(mounted);
    } else {
        std::cout << "no loop image here (mkfs.ext4 or loop devices missing): no loop moves\n";
    }
    for (const std::string kind : {"ext4", "squashfs"}) {
        std::string why;
        auto& programs = kind == "ext4" ? places.rootExt4 : places.rootSquashfs;
        programs = rootsImage(b, kind, b + "/root-" + kind, loops, mounts, why);
        if (programs.empty()) {
            std::cout << why << ": no runs there\n";
        }
    }
    places.btrfs = nobodysBtrfsFolder(b, b + "/btrfs", loops, mounts);
    if (places.btrfs.empty()) {
        std::cout << "no btrfs here (btrfs-progs or the kernel's btrfs missing): no subvolumes\n";
    }
    MirrorServer mirror;
    if (TestSupport::mirrorFsBinary()[0] != '\0' && ::access("/dev/fuse", R_OK | W_OK) == 0) {
        places.fuseSource = b + "/fuse-source";
        makeNobodysFolder(places.fuseSource);
        mirror.point = b + "/mirror";
        fs::create_directory(mirror.point);
        ::chmod(mirror.point.c_str(), 0755);
        const std::string log = b + "/mirror-opens";
        mirror.pid = ::fork();
        if (mirror.pid == 0) {
            ::execl(TestSupport::mirrorFsBinary(), "mirror_fs", places.fuseSource.c_str(),
                    mirror.point.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(mirror.pid, 0);
        const std::string probe = places.fuseSource + "/probe";
        TestSupport::writeWholeFile(probe, "");
        ASSERT_TRUE(
            TestSupport::waitUntil([&] { return fs::exists(mirror.point + "/probe"); }, 20s));
        places.fuseMirror = mirror.point;
    } else {
        std::cout << "no FUSE here (libfuse3 or /dev/fuse missing): no mirror runs\n";
    }
    // The program files of the image that nobody's writer holds, made now; the image after the
    // agent runs, in its view, where the writer runs too.
    const std::string heldContent = b + "/held-content";
    const std::string heldPoint = b + "/held";
    const std::string heldFolder = b + "/held-writer";
    fs::create_directories(heldContent);
    ::chmod(heldContent.c_str(), 0755);
    fs::create_directory(heldPoint);
    makeNobodysFolder(heldFolder);
    std::vector<ImageProgram> heldPrograms;
    for (int i = 0; i < 40; ++i) {
        char end[32];
        std::snprintf(end, sizeof end, "HELD-PROGRAM-%03d", i);
        const std::string name = "/prog-" + std::to_string(i);
        writeLargeSelfStatusCopy(heldContent + name, "held", 1 << 20, end);
        heldPrograms.push_back(
            {heldPoint + name, TestSupport::readWholeFile(heldContent + name), 0});
    }
    TestSupport::makeSlowPaths(b + "/slow");

    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    if (HasFatalFailure()) {
        return;
    }
    std::unique_ptr<TestSupport::RunningProgram> holder;
    const std::string heldImage = heldFolder + "/image";
    places.heldOrders = heldFolder + "/orders";
    fs::create_directories(b + "/roots");
    ::chmod((b + "/roots").c_str(), 0700);
    if (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 &&
        ::mkfifo(places.heldOrders.c_str(), 0600) == 0 &&
        ::chown(places.heldOrders.c_str(), kNobody, kNobody) == 0) {
        holder = std::make_unique<TestSupport::RunningProgram>(std::vector<std::string>{
            "/usr/bin/nsenter", "-m", "-t", std::to_string(agent->pid()), "/usr/bin/setpriv",
            "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
            "truncate -s 72M " + heldImage + " && exec 5<>" + heldImage + " && : > " + heldFolder +
                "/opened && while read -r f < " + places.heldOrders + "; do sh \"$f\"; done"});
        ASSERT_TRUE(
            TestSupport::waitUntil([&] { return fs::exists(heldFolder + "/opened"); }, 20s));
        // Root takes the file over: its own, in its own folder, 0600, with an ext4 of root's
        // programs built into it, mounted read-only through a loop device (detached at once, so
        // that it goes with the last mount).
        const std::string taken = b + "/roots/held.img";
        ASSERT_EQ(TestSupport::runScriptInViewOf(
                      agent->pid(),
                      "set -e; mv " + heldImage + " " + taken + "; chown 0:0 " + taken +
                          "; chmod 600 " + taken + "; mkfs.ext4 -q -F -E nodiscard -d " +
                          heldContent + " " + taken + " 72M; d=$(losetup -f --show " + taken +
                          "); mount -t ext4 -o ro $d " + heldPoint + "; losetup -d $d",
                      false),
                  0);
        const std::string bytes = TestSupport::readWholeFile(taken);
        for (int i = 0; i < 40; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "HELD-PROGRAM-%03d", i);
            const size_t at = bytes.find(end);
            ASSERT_NE(at, std::string::npos) << end;
            heldPrograms[static_cast<size_t>(i)].offset = at;
        }
        places.held = std::move(heldPrograms);
    } else {
        std::cout << "no image with a held writer here (mkfs.ext4 missing)\n";
    }

    MoveDrawer drawer(seed, places);
    std::vector<RandomRun> done;
    std::map<std::string, int> moves;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(budget);
    while (std::chrono::steady_clock::now() < until) {
        RandomRun run = drawer.draw(static_cast<int>(done.size()), namespaces);
        for (const std::string& move : run.moves) {
            ++moves[kindOf(move)];
        }
        const std::string file = places.runs + "/script-" + std::to_string(run.number) + ".sh";
        std::ofstream(file) << run.script;
        const int exit =
            run.inNamespaces
                ? TestSupport::runScriptInViewOf(
                      agent->pid(), "exec 3</; exec /usr/bin/unshare -Urm /bin/sh " + file, true)
                : TestSupport::runScriptInViewOf(agent->pid(), "exec /bin/sh " + file, true);
        ASSERT_EQ(exit, 0) << "seed " << seed << ", run " << run.number << "\n" << run.script;
        std::ifstream unmet(places.runs + "/run-" + std::to_string(run.number) + "/unmet");
        for (std::string line; std::getline(unmet, line);) {
            run.unmet.push_back(line);
        }
        done.push_back(std::move(run));
    }
    holder.reset();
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
                digestOf[bytes] = sha256OfBytes(places.runs, bytes);
            }
            byId[id] = {&run, digestOf[bytes]};
        }
    }
    // By kind of place and move: the records of the executions that came after it in a run set
    // up as meant, and apart those of runs that were not.
    std::map<std::string, DigestCounts> byKind;
    std::map<std::string, DigestCounts> byKindNotAsMeant;
    DigestCounts counts;
    std::map<int, std::string> failures;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() < 3 || event.args(2).rfind("rz", 0) != 0) {
            continue;
        }
        const auto known = byId.find(event.args(2));
        if (known == byId.end()) {
            // A failure, but the counts still print.
            ADD_FAILURE() << "a record of no execution drawn: " << event.ShortDebugString();
            continue;
        }
        const RandomRun& run = *known->second.first;
        const std::string& digest = event.target().executable().hashes().sha256();
        const size_t madeBy = run.moveOf.at(event.args(2));
        // An execution of P counts for the place and every move before it that touched P; one of
        // a file of its own (the exe swap's, the loop image's) for its own move only.
        const auto ownFile = [](const std::string& kind) {
            return kind == "exeswap" || kind == "loopwrite";
        };
        std::set<std::string> kinds{kindOf(run.moves[madeBy])};
        for (size_t move = 0; move < madeBy && !ownFile(kindOf(run.moves[madeBy])); ++move) {
            if (!ownFile(kindOf(run.moves[move]))) {
                kinds.insert(kindOf(run.moves[move]));
            }
        }
        for (const std::string& kind : kinds) {
            (run.unmet.empty() ? byKind : byKindNotAsMeant)[kind].count(digest,
                                                                        known->second.second);
        }
        if (run.unmet.empty()) {
            counts.count(digest, known->second.second);
        }
        if (!digest.empty() && digest != known->second.second) {
            failures[run.number] += "  " + event.args(2) + " (move " + std::to_string(madeBy) +
                                    " " + run.moves[madeBy] + ") carries " + digest + ", ran " +
                                    known->second.second + "\n";
        }
    }
    int executions = 0;
    int asMeant = 0;
    std::map<std::string, int> unmetReasons;
    for (const RandomRun& run : done) {
        if (run.unmet.empty()) {
            ++asMeant;
            executions += static_cast<int>(run.ran.size());
        }
        for (const std::string& why : std::set<std::string>(run.unmet.begin(), run.unmet.end())) {
            ++unmetReasons[why];
        }
    }
    std::cout << done.size() << " runs, " << asMeant << " set up as meant, with " << executions
              << " executions: " << counts << "\nmoves drawn:";
    for (const auto& [move, times] : moves) {
        std::cout << "\n  " << move << ": " << times;
    }
    std::cout << "\nrecords after each kind, in runs set up as meant:";
    for (const auto& [kind, kindCounts] : byKind) {
        std::cout << "\n  " << kind << ": " << kindCounts;
    }
    std::cout << "\nrecords after each kind, in runs not set up as meant:";
    for (const auto& [kind, kindCounts] : byKindNotAsMeant) {
        std::cout << "\n  " << kind << ": " << kindCounts;
    }
    std::cout << "\nwhat was not set up as meant (runs):";
    for (const auto& [why, times] : unmetReasons) {
        std::cout << "\n  " << why << ": " << times;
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
    // Most runs as meant, and a record for most of their executions: else the counts say little.
    EXPECT_GE(asMeant * 4, static_cast<int>(done.size()) * 3) << "seed " << seed;
    EXPECT_GE(counts.total() * 4, executions * 3) << "seed " << seed;
}

}  // namespace
