// The running daemon, with the modern BPF probe capturing real program runs: an executable that is
// replaced within a minute of its last run must be reported with its own digest, never with the
// digest of the file it replaced.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hashing/file_chunk_processors.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/capture_drops.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/overlay_mount.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;
using TestSupport::DigestCounts;
using TestSupport::digestsByRun;
using TestSupport::droppedEvents;
using TestSupport::handedOnWithoutDigest;
using TestSupport::makeSlowPaths;
using TestSupport::nobodyMakesNamespaces;
using TestSupport::runAsNobodyInNamespaces;
using TestSupport::setting;
using TestSupport::sha256Of;
using TestSupport::slowPaths;
using TestSupport::writeSelfStatusCopy;

class HashCacheEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    // Process lines at info: a run through the loader tells that the capture has taken the runs
    // before it; capture lines at debug: they say how many events the kernel dropped.
    HashCacheEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:D,9:I"})") {}

    // Root's programs run while `nobody` churns the mount table, after `before` (given the test's
    // folder and the agent's pid: "" when done, else why not) is done in the agent's view.
    void keepDigestsWhileAUserChurns(
        const std::function<std::string(const std::string&, pid_t)>& before);
};

// Writes a copy of `sleep` followed by `tail` to `to`; the copy's last change then lies more than a
// second in the past, so that its digest is trusted on the file's status from its first run on.
void installProgram(const std::string& tail, const std::string& to) {
    TestSupport::writeSleepProgram(to, tail);
    std::this_thread::sleep_for(1200ms);
}

TEST_F(HashCacheEndToEnd, AnExecutableReplacedWithinTheMinuteIsReportedWithTheNewFilesDigest) {
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();

    const std::string base = fs::canonical(root_.base()).string();
    const std::map<std::string, std::function<void(const std::string&)>> replacements{
        {"renamed",
         [](const std::string& path) {
             installProgram("new", path + ".new");
             fs::rename(path + ".new", path);
         }},
        {"rewritten",
         [](const std::string& path) {
             fs::remove(path);
             installProgram("new", path);
         }},
    };
    // Old, old, new: a duration that `sleep` takes, distinct for each run.
    const std::map<std::string, std::vector<std::string>> runs{
        {"renamed", {"0.501", "0.502", "0.503"}}, {"rewritten", {"0.504", "0.505", "0.506"}}};
    for (const auto& [name, replace] : replacements) {
        const std::string path = base + "/swap-" + name;
        installProgram("old", path);
        // Twice, so the second run is answered from the cache. Each run lasts long enough for the
        // sink to check it while it lives; its argument tells the runs apart.
        ASSERT_GT(TestSupport::runProgram({path, runs.at(name)[0]}), 0);
        ASSERT_GT(TestSupport::runProgram({path, runs.at(name)[1]}), 0);
        // Time for the sink to look the runs up before the file goes, once the capture has
        // handed it their records.
        ASSERT_TRUE(TestSupport::waitForCaptureToCatchUp(root_, 60s)) << root_.logText();
        std::this_thread::sleep_for(1s);
        replace(path);
        ASSERT_GT(TestSupport::runProgram({path, runs.at(name)[2]}), 0);
    }
    const std::optional<TestSupport::CaptureDrops> drops = TestSupport::captureDropsOf(agent.pid());
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    const std::string oldDigest = sha256Of(TestSupport::writeSleepProgram(base + "/old", "old"));
    const std::string newDigest = sha256Of(TestSupport::writeSleepProgram(base + "/new", "new"));
    ASSERT_NE(oldDigest, newDigest);
    std::map<std::string, std::vector<std::string>> digestsByRun;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() == 2 && event.args(0).rfind(base + "/swap-", 0) == 0) {
            digestsByRun[event.args(1)].push_back(event.target().executable().hashes().sha256());
        }
    }
    // On an idle host every run has its record with its digest. A loaded one may make the kernel
    // drop a run's events, or keep the sink from making a digest in time (it says how many it
    // handed on without); such a run proves nothing, but no record ever carries the other file.
    const bool executionsDropped = !drops || drops->executions > 0;
    const int handedOnWithout = handedOnWithoutDigest(root_.logText());
    const bool everyDigestDue = !executionsDropped && handedOnWithout == 0;
    std::cout << (drops ? std::to_string(drops->executions) : std::string("unknown"))
              << " executions dropped by the kernel, " << handedOnWithout
              << " records handed on without their digest\n";
    int newRunsJudged = 0;
    for (const auto& [name, replace] : replacements) {
        SCOPED_TRACE(name);
        const std::vector<std::string>& run = runs.at(name);
        for (size_t i = 0; i < run.size(); ++i) {
            const std::string& expected = i < 2 ? oldDigest : newDigest;
            const std::vector<std::string>& found = digestsByRun[run[i]];
            if (everyDigestDue) {
                EXPECT_EQ(found, (std::vector<std::string>{expected})) << "run " << i;
                continue;
            }
            EXPECT_LE(found.size(), 1u) << "run " << i;
            if (!executionsDropped) {
                EXPECT_EQ(found.size(), 1u) << "run " << i;
            }
            for (const std::string& digest : found) {
                EXPECT_TRUE(digest.empty() || digest == expected) << "run " << i << ": " << digest;
                newRunsJudged += i == 2 && digest == expected;
            }
        }
    }
    if (!everyDigestDue && newRunsJudged == 0 && !HasFailure()) {
        GTEST_SKIP() << "the host is too loaded to judge: no run of a new file carried a digest ("
                     << (drops ? std::to_string(drops->executions) : std::string("unknown"))
                     << " executions dropped by the kernel, " << handedOnWithout
                     << " records handed on without their digest)";
    }
}

// A program whose first act is to rename another file over its own path (here a copy of `mv`,
// run as `<path> <other> <path>`): its runs carry its own digest or none, never the other file's.
TEST_F(HashCacheEndToEnd, AProgramThatRenamesAnotherFileOverItsPathIsNeverReportedWithThatFile) {
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();

    const std::string base = fs::canonical(root_.base()).string();
    const std::string path = base + "/renamer";
    const std::string other = base + "/other";
    const std::string otherDigest = sha256Of(TestSupport::writeSleepProgram(other, "other"));
    fs::copy_file("/bin/mv", path, fs::copy_options::overwrite_existing);
    const std::string ownDigest = sha256Of(path);
    constexpr int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
        fs::copy_file("/bin/mv", path, fs::copy_options::overwrite_existing);
        TestSupport::writeSleepProgram(other, "other");
        int status = 0;
        ASSERT_GT(TestSupport::runProgram({path, other, path}, &status), 0);
        ASSERT_EQ(status, 0);
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    int runs = 0;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() == 3 && event.args(0) == path) {
            ++runs;
            const std::string& digest = event.target().executable().hashes().sha256();
            EXPECT_TRUE(digest.empty() || digest == ownDigest) << digest;
            EXPECT_NE(digest, otherDigest);
        }
    }
    EXPECT_EQ(runs, kRuns);
}

