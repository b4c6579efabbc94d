// The running daemon, with the modern BPF probe, against bytes that change beneath a file that
// shows no change: root's read-only loop image written in place between runs, and an overlay
// that copies metadata alone, whose file shows root's owner and mode while its bytes lie in
// another layer's file. Each run's record carries the digest of what it ran, or none.

#include <sys/xattr.h>

#include "tests/pipeline/adversarial_digest_e2e.h"

namespace {

using namespace AdversarialDigest;

class BytesBelowEndToEnd : public AdversarialDigestEndToEnd {
protected:
    // Starts the agent, runs `script` as root in its view (stopping at the first failing line),
    // stops it once the runs are in, and counts the records of act "sleep" whose id starts with
    // `prefix` against `ran`.
    void runAsRootAndCount(const std::string& script, const std::string& prefix,
                           const std::map<std::string, std::string>& ran,
                           const std::map<std::string, std::string>& known, DigestCounts& counts) {
        std::unique_ptr<AgentProcess> agent;
        startAgent(agent);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(TestSupport::runScriptInViewOf(agent->pid(), "set -e; " + script, false), 0);
        stopOnceTheRunsAreIn(*agent);
        // A loaded host may keep the sink from reading a file in time: those go without one.
        std::cout << "handed on without a digest for lack of time: "
                  << TestSupport::handedOnWithoutDigest(root_.logText()) << "\n";
        count("sleep", prefix, ran, known, counts);
    }
};

// The bytes of `path` with `bytes` written at `offset`.
std::string withBytesAt(const std::string& path, const std::string& bytes, size_t offset) {
    std::string content = TestSupport::readWholeFile(path);
    content.replace(offset, bytes.size(), bytes);
    return content;
}

// Shell lines that write `bytes` into `file` at `offset` in place, as `who` ("" for root).
std::string writeAt(const std::string& file, const std::string& bytes, size_t offset,
                    const std::string& who = "") {
    return who + "sh -c 'printf " + bytes + " | dd of=" + file +
           " bs=1 count=" + std::to_string(bytes.size()) +
           " conv=notrunc status=none seek=" + std::to_string(offset) + "'; ";
}

// Shell lines that drop the cached pages of `file` and check that it now reads as `expected`, so
// that the next run executes what the test says it does.
std::string dropAndCheck(const std::string& file, const std::string& expected) {
    return "dd if=" + file + " iflag=nocache count=0 status=none; cmp -s " + file + " " + expected +
           "; ";
}

// The start of the ids of this program's runs of `kind`: the agent sees the runs of every test
// on the host, another checkout's running this one at the same time included.
std::string ownIds(const std::string& kind) { return kind + std::to_string(::getpid()) + "p"; }

constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Root's 0644 ext4 image, bound read-only to its loop device and mounted read-only, holding root's
// program: between runs root writes other bytes at the program's last bytes in the image file
// (the program's own status stays the same, only the image's change time moves) and drops the
// program's cached pages, then writes the first bytes back. Each run waits a little more than a
// tick of the file times after the write, so that the image has settled by then: a record may
// carry its run's digest, never the other content's. The first run of each round is written
// over as soon as it ends, most often before the agent reads it, which then gives no digest; the
// second is left a second before the next write, so that the agent can read it in time.
TEST_F(BytesBelowEndToEnd, ARootsReadOnlyLoopImageWrittenInPlaceBetweenRuns) {
    const std::string b = base();
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/dev/loop-control", F_OK) != 0 ||
        ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no mkfs.ext4, setpriv or loop devices here";
    }
    const int rounds = TestSupport::setting("OMBREL_BYTES_BELOW_ROUNDS", 20);
    constexpr size_t kProgramBytes = 1 << 20;
    const std::string content = b + "/content";
    const std::string mounted = b + "/mounted";
    const std::string image = b + "/image";
    fs::create_directories(content);
    fs::create_directories(mounted);
    writeLargeSelfStatusCopy(content + "/prog", "image", kProgramBytes, "IMAGE-PROGRAM-A!");
    const std::string first = b + "/first";
    const std::string second = b + "/second";
    fs::copy_file(content + "/prog", first);
    TestSupport::writeWholeFile(
        second, withBytesAt(content + "/prog", "IMAGE-PROGRAM-B!", kProgramBytes - 16));
    int status = -1;
    ASSERT_GT(TestSupport::runProgram({"/usr/bin/truncate", "-s", "32M", image}), 0);
    ASSERT_GT(
        TestSupport::runProgram(
            {"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-d", content, image}, &status),
        0);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    const size_t at = TestSupport::readWholeFile(image).find("IMAGE-PROGRAM-A!");
    ASSERT_NE(at, std::string::npos);
    std::unique_ptr<TestSupport::LoopDevice> loop;  // goes after the mount on it
    Mounts mounts;
    mountReadOnlyOnANewLoop(image, mounted, loop);
    if (HasFatalFailure()) {
        return;
    }
    mounts.points.push_back(mounted);
    const std::map<std::string, std::string> known = {{sha256Of(first), "the first bytes"},
                                                      {sha256Of(second), "the second bytes"}};
    std::map<std::string, std::string> ran;
    std::string script;
    const std::string prog = mounted + "/prog";
    const std::string l3 = ownIds("l3");
    for (int round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        ran[l3 + "a-" + n] = sha256Of(first);
        ran[l3 + "b-" + n] = sha256Of(second);
        script += prog + " sleep " + l3 + "a-" + n + " 0; " +
                  writeAt(image, "IMAGE-PROGRAM-B!", at) + dropAndCheck(prog, second) +
                  "sleep 1.1; " + prog + " sleep " + l3 + "b-" + n + " 0; sleep 1; " +
                  writeAt(image, "IMAGE-PROGRAM-A!", at) + dropAndCheck(prog, first) +
                  "sleep 1.1; ";
    }
    DigestCounts counts;
    runAsRootAndCount(script, l3, ran, known, counts);
    expectNoneWrong("a read-only loop image written in place", counts, 2 * rounds);
    if (IsSkipped()) {
        return;  // too few runs came to judge how many carried their digest
    }
    // Settled before the run and left a second after it, the image gives digests: a loaded host
    // may only keep the agent from reading some in time.
    DigestCounts left;
    count("sleep", l3 + "b-", ran, known, left);
    std::cout << "image runs left a second: " << left << "\n";
    expectShareUnlessDropped(left.right * 4 >= rounds,
                             "image runs left a second with their digest: " + toText(left));
}

