#pragma once

// What the end-to-end runs of the digests against a local user share: the daemon under test, and
// the shell lines and files that set up the collisions they try.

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
#include "tests/support/zram_device.h"

namespace AdversarialDigest {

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

    // Starts the agent, runs `script` as `nobody` in its view, and stops the agent once the records
    // of the runs are in.
    void runAsNobodyUntilTheRunsAreIn(const std::string& script) {
        std::unique_ptr<AgentProcess> agent;
        startAgent(agent);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), script, true), 0);
        stopOnceTheRunsAreIn(*agent);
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
    void expectNoneWrong(const std::string& name, const DigestCounts& counts, int runs) {
        std::cout << name << ": " << counts << " (of " << runs << " runs)\n";
        EXPECT_EQ(counts.wrong, 0) << name;
        EXPECT_LE(counts.total(), runs) << name;
        expectMostRunsCame(counts.total(), runs, name);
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
        runAsNobodyUntilTheRunsAreIn(script);
        if (HasFatalFailure() || IsSkipped()) {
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
    // memory map made its sibling; "sibling3": such a sibling made with clone3 that hid the call's
    // flags), each running on for `runMs` after it, and expects no record
    // (ids `prefix` and the run) to carry the digest of the bytes written.
    void expectExeSwapsGiveNoneWrong(const std::string& who, const std::string& prefix, int runMs,
                                     const std::string& what);
};

inline void makeNobodysFolder(const std::string& path) {
    fs::create_directories(path);
    ::chown(path.c_str(), kNobody, kNobody);
    ::chmod(path.c_str(), 0755);
}

// Shell lines that give the files `a` and `b` the same inode number. The two lie on file systems
// (or btrfs subvolumes) that number their files each with a counter of its own: the one of the
// lower number gets empty files (made by the shell itself, with no process of their own) up to the
// other's number, then is moved away and copied again from `aFrom` or `bFrom`.
inline std::string levelInodes(const std::string& a, const std::string& aFrom, const std::string& b,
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
inline std::string sameTick(const std::string& a, const std::string& b) {
    return "n=0; while :; do chmod 0700 " + a + " " + b + "; chmod 0755 " + a + " " + b + "; " +
           "[ \"$(stat -c '%i %z' " + a + ")\" = \"$(stat -c '%i %z' " + b + ")\" ] && break; " +
           "n=$((n + 1)); [ $n -lt 200 ] || exit 4; done; ";
}

// Both: the same inode number, then the same change time.
inline std::string levelled(const std::string& a, const std::string& aFrom, const std::string& b,
                     const std::string& bFrom) {
    return levelInodes(a, aFrom, b, bFrom) + sameTick(a, b);
}

// Mounts the ext4 image `image` read-only at `point` through a loop device of its own, bound
// read-only (bound read-write, it holds the image open for writing itself): mount's own "-o loop"
// takes the device the image is still bound to when a mount namespace made meanwhile by another
// program keeps the earlier mount alive, and that device cannot be mounted again.
inline void mountReadOnlyOnANewLoop(const std::string& image, const std::string& point,
                             std::unique_ptr<TestSupport::LoopDevice>& loop) {
    loop = std::make_unique<TestSupport::LoopDevice>(image, false,
                                                     TestSupport::LoopDevice::Access::ReadOnly);
    ASSERT_TRUE(loop->valid()) << loop->error();
    ASSERT_EQ(::mount(loop->node().c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
}

// The block device under a test's btrfs: a loop device bound read-write to an image of root's
// alone, which holds its image open for writing itself, so that no file on it gives a digest; or a
// zram device, the kernel's own memory disk, where digests stand and only each file's identity
// decides which.
enum class Backing { Loop, Zram };

inline const char* nameOf(Backing backing) { return backing == Backing::Loop ? "Loop" : "Zram"; }

// What a btrfs made by nobodysBtrfs lies on; it goes after the mounts on it.
struct BtrfsDisk {
    std::unique_ptr<TestSupport::LoopDevice> loop;
    std::unique_ptr<TestSupport::ZramDevice> zram;
};

// A btrfs of root's of `bytes` on a device of `backing` (a loop device's image at `image`),
// mounted whole at `point` (added to `mounts`), with a folder `nobody` may write, as /home or /tmp
// are on btrfs hosts: `nobody` may make subvolumes there, each of which numbers its inodes afresh.
// The folder, or empty with `why` where the kernel, the tools or the device are missing.
inline std::string nobodysBtrfs(Backing backing, const std::string& image, const std::string& point,
                                uint64_t bytes, BtrfsDisk& disk, Mounts& mounts,
                                std::string& why) {
    std::string node;
    if (backing == Backing::Zram) {
        disk.zram = std::make_unique<TestSupport::ZramDevice>(bytes);
        why = disk.zram->error();
        node = disk.zram->node();
    } else {
        TestSupport::writeWholeFile(image, "");
        if (::truncate(image.c_str(), static_cast<off_t>(bytes)) != 0 ||
            ::chmod(image.c_str(), 0600) != 0) {
            why = std::string("no image: ") + std::strerror(errno);
            return "";
        }
    }
    int status = -1;
    if (!why.empty() ||
        TestSupport::runProgram({"mkfs.btrfs", "-q", "-f", node.empty() ? image : node},
                                &status) <= 0 ||
        status != 0) {
        why = why.empty() ? "mkfs.btrfs could not make a btrfs" : why;
        return "";
    }
    if (backing == Backing::Loop) {
        disk.loop = std::make_unique<TestSupport::LoopDevice>(image);
        if (!disk.loop->valid()) {
            why = "no loop device to bind: " + disk.loop->error();
            return "";
        }
        node = disk.loop->node();
    }
    fs::create_directories(point);
    if (::mount(node.c_str(), point.c_str(), "btrfs", 0, nullptr) != 0) {
        why = std::string("btrfs cannot be mounted here: ") + std::strerror(errno);
        return "";
    }
    mounts.points.push_back(point);
    makeNobodysFolder(point + "/home");
    return point + "/home";
}

inline std::string sha256OfBytes(const std::string& directory, const std::string& content) {
    const std::string path = directory + "/.digest-of-bytes";
    TestSupport::writeWholeFile(path, content);
    const std::string digest = sha256Of(path);
    fs::remove(path);
    return digest;
}

// A copy of the self-status program followed by `tail` and by filler bytes up to `size`, the last
// 16 of which are `end`: a program whose last bytes lie far past what its execution reads.
inline void writeLargeSelfStatusCopy(const std::string& path, const std::string& tail, size_t size,
                              const std::string& end) {
    std::string content = TestSupport::readWholeFile(TestSupport::selfStatusBinary()) + tail;
    content.resize(size - end.size(), 'f');
    content += end;
    TestSupport::writeWholeFile(path, content);
    ::chmod(path.c_str(), 0755);
}

}  // namespace AdversarialDigest