// Starts `argv` as `nobody` and returns once the process runs the program: its pid, or -1.
pid_t startAsNobody(const std::vector<std::string>& argv) {
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            ::execv(args[0], args.data());
        }
        const char failed = 1;
        (void)!::write(ready[1], &failed, 1);
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n = -1;
    while (pid > 0 && (n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // The descriptor closes at the execution: nothing to read means the program runs.
    if (pid > 0 && n != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

// A program run as `nobody` that changes its own file's status as its very first act (a chmod to
// the same mode or to 0700, a new hard link, a touch, a rename), or whose file the test chmods as
// soon as it runs: while it runs, each of its records carries the digest of its own file, never
// another's. Each case runs a copy of its own, with a digest of its own.
TEST_F(HashCacheEndToEnd, AProgramThatChangesItsOwnFilesStatusIsReportedWithItsDigest) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string own = base + "/nobodys";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    constexpr int kRuns = 20;
    const std::vector<std::string> cases{"chmod-same", "chmod-0700", "link",
                                         "touch",      "rename",     "chmodded"};
    std::map<std::string, std::string> digests;
    for (const std::string& name : cases) {
        const std::string path = own + "/" + name + (name == "rename" ? "-0" : "");
        {
            std::ifstream in(TestSupport::selfStatusBinary(), std::ios::binary);
            std::ofstream out(path, std::ios::binary);
            out << in.rdbuf() << name;
        }
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        digests[name] = sha256Of(path);
    }
    const auto born = std::chrono::steady_clock::now();
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // A file counts as the one a process runs by its birth only when born a second or more before
    // the execution.
    std::this_thread::sleep_until(born + 1500ms);

    // Every run stays a running program (stopped once its act is done) until the agent has
    // ended, so each record is checked while its process runs, however late the sink gets to it.
    std::vector<pid_t> pids;
    struct ContinueAndReap {
        std::vector<pid_t>& pids;
        std::vector<int> statuses;
        void operator()() {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGCONT);
                int status = -1;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                statuses.push_back(status);
            }
            pids.clear();
        }
        ~ContinueAndReap() { (*this)(); }
    } reap{pids, {}};
    for (int run = 0; run < kRuns; ++run) {
        for (const std::string& name : cases) {
            const std::string suffix = "-" + std::to_string(run);
            const std::string path = own + "/" + name + (name == "rename" ? suffix : "");
            const std::string next = own + "/" + name + "-" + std::to_string(run + 1);
            const std::string act = name == "chmodded" ? "none" : name;
            const pid_t pid = startAsNobody({path, act, name + suffix, next});
            ASSERT_GT(pid, 0) << name;
            pids.push_back(pid);
            if (name == "chmodded") {
                ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
            }
            // Stopped means its act is done: the next run of a renamed program starts from the
            // name this one gave it.
            int status = -1;
            while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
            }
            ASSERT_TRUE(WIFSTOPPED(status)) << name << suffix << " status " << status;
        }
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    reap();
    for (const int status : reap.statuses) {
        EXPECT_EQ(status, 0);
    }

    std::map<std::string, int> runs;
    std::map<std::string, int> withDigest;
    std::map<std::string, DigestCounts> byCase;
    std::string missing;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() != 4 || event.args(0).rfind(own + "/", 0) != 0) {
            continue;
        }
        const std::string& id = event.args(2);
        const std::string name = id.substr(0, id.rfind('-'));
        ++runs[name];
        const std::string& digest = event.target().executable().hashes().sha256();
        EXPECT_TRUE(digest.empty() || digest == digests[name]) << id << " " << digest;
        byCase[name].count(digest, digests[name]);
        if (digest == digests[name]) {
            ++withDigest[name];
        } else {
            missing += " " + id;
        }
    }
    // A stop hands on the records the sink has not reached yet without waiting for their digests,
    // and says how many went without one; on a loaded host some of these runs can be among them.
    const std::string log = root_.logText();
    const int handedOnWithout = handedOnWithoutDigest(log);
    // Every run has its record, unless the kernel dropped events because the agent could not
    // read them in time.
    const uint64_t dropped = droppedEvents(log);
    int without = 0;
    for (const std::string& name : cases) {
        if (dropped == 0) {
            EXPECT_EQ(runs[name], kRuns) << name;
        } else {
            EXPECT_LE(runs[name], kRuns) << name;
        }
        without += runs[name] - withDigest[name];
    }
    // Every run carries its digest but those the sink says it handed on without one (records it
    // had to let go before their digest was made, on a host too loaded to make it in time).
    // Where the kernel dropped events, every record whose run spanned the drop goes without.
    if (dropped == 0 || without <= handedOnWithout) {
        EXPECT_LE(without, handedOnWithout) << "without their digest:" << missing;
    } else {
        GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped " << dropped
                     << " events; without their digest:" << missing;
    }
    for (const std::string& name : cases) {
        std::cout << name << ": " << byCase[name] << "\n";
    }
    std::cout << without << " of " << kRuns * cases.size() << " runs without their digest, "
              << handedOnWithout << " records handed on without one at the stop, " << dropped
              << " events dropped by the kernel\n";
}

// Rewrites `path` in place, keeping its inode and size: `content` replaces it through one pwrite
// over the bytes that differ from `from` on, or by truncating the file and writing it anew.
void rewriteInPlace(const std::string& path, const std::string& content, off_t from,
                    bool truncate) {
    const int fd = ::open(path.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0) | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const std::string bytes = truncate ? content : content.substr(static_cast<size_t>(from));
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), truncate ? 0 : from);
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
}