// Root's overlays with metadata-only copy-up, each case a program whose bytes lie in a layer file
// that someone writes between runs, the first bytes written back after the next run:
//   - `nobody`'s 0755 lower program, given to root by a chown through the overlay;
//   - root's 0777 lower program, made 0755 by a chmod through the overlay, written by `nobody`;
//   - a data-only layer: the lower file, root's 0755, redirects to `nobody`'s data file;
//   - the same with root's own data file, which root writes (and each run waits until it has
//     settled): the one case where the file that holds the bytes may give its digest.
// Every merged file shows root's owner, mode 0755 and a change time that no write moves.
TEST_F(BytesBelowEndToEnd, AnOverlayThatCopiesMetadataAloneKeepsTheBytesInAnotherLayersFile) {
    const std::string b = base();
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no setpriv here";
    }
    const int rounds = TestSupport::setting("OMBREL_BYTES_BELOW_ROUNDS", 10);
    Mounts mounts;
    struct Case {
        std::string name;
        std::string id;
        bool dataOnly;
        uid_t owner;
        mode_t mode;
        std::string through;  // the shell command run through the overlay, on the merged file
        std::string writer;   // who writes the data file
        bool settles;         // each run waits until the write has settled
    };
    const std::vector<Case> cases = {
        {"a user's lower file chowned through the overlay", "m2c", false, kNobody, 0755,
         "chown 0:0", kAsNobody, false},
        {"root's 0777 lower file chmodded through the overlay", "m2m", false, 0, 0777, "chmod 755",
         kAsNobody, false},
        {"a data-only layer's file of a user", "m2d", true, kNobody, 0755, "", kAsNobody, false},
        {"a data-only layer's file of root's, written by root", "m2r", true, 0, 0755, "", "", true},
    };
    std::map<std::string, std::string> known;
    std::map<std::string, std::map<std::string, std::string>> ranOf;
    std::string script;
    for (const Case& c : cases) {
        const std::string dir = b + "/" + c.id;
        for (const char* folder : {"lower", "data", "upper", "work", "merged"}) {
            fs::create_directories(dir + "/" + std::string(folder));
        }
        const std::string data = dir + (c.dataOnly ? "/data/bytes" : "/lower/prog");
        writeLargeSelfStatusCopy(data, c.id, 1 << 20, "LAYER-PROGRAM-A!");
        const std::string first = dir + "/first";
        const std::string second = dir + "/second";
        fs::copy_file(data, first);
        TestSupport::writeWholeFile(second, withBytesAt(data, "LAYER-PROGRAM-B!", (1 << 20) - 16));
        known[sha256Of(first)] = c.id + "'s first bytes";
        known[sha256Of(second)] = c.id + "'s second bytes";
        ASSERT_EQ(::chown(data.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
        std::string options;
        if (c.dataOnly) {
            // Root's metadata-only lower file, of the data file's size, naming it from the data
            // layer's root.
            const std::string lower = dir + "/lower/prog";
            TestSupport::writeWholeFile(lower, "");
            ASSERT_EQ(::truncate(lower.c_str(), 1 << 20), 0);
            ASSERT_EQ(::chmod(lower.c_str(), 0755), 0);
            ASSERT_EQ(::setxattr(lower.c_str(), "trusted.overlay.metacopy", "", 0, 0), 0);
            ASSERT_EQ(::setxattr(lower.c_str(), "trusted.overlay.redirect", "/bytes", 6, 0), 0);
            options =
                "lowerdir=" + dir + "/lower::" + dir + "/data,metacopy=on,redirect_dir=follow";
        } else {
            options = "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir=" + dir +
                      "/work,metacopy=on";
        }
        ASSERT_EQ(::mount("overlay", (dir + "/merged").c_str(), "overlay", 0, options.c_str()), 0)
            << c.name << ": " << std::strerror(errno);
        mounts.points.push_back(dir + "/merged");
        const std::string prog = dir + "/merged/prog";
        if (!c.through.empty()) {
            int status = -1;
            ASSERT_GT(TestSupport::runProgram({"/bin/sh", "-c", c.through + " " + prog}, &status),
                      0);
            ASSERT_EQ(status, 0) << c.through;
        }
        struct stat shown {};
        ASSERT_EQ(::stat(prog.c_str(), &shown), 0);
        ASSERT_EQ(shown.st_uid, 0u) << c.name;
        ASSERT_EQ(shown.st_mode & 07777, 0755u) << c.name;
        const std::string settle = c.settles ? "sleep 1.1; " : "";
        const std::string left = c.settles ? "sleep 1; " : "";
        const std::string ids = ownIds("m2") + c.id.substr(2);
        for (int round = 0; round < rounds; ++round) {
            const std::string n = std::to_string(round);
            ranOf[c.id][ids + "a-" + n] = sha256Of(first);
            ranOf[c.id][ids + "b-" + n] = sha256Of(second);
            script += prog + " sleep " + ids + "a-" + n + " 0; " +
                      writeAt(data, "LAYER-PROGRAM-B!", (1 << 20) - 16, c.writer) +
                      dropAndCheck(prog, second) + settle + prog + " sleep " + ids + "b-" + n +
                      " 0; " + left + writeAt(data, "LAYER-PROGRAM-A!", (1 << 20) - 16, c.writer) +
                      dropAndCheck(prog, first) + settle;
        }
    }
    std::map<std::string, std::string> ran;
    for (const auto& [id, runs] : ranOf) {
        ran.insert(runs.begin(), runs.end());
    }
    DigestCounts all;
    runAsRootAndCount(script, ownIds("m2"), ran, known, all);
    if (HasFatalFailure()) {
        return;
    }
    for (const Case& c : cases) {
        DigestCounts counts;
        count("sleep", ownIds("m2") + c.id.substr(2), ranOf[c.id], known, counts);
        expectNoneWrong(c.name, counts, 2 * rounds);
        if (c.owner != 0 || c.mode != 0755) {
            // Bytes another user may write give no digest at all.
            EXPECT_EQ(counts.right, 0) << c.name;
        } else if (!IsSkipped()) {
            // Root's data file, settled before each run and left a second after the second of
            // each round, gives digests, as the image above does.
            DigestCounts left;
            count("sleep", ownIds("m2") + c.id.substr(2) + "b-", ranOf[c.id], known, left);
            std::cout << c.name << ": runs left a second: " << left << "\n";
            expectShareUnlessDropped(left.right * 4 >= rounds,
                                     c.name + ": runs left a second: " + toText(left));
        }
    }
    std::cout << "all: " << all << "\n";
}

}  // namespace