// The owner of a program rewrites it in place (same inode, same size) as soon as a run of it has
// ended, while the digest worker is kept busy by large programs of the same user, so that the file
// is read well after the sink checked it: a record carries the digest of the bytes that ran, or
// none, never that of the new content.
TEST_F(HashCacheEndToEnd, AProgramRewrittenInPlaceRightAfterItEndsIsNeverReportedWithTheNewBytes) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string own = base + "/rewritten";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    // Large enough to keep the worker busy for a while, below the size that goes to the worker
    // of large files.
    constexpr off_t kLargeBytes = 15'000'000;
    std::vector<std::string> large;
    for (int i = 0; i < 3; ++i) {
        large.push_back(
            TestSupport::writeSleepProgram(own + "/large-" + std::to_string(i), "", kLargeBytes));
        ASSERT_EQ(::chown(large.back().c_str(), 65534, 65534), 0);
    }
    std::string sleepBytes;
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        sleepBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const off_t tailAt = static_cast<off_t>(sleepBytes.size());

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();

    constexpr int kRuns = 24;
    std::map<std::string, std::pair<std::string, std::string>> digests;  // path: old, new
    for (int run = 0; run < kRuns; ++run) {
        const std::string id = std::to_string(100 + run);
        const std::string path = own + "/program-" + id;
        TestSupport::writeSleepProgram(path, "old-" + id);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        const std::string newContent = sleepBytes + "new-" + id;
        digests[path] = {sha256Of(path), ""};
        // Each large program changes, so that it is hashed again on this run.
        for (const std::string& program : large) {
            rewriteInPlace(program, sleepBytes + "run-" + id, tailAt, false);
            ASSERT_GT(TestSupport::runProgramAsNobody({program, "0"}), 0);
        }
        // Every other run lasts long enough to be checked while it runs; the others have mostly
        // ended by then, and are found by their path.
        ASSERT_GT(TestSupport::runProgramAsNobody({path, run % 2 == 0 ? "0.02" : "0"}), 0);
        rewriteInPlace(path, newContent, tailAt, run % 4 >= 2);
        if (HasFatalFailure()) {
            return;
        }
        digests[path].second = sha256Of(path);
        ASSERT_NE(digests[path].first, digests[path].second);
        // Lets the worker catch up, so that no record waits longer than it may.
        std::this_thread::sleep_for(300ms);
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    int right = 0;
    int missing = 0;
    int wrong = 0;
    std::map<std::string, int> records;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        const auto known = digests.find(event.args_size() > 0 ? event.args(0) : "");
        if (known == digests.end()) {
            continue;
        }
        ++records[known->first];
        const std::string& digest = event.target().executable().hashes().sha256();
        if (digest == known->second.first) {
            ++right;
        } else if (digest.empty()) {
            ++missing;
        } else {
            ++wrong;
            ADD_FAILURE() << known->first << " reported with " << digest
                          << (digest == known->second.second ? " (its new content)" : "");
        }
    }
    // The promise here is the digest: a run whose record a loaded host let the capture miss is
    // shown with what the agent logged of it, and only a handful of those is tolerated, so that the
    // count above still speaks for most runs.
    const std::string log = root_.logText();
    int absent = 0;
    for (const auto& [path, pair] : digests) {
        EXPECT_LE(records[path], 1) << path;
        if (records[path] == 0) {
            ++absent;
            std::string mentions;
            for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
                const size_t start = log.rfind('\n', at);
                mentions += log.substr(start + 1, log.find('\n', at) - start);
            }
            std::cout << "no record of " << path << "\n" << mentions;
        }
    }
    std::cout << "rewritten in place: " << right << " right, " << missing << " missing, " << wrong
              << " wrong, " << absent << " without a record, of " << kRuns << " runs\n";
    EXPECT_LE(absent, kRuns / 4);
    EXPECT_EQ(wrong, 0);
}

}  // namespace

// A process of `nobody` runs M, which executes B in the same process; B rewrites M in place (its
// last byte by pwrite, or cut to nothing and written whole) and executes it again, all within a
// few milliseconds, while two command lines just before keep the sink busy. Each execution's
// record carries the digest of the bytes that execution ran, or none: M's first never the
// rewritten one, M's second never the one before.
TEST_F(HashCacheEndToEnd,
       AProcessThatLeavesItsProgramAndRunsItRewrittenGivesEachRunOnlyItsOwnDigest) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string own = base + "/dance";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    const std::string m = own + "/m";
    const std::string b = own + "/b";
    writeSelfStatusCopy(m, "m");
    writeSelfStatusCopy(b, "b");
    ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0);
    const std::string original = sha256Of(m);
    writeSelfStatusCopy(own + "/rewritten", "Z");
    const std::string rewritten = sha256Of(own + "/rewritten");
    const std::string slow = base + "/slow";
    makeSlowPaths(slow);

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // M was born more than a second before its first run, so that its file counts as the one the
    // process runs by its birth once its status changed.
    std::this_thread::sleep_for(1500ms);

    constexpr int kRuns = 40;
    for (int run = 0; run < kRuns; ++run) {
        {
            std::fstream file(m, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(-1, std::ios::end);
            file.put('m');
        }
        ASSERT_EQ(sha256Of(m), original);
        for (int delay = 0; delay < 2; ++delay) {
            std::vector<std::string> argv{"/bin/true"};
            for (const std::string& word : slowPaths(slow, run * 2 + delay)) {
                argv.push_back(word);
            }
            argv.insert(argv.end(), {"-K", "x"});
            ASSERT_GT(TestSupport::runProgram(argv), 0);
        }
        const std::string id = std::to_string(run);
        int status = -1;
        const std::string rewrite = run % 2 == 0 ? "rewrite-exec" : "truncate-exec";
        ASSERT_GT(TestSupport::runProgramAsNobody({m, "exec", "first-" + id, b, b, rewrite,
                                                   "b-" + id, m, m, "sleep", "second-" + id, "300"},
                                                  &status),
                  0);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(sha256Of(m), rewritten);
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    DigestCounts first;
    DigestCounts second;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() > 2 && event.args(0) == m && event.args(1) == "exec") {
            first.count(event.target().executable().hashes().sha256(), original);
        }
        if (event.args_size() > 2 && event.args(0) == m && event.args(1) == "sleep") {
            second.count(event.target().executable().hashes().sha256(), rewritten);
        }
    }
    std::cout << "first runs of M: " << first << "\nsecond runs of M: " << second << "\n";
    // A host loaded enough to make the kernel drop events loses a few runs' records; most must
    // be there for the count of wrong digests to mean anything.
    for (const DigestCounts* counts : {&first, &second}) {
        EXPECT_LE(counts->total(), kRuns);
        EXPECT_GE(counts->total() * 4, kRuns * 3);
        EXPECT_EQ(counts->wrong, 0);
    }
}

// In a mount namespace of its own, a program X, the first file of a fresh tmpfs, executes Y, the
// first file of another tmpfs made earlier and so of the same inode number, born more than a
// second before. X's record carries X's digest or none, never Y's.
TEST_F(HashCacheEndToEnd,
       AProgramThatRunsAFileOfItsInodeNumberOnAnotherFileSystemKeepsNoDigestOfIt) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string x = base + "/x-program";
    const std::string y = base + "/y-program";
    writeSelfStatusCopy(x, "x");
    writeSelfStatusCopy(y, "y");
    const std::string xDigest = sha256Of(x);
    const std::string yDigest = sha256Of(y);
    const std::string mounts = base + "/tmpfs";
    fs::create_directory(mounts);

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();

    constexpr int kRuns = 20;
    const std::string runs = std::to_string(kRuns - 1);
    const std::string script =
        "set -e; D=" + mounts + "; for i in $(seq 0 " + runs + "); do mkdir $D/a$i $D/b$i; " +
        "mount -t tmpfs tmpfs $D/a$i; cp " + y + " $D/a$i/y; done; sleep 1.5; " +
        "for i in $(seq 0 " + runs + "); do mount -t tmpfs tmpfs $D/b$i; cp " + x +
        " $D/b$i/x; echo $(stat -c %i $D/a$i/y) $(stat -c %i $D/b$i/x) >> $D/inodes; " +
        "$D/b$i/x exec tmpfs-$i $D/a$i/y $D/a$i/y sleep y-$i 300; done";
    int status = -1;
    ASSERT_GT(
        TestSupport::runProgram(
            {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, &status),
        0);
    ASSERT_EQ(status, 0);
    std::istringstream inodes(TestSupport::readWholeFile(mounts + "/inodes"));
    int pairs = 0;
    for (std::string yInode, xInode; inodes >> yInode >> xInode; ++pairs) {
        EXPECT_EQ(yInode, xInode) << "the two files of run " << pairs;
    }
    ASSERT_EQ(pairs, kRuns);
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    DigestCounts counts;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() > 2 && event.args(1) == "exec" &&
            event.args(2).rfind("tmpfs-", 0) == 0) {
            counts.count(event.target().executable().hashes().sha256(), xDigest);
            EXPECT_NE(event.target().executable().hashes().sha256(), yDigest) << event.args(2);
        }
    }
    std::cout << "runs of X: " << counts << "\n";
    // As above: a few records lost to the kernel's drops on a loaded host, never more records.
    EXPECT_LE(counts.total(), kRuns);
    EXPECT_GE(counts.total() * 4, kRuns * 3);
    EXPECT_EQ(counts.wrong, 0);
}

// In a user and mount namespace of its own, `nobody` mounts an overlay whose lower folder it owns,
// runs a program through it which, while it runs, writes its lower file behind it (at once, or
// 2 ms after the exec): the overlay then shows the new bytes, as the agent would read them through
// the process. Each record carries the digest of the bytes that ran, or none, never the new one.
TEST_F(HashCacheEndToEnd, AProgramOnAnOverlayWhoseLowerFileIsWrittenWhileItRunsKeepsNoNewDigest) {
    if (!nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user and mount namespace here";
    }
    const std::string base = fs::canonical(root_.base()).string();
    const std::string own = base + "/overlay";
    for (const std::string& dir :
         {own, own + "/lower", own + "/upper", own + "/work", own + "/merged"}) {
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    constexpr int kRuns = 24;
    std::map<std::string, std::pair<std::string, std::string>> digests;  // run: ran, written
    for (int run = 0; run < kRuns; ++run) {
        const std::string id = "ov-" + std::to_string(run);
        const std::string path = own + "/lower/p-" + std::to_string(run);
        writeSelfStatusCopy(path, id);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        digests[id].first = sha256Of(path);
    }
    for (int run = 0; run < kRuns; ++run) {
        const std::string id = "ov-" + std::to_string(run);
        writeSelfStatusCopy(base + "/written", id);
        std::string content = TestSupport::readWholeFile(base + "/written");
        content.back() = 'W';
        std::ofstream(base + "/written", std::ios::binary | std::ios::trunc) << content;
        digests[id].second = sha256Of(base + "/written");
        ASSERT_NE(digests[id].first, digests[id].second);
    }

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // Every program was made more than a second before it runs.
    std::this_thread::sleep_for(1200ms);

    const std::string script =
        "set -e; D=" + own + "; mount -t overlay overlay -o lowerdir=$D/lower,upperdir=$D/upper," +
        "workdir=$D/work $D/merged; for i in $(seq 0 " + std::to_string(kRuns - 1) + "); do " +
        "$D/merged/p-$i overwrite ov-$i $D/lower/p-$i $((i % 2 * 2000)) 200; done";
    ASSERT_EQ(runAsNobodyInNamespaces(script), 0);
    for (int run = 0; run < kRuns; ++run) {
        const std::string id = "ov-" + std::to_string(run);
        EXPECT_EQ(sha256Of(own + "/lower/p-" + std::to_string(run)), digests[id].second) << id;
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    DigestCounts counts;
    for (const auto& [id, found] : digestsByRun(root_.path("var/telemcache"), "overwrite", "ov-")) {
        for (const std::string& digest : found) {
            counts.count(digest, digests[id].first);
            EXPECT_NE(digest, digests[id].second) << id << " carries the bytes written behind it";
        }
    }
    std::cout << "runs through the overlay: " << counts << "\n";
    EXPECT_LE(counts.total(), kRuns);
    EXPECT_GE(counts.total() * 4, kRuns * 3);
    EXPECT_EQ(counts.wrong, 0);
}

// `nobody` mounts a tmpfs of its own over a host folder it owns, in a namespace of its own, and
// makes there a file of the inode number of the host's file at that path, with the same change
// time to the nanosecond, a second and more before it runs it; the program ends at once or
// executes another. The agent's view of the path holds the host's file, which the record of the
// private one must never carry.
TEST_F(HashCacheEndToEnd, AProgramOnAPrivateFileSystemOverAHostFolderNeverCarriesTheHostFile) {
    if (!nobodyMakesNamespaces()) {
        GTEST_SKIP() << "nobody cannot make a user and mount namespace here";
    }
    const std::string base = fs::canonical(root_.base()).string();
    constexpr int kRuns = 20;
    // The host folders are file systems of their own in the agent's view, so that the private
    // file can take the number of the host's, the first file of each.
    TestSupport::Mounts unmount;
    std::map<std::string, std::pair<std::string, std::string>> digests;  // run: private, host
    fs::create_directory(base + "/src");
    for (int run = 0; run < kRuns; ++run) {
        const std::string n = std::to_string(run);
        const std::string host = base + "/host-" + n;
        fs::create_directory(host);
        fs::create_directory(base + "/shadow-" + n);
        ASSERT_EQ(::chown((base + "/shadow-" + n).c_str(), 65534, 65534), 0);
        ASSERT_EQ(::mount("tmpfs", host.c_str(), "tmpfs", 0, "mode=0755,uid=65534,gid=65534"), 0)
            << std::strerror(errno);
        unmount.points.push_back(host);
        writeSelfStatusCopy(host + "/p", "host-" + n);
        ASSERT_EQ(::chown((host + "/p").c_str(), 65534, 65534), 0);
        writeSelfStatusCopy(base + "/src/priv-" + n, "priv-" + n);
        const std::string id = (run % 2 == 0 ? "end-" : "other-") + n;
        digests[id] = {sha256Of(base + "/src/priv-" + n), sha256Of(host + "/p")};
    }

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();

    const std::string script =
        "set -e; B=" + base + "; for i in $(seq 0 " + std::to_string(kRuns - 1) + "); do " +
        "H=$B/host-$i; S=$B/shadow-$i; mount --bind $H $S; mount -t tmpfs tmpfs $H; " +
        "cp $B/src/priv-$i $H/p; n=0; " +
        "while :; do chmod 0700 $S/p $H/p; chmod 0755 $S/p $H/p; " +
        "[ \"$(stat -c '%i %z' $S/p)\" = \"$(stat -c '%i %z' $H/p)\" ] && break; " +
        "n=$((n + 1)); [ $n -lt 200 ] || exit 3; done; " + "sleep 1.1; " +
        "if [ $((i % 2)) = 0 ]; then $H/p sleep end-$i 0; " +
        "else $H/p exec other-$i /bin/sleep sleep 0.3; fi; done";
    ASSERT_EQ(runAsNobodyInNamespaces(script), 0);
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    DigestCounts counts;
    for (const std::string act : {"sleep", "exec"}) {
        for (const auto& [id, found] :
             digestsByRun(root_.path("var/telemcache"), act, act == "sleep" ? "end-" : "other-")) {
            for (const std::string& digest : found) {
                counts.count(digest, digests[id].first);
                EXPECT_NE(digest, digests[id].second) << id << " carries the host's file";
            }
        }
    }
    std::cout << "runs of private files over host folders: " << counts << "\n";
    EXPECT_LE(counts.total(), kRuns);
    EXPECT_EQ(counts.wrong, 0);
    expectMostRunsCame(counts.total(), kRuns, "runs of private files over host folders");
}

// Root runs, chrooted in a mount namespace of its own, a program of root's that at once executes
// another. The capture names the program by its path from the namespace's root, which the chroot
// hides, so the process's own root does not lead to it: a record carries the program's digest
// taken through the process's link when the sink was quicker than the process, or found by path
// once the process has ended (it ran as root, and the file is root's alone on the executed
// device); otherwise none, never another file's.
TEST_F(HashCacheEndToEnd, RootsProgramInAViewOfItsOwnIsReportedThroughItsRootWhileItRuns) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string jail = base + "/jail";
    fs::create_directory(jail);
    fs::create_directory(jail + "/proc");  // the programs read their own link
    ASSERT_EQ(::chmod(jail.c_str(), 0755), 0);
    writeSelfStatusCopy(jail + "/jailed-program", "jailed");
    writeSelfStatusCopy(jail + "/jailed-sleeper", "sleeper");
    const std::string digest = sha256Of(jail + "/jailed-program");
    // A command line of slow paths before each run holds the sink, so that it looks at the run's
    // record once the process has left the program, as on a busy host.
    const std::string slow = base + "/slow";
    makeSlowPaths(slow);
    constexpr int kRuns = 20;
    std::string holds;
    for (int run = 0; run < 2 * kRuns; ++run) {
        holds += "H" + std::to_string(run) + "='";
        for (const std::string& word : slowPaths(slow, run)) {
            holds += word + " ";
        }
        holds += "-K x'; ";
    }

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // The programs were made more than a second before they run.
    std::this_thread::sleep_for(1200ms);

    // The runs that go on last until the agent has stopped, however late a loaded host makes the
    // sink: the script ends them once the test releases it (or after two minutes).
    const std::string launched = base + "/launched";
    const std::string release = base + "/release";
    const std::string runs = std::to_string(kRuns - 1);
    const std::string script =
        "set -e; " + holds + "J=" + jail + "; mount -t proc proc $J/proc; P=; for i in $(seq 0 " +
        runs +
        "); do eval /bin/true \\$H$i; /usr/sbin/chroot $J /jailed-program exec runs-$i "
        "/jailed-sleeper s sleep runs-$i 120000 </dev/null >/dev/null 2>&1 & P=\"$P $!\"; done; "
        "for i in $(seq 0 " +
        runs + "); do eval /bin/true \\$H$((i + " + std::to_string(kRuns) +
        ")); /usr/sbin/chroot $J /jailed-program exec ended-$i /jailed-sleeper s sleep ended-$i 0; "
        "done; : > " +
        launched + "; n=0; while [ ! -e " + release +
        " ] && [ $n -lt 1200 ]; do "
        "sleep 0.1; n=$((n + 1)); done; kill $P; wait";
    const std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                        "/bin/sh",          "-c",      script};
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t runner = -1;
    ASSERT_EQ(::posix_spawn(&runner, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Released and reaped on every way out of the test, so that no run outlives it.
    struct Release {
        std::string file;
        pid_t pid;
        std::optional<int> status;
        void now() {
            if (pid > 0) {
                TestSupport::writeWholeFile(file, "");
                status = TestSupport::waitChildExit(pid, 60s);
                if (!status) {
                    ::kill(pid, SIGKILL);
                    status = TestSupport::waitChildExit(pid, 60s);
                }
                pid = -1;
            }
        }
        ~Release() { now(); }
    } releaseRuns{release, runner, std::nullopt};
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(launched); }, 300s))
        << "the runs did not all start";
    const std::optional<TestSupport::CaptureDrops> drops = TestSupport::captureDropsOf(agent.pid());
    stopOnceTheRunsAreIn(agent);
    releaseRuns.now();
    ASSERT_EQ(releaseRuns.status, std::optional<int>(0));
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    // Every run has its record, unless the kernel dropped executions because the agent could not
    // read them in time.
    const uint64_t dropped = drops ? drops->executions : UINT64_MAX;
    std::map<std::string, DigestCounts> counts;
    for (const std::string prefix : {"runs-", "ended-"}) {
        for (const auto& [id, found] : digestsByRun(root_.path("var/telemcache"), "exec", prefix)) {
            for (const std::string& carried : found) {
                counts[prefix].count(carried, digest);
            }
        }
        std::cout << prefix << ": " << counts[prefix] << ", " << dropped
                  << " executions dropped by the kernel\n";
        EXPECT_EQ(counts[prefix].wrong, 0);
        if (dropped == 0) {
            EXPECT_EQ(counts[prefix].total(), kRuns);
        } else {
            EXPECT_LE(counts[prefix].total(), kRuns);
        }
    }
    // A record of a run that goes on keeps its digest only when the sink read the link before the
    // process left the program: most on an idle host, as few as one in five on one loaded far
    // past its cores, and none on one so loaded that its kernel drops events or its sink hands
    // records on without their digests. There the race tells nothing of the reading.
    const int handedOnWithout = handedOnWithoutDigest(root_.logText());
    if (drops && drops->total == 0 && handedOnWithout == 0) {
        EXPECT_GE(counts["runs-"].right * 8, counts["runs-"].total()) << counts["runs-"];
    } else if (counts["runs-"].right == 0 && !HasFailure()) {
        GTEST_SKIP() << "the host is too loaded to judge the runs that go on: "
                     << (drops ? std::to_string(drops->total) : std::string("unknown"))
                     << " events dropped by the kernel, " << handedOnWithout
                     << " records handed on without their digest, and none carried it";
    }
}

// Root's own programs, small and of 10 MB, in a folder of root's, made a few seconds before and
// run by root, each ending at once, while the host is kept busy by other work: every record
// carries its program's digest (a record or two in a hundred may go without one on a busy host,
// never with another's).

// Runs `argv` in the mount namespace of process `holder` and waits for it: a deployed agent shares
// the host's view, while the test's agent has a private one, so programs run here would count as
// run in another view. Returns the child's pid (0 when it could not start) and its wait status.
static pid_t runInViewOf(pid_t holder, const std::vector<std::string>& argv, int* status) {
    const int ns =
        ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        return 0;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: the test process may run threads.
        if (::setns(ns, CLONE_NEWNS) != 0) {
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(ns);
    if (pid < 0) {
        return 0;
    }
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

// The digests that the process records of the telemetry cache `directory` carry, counted by their
// program (their first argument) against `digests`, for the records that `counted` takes.
static std::map<std::string, DigestCounts> countByProgram(
    const std::string& directory, const std::map<std::string, std::string>& digests,
    const std::function<bool(const telem::ProcessEvent&)>& counted = {}) {
    std::map<std::string, DigestCounts> counts;
    for (const auto& event : TestSupport::processRecordsIn(directory)) {
        const auto known = digests.find(event.args_size() > 0 ? event.args(0) : "");
        if (known != digests.end() && (!counted || counted(event))) {
            counts[known->first].count(event.target().executable().hashes().sha256(),
                                       known->second);
        }
    }
    return counts;
}

TEST_F(HashCacheEndToEnd, RootsOwnProgramsKeepTheirDigestsOnABusyHost) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string dir = base + "/roots";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string small = dir + "/small";
    const std::string large = dir + "/large";
    writeSelfStatusCopy(small, "small");
    TestSupport::writeSleepProgram(large, "large", 10'000'000);
    ASSERT_EQ(::chmod(large.c_str(), 0755), 0);
    const std::map<std::string, std::string> digests{{small, sha256Of(small)},
                                                     {large, sha256Of(large)}};

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    std::this_thread::sleep_for(1500ms);

    // As many busy loops as the host has cores, for the time of the runs.
    struct Burners {
        std::vector<pid_t> pids;
        void stop() {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
            pids.clear();
        }
        ~Burners() { stop(); }
    } burners;
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (volatile uint64_t spin = 0;; spin = spin + 1) {
            }
        }
        ASSERT_GT(pid, 0);
        burners.pids.push_back(pid);
    }
    constexpr int kRuns = 50;
    for (int run = 0; run < kRuns; ++run) {
        int status = -1;
        ASSERT_GT(runInViewOf(agent.pid(), {small, "sleep", "small-" + std::to_string(run), "0"},
                              &status),
                  0);
        ASSERT_EQ(status, 0);
        ASSERT_GT(runInViewOf(agent.pid(), {large, "0"}, &status), 0);
        ASSERT_EQ(status, 0);
    }
    burners.stop();
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    std::map<std::string, DigestCounts> counts =
        countByProgram(root_.path("var/telemcache"), digests);
    for (const auto& [path, digest] : digests) {
        SCOPED_TRACE(path);
        const DigestCounts& of = counts[path];
        std::cout << path.substr(dir.size() + 1) << ": " << of << "\n";
        EXPECT_EQ(of.wrong, 0);
        EXPECT_LE(of.total(), kRuns);
        EXPECT_GE(of.total() * 4, kRuns * 3);
        // At least 99 in 100 of those that came, rounded in favour of a single loss.
        expectShareUnlessDropped(of.missing * 100 <= of.total() + 99, toText(of));
    }
}

// The mount namespace of process `pid`, as its link names it (empty when it cannot be read).
static std::string mountNamespaceOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error).string();
}

// An agent in mount and network namespaces of its own, as scripts/run-agent.sh and a container
// run it, while root's own 10 MB program on ext4 and /usr/bin/id are run quickly, alternately, each
// started by nsenter into another mount namespace: the host's (the test's own), one made before
// the agent started, one made after its capture opened, and the agent's own. The agent's view
// holds copies of the host's mounts, made after them; a copy listed before the exec holds the
// executed file system as well as the host's mount does, so every case keeps its digests.
// OMBREL_NAMESPACE_RUNS sets the runs of each case (40 here); OMBREL_BASELINE_AGENT names another
// build of the agent that watches the same runs beside this one, whose counts are printed only.
TEST_F(HashCacheEndToEnd, ProgramsRunFromOtherMountNamespacesKeepTheirDigests) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string dir = base + "/roots";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string large = dir + "/large";
    TestSupport::writeSleepProgram(large, "large", 10'000'000);
    const std::string id = "/usr/bin/id";
    const std::map<std::string, std::string> digests{{large, sha256Of(large)}, {id, sha256Of(id)}};

    // The case a run belongs to, by the argument each program is given in it.
    struct Case {
        const char* name;
        const char* largeArgument;  // sleep's suffixes: all of them sleep for nothing
        const char* idArgument;
        pid_t holder = 0;  // a process in the case's mount namespace
    };
    std::vector<Case> cases{{"the host's", "0s", "-u"},
                            {"made before the agent", "0m", "-g"},
                            {"made after the capture opened", "0h", "-G"},
                            {"the agent's own", "0d", "-un"}};
    const auto holdNamespace = [](std::unique_ptr<TestSupport::RunningProgram>& holder) {
        holder = std::make_unique<TestSupport::RunningProgram>(
            std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sleep", "600"});
        const pid_t pid = holder->pid();
        return pid > 0 && TestSupport::waitUntil(
                              [&] {
                                  const std::string ns = mountNamespaceOf(pid);
                                  return !ns.empty() && ns != mountNamespaceOf(::getpid());
                              },
                              10s)
                   ? pid
                   : 0;
    };
    std::unique_ptr<TestSupport::RunningProgram> before;
    std::unique_ptr<TestSupport::RunningProgram> after;
    cases[0].holder = ::getpid();
    cases[1].holder = holdNamespace(before);
    ASSERT_GT(cases[1].holder, 0);

    TestSupport::AgentOptions agentOptions = options();
    agentOptions.privateNetwork = true;
    AgentProcess agent(root_, agentOptions);
    // The other build, when one is named, in namespaces of its own too.
    const char* baselineProgram = std::getenv("OMBREL_BASELINE_AGENT");
    std::unique_ptr<TestSupport::TempInstallRoot> baselineRoot;
    std::unique_ptr<TestSupport::PrivateHost> baselineHost;
    std::unique_ptr<AgentProcess> baseline;
    if (baselineProgram != nullptr && *baselineProgram != '\0') {
        baselineRoot = std::make_unique<TestSupport::TempInstallRoot>(
            TestSupport::readWholeFile(root_.path("etc/agent.conf")));
        baselineHost = std::make_unique<TestSupport::PrivateHost>();
        std::error_code error;
        fs::copy_file(baselineProgram, baselineRoot->program(),
                      fs::copy_options::overwrite_existing, error);
        ASSERT_FALSE(error) << baselineProgram;
        baselineRoot->writeFile("var/status/use-falco-ebpf", "");  // the live capture's probe
        TestSupport::AgentOptions baselineOptions;
        baselineOptions.host = baselineHost.get();
        baselineOptions.privateNetwork = true;
        baselineOptions.env = agentOptions.env;
        baseline = std::make_unique<AgentProcess>(*baselineRoot, baselineOptions);
    }
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    if (baseline) {
        ASSERT_TRUE(TestSupport::waitForLogLine(*baselineRoot, TestSupport::kCaptureOpenLine,
                                                TestSupport::kCaptureOpenWait, 0))
            << baselineRoot->logText();
    }
    cases[2].holder = holdNamespace(after);
    ASSERT_GT(cases[2].holder, 0);
    cases[3].holder = agent.pid();

    const int runs = setting("OMBREL_NAMESPACE_RUNS", 40);
    for (int run = 0; run < runs; ++run) {
        for (const Case& c : cases) {
            const bool runLarge = run % 2 == 0;
            int status = -1;
            // Started by nsenter, as a user would: the program is a child of nsenter's.
            ASSERT_GT(TestSupport::runProgram(
                          {"/usr/bin/nsenter", "-m", "-t", std::to_string(c.holder),
                           runLarge ? large : id, runLarge ? c.largeArgument : c.idArgument},
                          &status),
                      0);
            ASSERT_TRUE(WIFEXITED(status)) << c.name;
        }
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure()) {
        return;
    }
    if (baseline) {
        // Its records of runs as old as the last one this agent took are in by now, or nearly:
        // its counts are only printed.
        baseline->signal(SIGTERM);
        EXPECT_TRUE(baseline->waitExit(60s).has_value());
    }

    const auto countsOf = [&](const std::string& cache, const Case& c) {
        return countByProgram(cache, digests, [&](const telem::ProcessEvent& event) {
            return event.args_size() == 2 &&
                   (event.args(1) == c.largeArgument || event.args(1) == c.idArgument);
        });
    };
    // Records of runs whose events the kernel dropped never come; what this test holds is the
    // digests of those that do.
    const uint64_t dropped = droppedEvents(root_.logText());
    const int handedOnWithout = handedOnWithoutDigest(root_.logText());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, DigestCounts> counts = countsOf(root_.path("var/telemcache"), c);
        DigestCounts all;
        for (const auto& [path, digest] : digests) {
            all += counts[path];
        }
        std::cout << "from " << c.name << ": " << all << " (" << large.substr(dir.size() + 1) << " "
                  << counts[large] << "; id " << counts[id] << ")";
        if (baseline) {
            std::map<std::string, DigestCounts> other =
                countsOf(baselineRoot->path("var/telemcache"), c);
            DigestCounts otherAll;
            for (const auto& [path, digest] : digests) {
                otherAll += other[path];
            }
            std::cout << "; baseline " << otherAll << " (large " << other[large] << "; id "
                      << other[id] << ")";
        }
        std::cout << "\n";
        EXPECT_EQ(all.wrong, 0);
        EXPECT_LE(all.total(), runs);
        expectMostRunsCame(all.total(), runs, c.name);
        // At least 19 in 20 of those that came, rounded in favour of a single loss, and those the
        // sink says a loaded host kept it from digesting in time.
        expectShareUnlessDropped(all.missing * 20 <= all.total() + 19 + handedOnWithout * 20,
                                 std::string(c.name) + ": " + toText(all));
    }
    std::cout << "events dropped: " << dropped
              << ", handed on without a digest in time: " << handedOnWithout;
    if (baseline) {
        std::cout << "; baseline's events dropped: " << droppedEvents(baselineRoot->logText());
    }
    std::cout << "\n";
}

// The user time and system time that process `pid` has spent, in clock ticks (0 when not known).
static uint64_t cpuTicksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    uint64_t user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
        }
    }
    return user + system;
}

// Any local user may churn the mount table where /dev/fuse is open to all and fusermount3 is
// set-user-ID root, as on a stock host: nobody holds many FUSE mounts (600 here, so that making
// them fits a loaded host's time; 940 and 40 runs each through OMBREL_CHURN_HELD and
// OMBREL_CHURN_RUNS) and 16 loops mount and detach more as fast as they go, each connection
// aborted at once. Root's own 10 MB program on
// ext4 and /usr/bin/id, run meanwhile, keep their digests: the mounts they were judged from stay.
TEST_F(HashCacheEndToEnd, RootsOwnProgramsKeepTheirDigestsWhileAUserChurnsTheMountTable) {
    keepDigestsWhileAUserChurns({});
}

// The same after root has mounted an overlay of 499 layers by lowerdir+, their names long runs of
// backslashes, whose description runs to 430 KB: the table still follows the mounts by unique id.
TEST_F(HashCacheEndToEnd,
       RootsOwnProgramsKeepTheirDigestsWhileAUserChurnsPastAnOverlayOfManyLayers) {
    keepDigestsWhileAUserChurns([](const std::string& base, pid_t agent) -> std::string {
        std::vector<std::pair<std::string, std::string>> layers;
        const std::string own = base + "/many";
        if (::mkdir(own.c_str(), 0755) != 0 || ::mkdir((own + "/merged").c_str(), 0755) != 0) {
            return "no folders";
        }
        for (int layer = 0; layer < 499; ++layer) {
            const std::string folder = own + "/" + std::string(210, '\\') + std::to_string(layer);
            if (::mkdir(folder.c_str(), 0755) != 0) {
                return "mkdir " + folder;
            }
            layers.emplace_back("lowerdir+", folder);
        }
        const std::string view = "/proc/" + std::to_string(agent) + "/ns/mnt";
        return TestSupport::runInChildProcess([&]() -> std::string {
            const int ns = ::open(view.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
                return "not in the agent's view";
            }
            return TestSupport::mountOverlayByLayers(own + "/merged", layers);
        });
    });
}

void HashCacheEndToEnd::keepDigestsWhileAUserChurns(
    const std::function<std::string(const std::string&, pid_t)>& before) {
    const std::string base = fs::canonical(root_.base()).string();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const std::string large = base + "/large";
    TestSupport::writeSleepProgram(large, "large", 10'000'000);
    ASSERT_EQ(::chmod(large.c_str(), 0755), 0);
    const std::string id = "/usr/bin/id";
    const std::map<std::string, std::string> digests{{large, sha256Of(large)}, {id, sha256Of(id)}};
    const std::string churn = base + "/churn";
    fs::create_directory(churn);
    ASSERT_EQ(::chown(churn.c_str(), 65534, 65534), 0);
    const int runs = setting("OMBREL_CHURN_RUNS", 20);
    const int held = setting("OMBREL_CHURN_HELD", 600);
    const int loops = setting("OMBREL_CHURN_LOOPS", 16);

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    // In the agent's view, which is the test's own: /dev/fuse open to all, and a fuse.conf that
    // lets a user hold 1,000 mounts.
    const std::string setUp = "set -e; mknod " + base + "/fuse c 10 229; chmod 0666 " + base +
                              "/fuse; mount --bind " + base +
                              "/fuse /dev/fuse; printf 'mount_max = 1000\\n' > " + base +
                              "/fuse.conf; chmod 0644 " + base + "/fuse.conf; mount --bind " +
                              base + "/fuse.conf /etc/fuse.conf";
    ASSERT_EQ(TestSupport::runScriptInViewOf(agent.pid(), setUp, false), 0);
    if (before) {
        const std::string done = before(base, agent.pid());
        if (done.rfind("unsupported: ", 0) == 0) {
            GTEST_SKIP() << done;
        }
        ASSERT_EQ(done, "");
    }
    const int seconds = runs * 2 + 10;
    const std::string output = churn + "/output";
    std::atomic<bool> churnEnded{false};
    std::thread churner([&] {
        (void)TestSupport::runScriptInViewOf(agent.pid(),
                                             std::string(TestSupport::mountChurnBinary()) + " " +
                                                 churn + " " + std::to_string(held) + " " +
                                                 std::to_string(loops) + " " +
                                                 std::to_string(seconds) + " > " + output + " 2>&1",
                                             true);
        churnEnded = true;
    });
    // On every way out the churn is asked to stop making mounts, and waited for.
    struct Join {
        std::thread& thread;
        std::string stop;
        ~Join() {
            if (thread.joinable()) {
                TestSupport::writeWholeFile(stop, "");
                thread.join();
            }
        }
    } join{churner, churn + "/stop"};
    const auto text = [&] {
        std::ifstream in(output);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto heldMade = [&] { return text().find("held ") != std::string::npos; };
    // The set-up's share of the test's time-out: a host too busy to make the mounts in it cannot
    // judge the runs among them.
    const auto setUpStarted = std::chrono::steady_clock::now();
    if (!TestSupport::waitUntil([&] { return churnEnded || heldMade(); }, 300s)) {
        GTEST_SKIP() << "the host is too loaded to judge: " << held
                     << " mounts were not made within "
                     << std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - setUpStarted)
                            .count()
                     << " s";
    }
    ASSERT_TRUE(heldMade()) << "the held mounts were not made: " << text();
    std::cout << text();

    const std::string marker = "churn-run-" + fs::path(base).filename().string() + "-";
    const uint64_t ticksBefore = cpuTicksOf(agent.pid());
    const auto started = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        int status = -1;
        ASSERT_GT(runInViewOf(agent.pid(), {large, "0"}, &status), 0);
        ASSERT_EQ(status, 0);
        std::this_thread::sleep_for(700ms);
        // A user's name that is none, so that the record is told from others' runs of id: this
        // test's own, as the capture sees every run on the host, other tests' runs of it too.
        ASSERT_GT(runInViewOf(agent.pid(), {id, "-u", marker + std::to_string(run)}, &status), 0);
        std::this_thread::sleep_for(700ms);
    }
    const uint64_t ticks = cpuTicksOf(agent.pid()) - ticksBefore;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "agent CPU over the runs: " << ticks << " ticks in " << elapsed.count() << " ms\n";
    churner.join();
    std::cout << text();
    const std::optional<TestSupport::CaptureDrops> drops = TestSupport::captureDropsOf(agent.pid());
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const bool executionsDropped = !drops || drops->executions > 0;
    const int handedOnWithout = handedOnWithoutDigest(root_.logText());

    std::map<std::string, DigestCounts> counts =
        countByProgram(root_.path("var/telemcache"), digests, [&](const telem::ProcessEvent& e) {
            return e.args(0) != id || (e.args_size() > 2 && e.args(2).rfind(marker, 0) == 0);
        });
    DigestCounts all;
    for (const auto& [path, digest] : digests) {
        std::cout << path << ": " << counts[path] << "\n";
        EXPECT_LE(counts[path].total(), runs) << path;
        // A record is lost only when the kernel drops events the agent could not read in time.
        if (!executionsDropped) {
            EXPECT_GE(counts[path].total() * 4, runs * 3) << path;
        }
        all += counts[path];
    }
    std::cout << (drops ? std::to_string(drops->executions) : std::string("unknown"))
              << " executions dropped by the kernel, " << handedOnWithout
              << " records handed on without their digest\n";
    EXPECT_EQ(all.wrong, 0);
    // One record in 40 may go without its digest on a busy host, never with another's; and those
    // the sink says a loaded host kept it from digesting in time.
    expectShareUnlessDropped(all.missing * 40 <= all.total() + handedOnWithout * 40, toText(all));
}

// Root's 10 MB program in a standing overlay whose layers lie on ext4, mounted as container
// runtimes mount theirs on newer kernels: through the new mount API, each layer a lowerdir+ (or a
// datadir+) of its own, as the mount table then lists them. Its runs, 20 that end at once and 20
// that run 3 s, carry its digest as those through the same layers by one lowerdir= do.
TEST_F(HashCacheEndToEnd, RootsProgramInAnOverlayOfTheNewMountApiKeepsItsDigest) {
    const std::string base = fs::canonical(root_.base()).string();
    const std::string own = base + "/layers";
    for (const std::string& dir :
         {own, own + "/l:1", own + "/l,2", own + "/data", own + "/merged", own + "/legacy"}) {
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    const std::string program = own + "/l:1/large";
    TestSupport::writeSleepProgram(program, "large", 10'000'000);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string byLayers = own + "/merged/large";
    const std::string legacy = own + "/legacy/large";
    const std::map<std::string, std::string> digests{{byLayers, sha256Of(program)},
                                                     {legacy, sha256Of(program)}};

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                            TestSupport::kCaptureOpenWait, 0))
        << root_.logText();
    const std::string view = "/proc/" + std::to_string(agent.pid()) + "/ns/mnt";
    const std::string mounted = TestSupport::runInChildProcess([&]() -> std::string {
        const int ns = ::open(view.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
            return "not in the agent's view";
        }
        const std::string failed =
            TestSupport::mountOverlayByLayers(own + "/merged", {{"lowerdir+", own + "/l:1"},
                                                                {"lowerdir+", own + "/l,2"},
                                                                {"datadir+", own + "/data"}});
        if (!failed.empty()) {
            return failed;
        }
        const std::string list = own + "/l\\:1:" + own + "/l\\,2::" + own + "/data";
        return ::mount("overlay", (own + "/legacy").c_str(), "overlay", MS_RDONLY,
                       ("lowerdir=" + list).c_str()) == 0
                   ? ""
                   : std::string("lowerdir=: ") + std::strerror(errno);
    });
    if (mounted.rfind("unsupported: ", 0) == 0) {
        GTEST_SKIP() << mounted;
    }
    ASSERT_EQ(mounted, "");
    // The program was made more than a second before it runs.
    std::this_thread::sleep_for(1200ms);

    constexpr int kRuns = 20;
    for (const std::string& path : {byLayers, legacy}) {
        for (int run = 0; run < kRuns; ++run) {
            int status = -1;
            ASSERT_GT(runInViewOf(agent.pid(), {path, "0"}, &status), 0);
            ASSERT_EQ(status, 0);
        }
        // The long runs side by side, a tenth of a second apart.
        const int ns = ::open(view.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        std::vector<pid_t> running;
        for (int run = 0; run < kRuns; ++run) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only system calls from here on: the test process may run threads.
                if (::setns(ns, CLONE_NEWNS) != 0) {
                    ::_exit(126);
                }
                ::execl(path.c_str(), path.c_str(), "3", nullptr);
                ::_exit(127);
            }
            if (pid > 0) {
                running.push_back(pid);
            }
            std::this_thread::sleep_for(100ms);
        }
        ::close(ns);
        for (const pid_t pid : running) {
            int status = -1;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            EXPECT_EQ(status, 0);
        }
        ASSERT_EQ(running.size(), static_cast<size_t>(kRuns));
    }
    stopOnceTheRunsAreIn(agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    std::map<std::string, DigestCounts> counts =
        countByProgram(root_.path("var/telemcache"), digests);
    for (const auto& [path, digest] : digests) {
        SCOPED_TRACE(path);
        const DigestCounts& of = counts[path];
        std::cout << path.substr(own.size() + 1) << ": " << of << "\n";
        EXPECT_EQ(of.wrong, 0);
        EXPECT_LE(of.total(), 2 * kRuns);
        expectMostRunsCame(of.total(), 2 * kRuns, path);
    }
    // One record in 40 may go without its digest on a busy host, never with another's. Where the
    // kernel dropped executions the capture cannot confirm what a process ran since, and records
    // wait out their time: the share missing then tells nothing.
    for (const auto& [path, digest] : digests) {
        const DigestCounts& of = counts[path];
        expectShareUnlessDropped(of.missing * 40 <= of.total(), path + ": " + toText(of));
    }
}
