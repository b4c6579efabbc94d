// The running daemon, with the modern BPF probe capturing real program runs: what it keeps about
// processes that have ended is bounded, so that a local user who runs programs under long paths
// of their own cannot make the agent hold their paths for the hour between two purges, nor push
// out what the agent keeps of the processes that others ended.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/process/process_info_cache.h"
#include "records/process_event_data.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/capture_drops.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/private_var_log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;

constexpr int kRuns = 10'000;
constexpr size_t kPathLength = 2'500;
// Held above idle a minute after the runs at most: the bound on ended processes' entries, what
// else the agent keeps within bounds about processes (the capture's record of their executions,
// records waiting until the capture has read past them) and the allocator's slack, which grows
// with the size of the burst: near 9 MiB after 5,000 runs on the CI host, 16.0 to 16.4 MiB after
// the storm below on an idle 8-core host and 16.9 MiB beside the other test programs.
// A broken bound keeps the runs' paths, about 35 MiB here, for the hour until the next purge,
// and a capture that never sweeps held 27 to 73 MiB on a busy host.
constexpr uint64_t kAllowedBytes = uint64_t{20} << 20;

class EndedProcessMemoryEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    EndedProcessMemoryEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I"})") {}

    // The agent sees every run on the host: two of these floods side by side (ctest runs tests in
    // parallel) would each find the agent holding the other's runs. One flood at a time on the
    // host, whatever process runs it.
    void SetUp() override {
        floodLock_ = ::open("/tmp/ombrel-test-flood.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(floodLock_, 0) << std::strerror(errno);
        while (::flock(floodLock_, LOCK_EX) != 0 && errno == EINTR) {
        }
        ModernBpfAgentTest::SetUp();
    }

    ~EndedProcessMemoryEndToEnd() override {
        if (floodLock_ >= 0) {
            ::close(floodLock_);
        }
    }

private:
    int floodLock_ = -1;
};

// A folder whose path is `length` bytes long, every part of it open to everyone.
fs::path makeLongFolder(const fs::path& under, size_t length) {
    fs::path folder = under;
    const auto add = [&folder](size_t partLength) {
        folder /= std::string(partLength, 'd');
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
    };
    add(1);
    while (length - folder.string().size() > 251) {
        add(200);
    }
    add(length - folder.string().size() - 1);
    return folder;
}

// The start of a line of sudo's process `pid` stamped now, in the local time that syslog writes.
std::string sudoLinePrefix(pid_t pid) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    return std::string(stamp) + " web1 sudo[" + std::to_string(pid) + "]: ";
}

// kRuns names of one program (hard links, one file) under a folder of their own, each path
// kPathLength bytes long: the digest is computed once, only the paths differ. Made before the
// agent starts, so the agent sees none of it as file events.
class LongNamedRuns {
public:
    explicit LongNamedRuns(const fs::path& under)
        : folder_(makeLongFolder(fs::canonical(under), kPathLength - kNameLength - 1)),
          filler_(kNameLength - 5, 'x') {  // after the run's number, up to 5 digits
        const fs::path program = folder_ / "program";
        fs::copy_file("/bin/true", program);
        fs::permissions(program, fs::perms(0755));
        for (int i = 0; i < kRuns; ++i) {
            fs::create_hard_link(program, folder_ / (std::to_string(i) + filler_));
        }
    }

    // A local user (nobody) runs each name once, in kLoops loops side by side; false when a run
    // failed.
    bool runAsNobody() const {
        constexpr int kLoops = 4;
        int status = -1;
        const pid_t runner = TestSupport::runProgramAsNobody(
            {"sh", "-c",
             "loops=; j=0; while [ $j -lt $4 ]; do"
             " (i=$j; while [ $i -lt $3 ]; do \"$1/$i$2\" || exit 1; i=$((i+$4)); done) &"
             " loops=\"$loops $!\"; j=$((j+1)); done;"
             " for loop in $loops; do wait $loop || exit 1; done",
             "sh", folder_.string(), filler_, std::to_string(kRuns), std::to_string(kLoops)},
            &status);
        return runner > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // How many of the runs the agent reported in the bundles under `cache`.
    int seenIn(const fs::path& cache) const {
        int seen = 0;
        const std::string prefix = folder_.string() + "/";
        for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
                 TestSupport::decodeBundleDirectory(cache), Wire::RecordKind::kProcess)) {
            if ((event.event_flags() & abschema::ProcessEventData::kCreate) != 0 &&
                event.target().executable().path().rfind(prefix, 0) == 0) {
                ++seen;
            }
        }
        return seen;
    }

private:
    static constexpr size_t kNameLength = 220;
    const fs::path folder_;
    const std::string filler_;
};

// How many processes the host has started since its boot (the "processes" line of /proc/stat).
uint64_t processesStarted() {
    std::ifstream in("/proc/stat");
    std::string word;
    uint64_t count = 0;
    while (in >> word) {
        if (word == "processes" && in >> count) {
            return count;
        }
    }
    ADD_FAILURE() << "no processes line in /proc/stat";
    return 0;
}

// The agent's own helpers and the host's housekeeping start far fewer processes than this in a
// minute, and a run of the suite's far more.
constexpr uint64_t kOthersProcesses = 100;

// What the agent holds above its idle resident size, measured once it has been quiet a while.
class HeldAboveIdle {
public:
    explicit HeldAboveIdle(pid_t agent) : agent_(agent) {
        // Start-up's memory goes back once the agent has been quiet for a while.
        std::this_thread::sleep_for(15s);
        idle_ = TestSupport::residentBytes(agent_);
    }

    uint64_t idle() const { return idle_; }

    // What the agent holds above idle now.
    uint64_t heldNow() const {
        const uint64_t resident = TestSupport::residentBytes(agent_);
        return resident > idle_ ? resident - idle_ : 0;
    }

    enum class Verdict {
        NearIdle,
        HeldWhenQuiet,  // quiet for a stretch past the minute, and still above the allowance
        Untold,  // other work kept the agent busy, or ran processes whose entries it may keep
    };

    // Waits for the agent to come back within kAllowedBytes of idle (with `held` the last excess).
    // The agent hands its free heap back after a quiet stretch (under a quarter of a CPU for
    // 10 s), or while busy only every 20 s where 4 MiB or more is free, and captures every run on
    // the host, keeping an ended process's entry for a minute:
    // while other jobs' runs keep it busy, or have ended within that minute, it holds memory for
    // them, whatever it holds for this test's runs. So the verdict waits the minute and, past it,
    // until the agent has been quiet for kQuietStretch on a host that started no more than
    // kOthersProcesses processes in the minute before (kBusyHostWait at most): what it holds then
    // is what it keeps for these runs.
    Verdict comesBackNearIdle(uint64_t& held) const {
        constexpr auto kStep = 1s;
        constexpr auto kQuietStretch = 12s;
        constexpr auto kBusyHostWait = 150s;
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto stepStart = start;
        auto quietSince = start;
        auto cpuBefore = TestSupport::cpuTime(agent_);
        std::deque<std::pair<Clock::time_point, uint64_t>> started{{start, processesStarted()}};
        for (;;) {
            held = heldNow();
            if (held <= kAllowedBytes) {
                return Verdict::NearIdle;
            }
            const auto now = Clock::now();
            if (now - start >= 60s && now - quietSince >= kQuietStretch) {
                return Verdict::HeldWhenQuiet;
            }
            if (now - start >= kBusyHostWait) {
                return Verdict::Untold;
            }
            std::this_thread::sleep_for(kStep);
            const auto cpu = TestSupport::cpuTime(agent_);
            const auto stepEnd = Clock::now();
            started.emplace_back(stepEnd, processesStarted());
            while (stepEnd - started.front().first > 60s) {
                started.pop_front();
            }
            if ((cpu - cpuBefore) * 4 > stepEnd - stepStart ||
                started.back().second - started.front().second > kOthersProcesses) {
                quietSince = stepEnd;
            }
            cpuBefore = cpu;
            stepStart = stepEnd;
        }
    }

private:
    const pid_t agent_;
    uint64_t idle_ = 0;
};

TEST_F(EndedProcessMemoryEndToEnd, ManyRunsUnderLongDistinctPathsLeaveTheAgentNearIdle) {
    const LongNamedRuns runs(root_.base());
    std::unique_ptr<AgentProcess> started;
    startAgent(started);
    if (HasFatalFailure()) {
        return;
    }
    AgentProcess& agent = *started;
    const HeldAboveIdle memory(agent.pid());
    ASSERT_GT(memory.idle(), 0u);

    ASSERT_TRUE(runs.runAsNobody()) << "the runs failed";

    uint64_t held = 0;
    const HeldAboveIdle::Verdict verdict = memory.comesBackNearIdle(held);
    std::cout << "held above idle: " << held / 1024 << " KiB (idle " << memory.idle() / 1024
              << " KiB)" << std::endl;
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(60s), 0) << agent.err();
    // The agent saw the runs: the bound was passed many times over.
    EXPECT_GE(runs.seenIn(root_.path("var/telemcache")), kRuns / 2)
        << "the capture saw too few of the runs";
    if (verdict == HeldAboveIdle::Verdict::Untold) {
        GTEST_SKIP()
            << "other work on the host kept the agent busy or ran processes throughout the "
            << "wait, so what it holds for these runs cannot be told from what it holds "
            << "for others' (" << held / 1024 << " KiB above idle)";
    }
    EXPECT_EQ(verdict, HeldAboveIdle::Verdict::NearIdle)
        << "the agent held " << held / 1024 << " KiB above idle (" << memory.idle() / 1024
        << " KiB) after a quiet stretch past the minute that follows the runs";
}

// Holds the agent stopped for most of every tenth of a second while it lives, as other work on a
// busy host would keep it from the CPU: during a storm the kernel's buffers then overflow now and
// then, and the capture misses some of what the runs do, the ends of runs whose starts it read
// among it.
class Throttle {
public:
    explicit Throttle(pid_t agent)
        : thread_([this, agent] {
              while (!stop_) {
                  ::kill(agent, SIGSTOP);
                  std::this_thread::sleep_for(70ms);
                  ::kill(agent, SIGCONT);
                  std::this_thread::sleep_for(30ms);
              }
          }) {}
    ~Throttle() { stop(); }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// When the agent's own work has fallen from its peak after a storm: the first second in which it
// used less than half the CPU of its busiest second since the call, two minutes after the call at
// the latest (its work then never fell, and the caller's wait judges what it holds from there).
std::chrono::steady_clock::time_point workFellFromPeak(pid_t agent) {
    constexpr auto kLongest = 120s;
    const auto start = std::chrono::steady_clock::now();
    auto cpuBefore = TestSupport::cpuTime(agent);
    std::chrono::milliseconds peak{0};
    for (;;) {
        std::this_thread::sleep_for(1s);
        const auto cpu = TestSupport::cpuTime(agent);
        const auto used = cpu - cpuBefore;
        cpuBefore = cpu;
        peak = std::max(peak, used);
        const auto now = std::chrono::steady_clock::now();
        if (used * 2 < peak || now - start >= kLongest) {
            return now;
        }
    }
}

// A storm of runs under long distinct paths while the agent is kept from the CPU, as on a host
// busy with other work: the capture misses the ends of some runs whose starts it read, and what it
// kept of those runs goes back within a bound once the agent's own work has fallen from its peak,
// whatever else the host does (a quiet host, whose capture misses no end, came back near idle
// while a busy one held tens of MiB for the better part of an hour).
TEST_F(EndedProcessMemoryEndToEnd, ARunsStormWhoseEndsTheCaptureMissedIsGivenBackOnceItsWorkFalls) {
    // The capture's entries of runs not seen to end go once unseen for 30 s, at a sweep every
    // 15 s, and the heap they held within 20 s after that on a busy host: 65 s, and room for a
    // loaded host's slow sweep. Without the sweep they stay for 20 minutes or more. The whole
    // test stays within the five minutes a test is given, flood and all.
    constexpr auto kGiveBackWithin = 90s;
    // How much longer the wait goes on where other work ran on the host meanwhile: within the
    // five minutes all the same.
    constexpr auto kBusyHostWait = 60s;
    const LongNamedRuns runs(root_.base());
    std::unique_ptr<AgentProcess> started;
    startAgent(started);
    if (HasFatalFailure()) {
        return;
    }
    AgentProcess& agent = *started;
    const HeldAboveIdle memory(agent.pid());
    ASSERT_GT(memory.idle(), 0u);
    // What the kernel dropped is told, not judged: ends are missed without a counted drop too.
    const std::optional<TestSupport::CaptureDrops> dropsBefore =
        TestSupport::captureDropsOf(agent.pid());

    Throttle throttle(agent.pid());
    const bool ran = runs.runAsNobody();
    throttle.stop();
    ASSERT_TRUE(ran) << "the runs failed";
    const std::optional<TestSupport::CaptureDrops> dropsAfter =
        TestSupport::captureDropsOf(agent.pid());

    const uint64_t startedAfterTheStorm = processesStarted();
    const auto fell = workFellFromPeak(agent.pid());
    uint64_t held = 0;
    uint64_t peakHeld = 0;
    const auto comesBack = [&](std::chrono::steady_clock::time_point deadline) {
        return TestSupport::waitUntil(
            [&] {
                held = memory.heldNow();
                peakHeld = std::max(peakHeld, held);
                return held <= kAllowedBytes;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
    };
    bool nearIdle = comesBack(fell + kGiveBackWithin);
    // Other work on the host (test programs side by side) has the agent capture its runs too, and
    // hold what it keeps for them while they go on, whatever it gave back of this storm: the wait
    // goes on a while, and where the agent still holds more then, what it holds for these runs
    // cannot be told.
    const uint64_t othersStarted = processesStarted() - startedAfterTheStorm;
    const bool othersRan = othersStarted > kOthersProcesses;
    if (!nearIdle && othersRan) {
        nearIdle = comesBack(std::chrono::steady_clock::now() + kBusyHostWait);
    }
    std::cout << "dropped "
              << (dropsBefore && dropsAfter ? std::to_string(dropsAfter->total - dropsBefore->total)
                                            : std::string("an unknown number of"))
              << " events; held above idle " << held / 1024 << " KiB (idle " << memory.idle() / 1024
              << " KiB, most seen after the storm " << peakHeld / 1024 << " KiB)" << std::endl;
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(60s), 0) << agent.err();
    if (!nearIdle && othersRan) {
        GTEST_SKIP() << "the host started " << othersStarted << " processes of others during the "
                     << "wait, whose runs the agent keeps too, so what it holds for these runs "
                     << "cannot be told from what it holds for theirs (" << held / 1024
                     << " KiB above idle)";
    }
    EXPECT_TRUE(nearIdle)
        << "the agent held " << held / 1024 << " KiB above idle (" << memory.idle() / 1024
        << " KiB) " << std::chrono::duration_cast<std::chrono::seconds>(kGiveBackWithin).count()
        << " s after its work fell from its peak";
}

// The capture library's own lines, among them each sweep of its table of processes.
class CaptureSweepEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    CaptureSweepEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:D"})") {}
};

// The seconds of the day of each log line that holds `text`, as the line is stamped.
std::vector<double> stampsOfLines(const std::string& log, const std::string& text) {
    std::vector<double> stamps;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        int hours = 0;
        int minutes = 0;
        double seconds = 0;
        if (line.find(text) != std::string::npos &&
            std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%lf", &hours, &minutes, &seconds) == 3) {
            stamps.push_back(hours * 3600.0 + minutes * 60 + seconds);
        }
    }
    return stamps;
}

// The capture sweeps the entries of processes whose ends it missed every 15 s, from its start:
// the library's own default sweeps first 30 s in and then every 20 minutes, which is what a busy
// host's missed ends were held for: two sweeps come within 90 s of the open. Deterministic where the storm above is not: the sweeps are
// the library's, told in its own lines, whatever the capture missed.
TEST_F(CaptureSweepEndToEnd, TheCaptureSweepsItsTableOfProcessesEveryFifteenSeconds) {
    constexpr char kSweepLine[] = "Flushing thread table";
    std::unique_ptr<AgentProcess> started;
    startAgent(started);
    if (HasFatalFailure()) {
        return;
    }
    AgentProcess& agent = *started;
    // A sweep is made at an event: runs keep them coming on a quiet host.
    std::atomic<bool> done{false};
    std::thread runs([&] {
        while (!done) {
            (void)TestSupport::runProgram({"/bin/true"});
            std::this_thread::sleep_for(100ms);
        }
    });
    const bool swept = TestSupport::waitForLogLine(root_, kSweepLine, 90s, 1);
    done = true;
    runs.join();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(60s), 0) << agent.err();
    const std::string log = root_.logText();
    ASSERT_TRUE(swept) << "fewer than two sweeps within 90 s of the capture's open";
    const std::vector<double> opened = stampsOfLines(log, TestSupport::kCaptureOpenLine);
    const std::vector<double> sweeps = stampsOfLines(log, kSweepLine);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_GE(sweeps.size(), 2u);
    // Lines stamped across midnight are not judged.
    if (sweeps[1] < opened[0]) {
        GTEST_SKIP() << "the capture opened before midnight and swept after it";
    }
    // The next 15 s of events after the first. The lines are stamped as the loop reads, which
    // a loaded host keeps seconds behind the events (30 s apart was seen), but never the 20
    // minutes of the library's default.
    EXPECT_GT(sweeps[1] - sweeps[0], 10.0);
    EXPECT_LT(sweeps[1] - sweeps[0], 60.0);
}

class EndedProcessesOfOthersEndToEnd : public EndedProcessMemoryEndToEnd {
protected:
    static constexpr uid_t kSudoUser = 4242;  // a user of these tests' own

    void SetUp() override {
        EndedProcessMemoryEndToEnd::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!varLog_.ok()) {
            GTEST_SKIP() << "no tmpfs over /var/log in a private mount namespace can be made here";
        }
        std::ofstream(authLog_, std::ios::app).flush();
        // A sudo line names a process only when it runs a program of that name.
        sudo_ = fs::canonical(root_.base()) / "sudo";
        fs::copy_file("/bin/true", sudo_);
    }

    // The agent, following the auth log, once its capture is open.
    std::unique_ptr<AgentProcess> startAgent() {
        TestSupport::AgentOptions agentOptions = options();
        agentOptions.varLog = &varLog_;
        auto agent = std::make_unique<AgentProcess>(root_, agentOptions);
        EXPECT_TRUE(TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                                TestSupport::kCaptureOpenWait, 0))
            << root_.logText();
        return agent;
    }

    // A run of the sudo copy by kSudoUser, in a login session of that user's: its entry is charged
    // to that user however late the capture reads its users, and no one else on the host runs
    // as that user, so what others run meanwhile (root's jobs end thousands of processes a minute
    // on a busy host) takes nothing from that user's share of the ended processes' bound.
    // Returns once the run has ended, but leaves it unreaped until the test goes: a busy host
    // starts tens of thousands of processes during a flood, more than the pid space holds on
    // many hosts, and a new process given the ended one's pid is rightly what a line of that pid
    // names. Held, the pid is the ended run's alone.
    pid_t runSudo() {
        std::vector<std::string> words{"/bin/sh", "-c",
                                       "echo $1 > /proc/self/loginuid &&"
                                       " exec setpriv --reuid=$1 --regid=$1 --clear-groups \"$0\"",
                                       sudo_.string(), std::to_string(kSudoUser)};
        const std::vector<char*> argv = TestSupport::execPointers(words);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(argv[0], argv.data());
            TestSupport::childFail("execv");
        }
        EXPECT_GT(pid, 0) << std::strerror(errno);
        if (pid <= 0) {
            return -1;
        }
        heldPids_.push_back(pid);
        siginfo_t ended{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        EXPECT_TRUE(ended.si_code == CLD_EXITED && ended.si_status == 0)
            << "code " << ended.si_code << ", status " << ended.si_status;
        return pid;
    }

    void TearDown() override {
        for (const pid_t pid : heldPids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        heldPids_.clear();
        EndedProcessMemoryEndToEnd::TearDown();
    }

    void writeSudoLine(pid_t pid) const {
        std::ofstream(authLog_, std::ios::app)
            << sudoLinePrefix(pid) << " root : TTY=pts/0 ; PWD=/root ; USER=root ; "
            << "COMMAND=/usr/bin/id\n";
    }

    TestSupport::PrivateVarLog varLog_;
    const fs::path authLog_ = varLog_.dir() / "auth.log";
    fs::path sudo_;
    std::vector<pid_t> heldPids_;  // ended runs of the sudo copy, reaped at the tear-down
};

// A sudo line names its process (key and create time) although, between that process's end and
// the line, another user flooded the agent with runs under long paths far past the bound on ended
// processes; and the agent still comes back near idle. The sudo's user is one of this test's own
// (runSudo), so that only the flood could crowd its process out.
TEST_F(EndedProcessesOfOthersEndToEnd, AnotherUsersFloodLeavesAProcessEndedBeforeItNamed) {
    const LongNamedRuns runs(root_.base());
    const std::unique_ptr<AgentProcess> agent = startAgent();
    ASSERT_FALSE(HasFailure());
    const HeldAboveIdle memory(agent->pid());
    ASSERT_GT(memory.idle(), 0u);

    const pid_t sudoPid = runSudo();
    ASSERT_GT(sudoPid, 0);
    ASSERT_FALSE(HasFailure());
    const uint64_t startedBefore = processesStarted();
    const auto floodStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(runs.runAsNobody()) << "the runs failed";
    writeSudoLine(sudoPid);
    const auto lineWritten = std::chrono::steady_clock::now();
    std::cout << processesStarted() - startedBefore
              << " processes started on the host between the end of the sudo run and its line, "
              << std::chrono::duration_cast<std::chrono::seconds>(lineWritten - floodStart).count()
              << " s" << std::endl;

    uint64_t held = 0;
    const HeldAboveIdle::Verdict verdict = memory.comesBackNearIdle(held);
    // The log is read every 3 s: two reads.
    std::this_thread::sleep_until(lineWritten + 7s);
    const std::optional<TestSupport::CaptureDrops> drops =
        TestSupport::captureDropsOf(agent->pid());
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->waitExit(60s), 0) << agent->err();
    // What the agent holds after such a flood is judged by the test above; here it is told, and
    // the line below is decided.
    std::cout << "held above idle: " << held / 1024 << " KiB"
              << (verdict == HeldAboveIdle::Verdict::NearIdle ? ", near idle" : "")
              << (verdict == HeldAboveIdle::Verdict::HeldWhenQuiet ? ", after a quiet stretch" : "")
              << (verdict == HeldAboveIdle::Verdict::Untold ? ", the host kept the agent busy" : "")
              << std::endl;

    const fs::path cache = root_.path("var/telemcache");
    // Only a flood that the capture saw can crowd the sudo run out; runs the kernel dropped never
    // reached the agent.
    const int seen = runs.seenIn(cache);
    if (seen < kRuns / 2 && (!drops || drops->executions > 0)) {
        GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped executions ("
                     << (drops ? std::to_string(drops->executions) : std::string("unknown"))
                     << "), and the capture saw " << seen << " of the " << kRuns << " runs";
    }
    EXPECT_GE(seen, kRuns / 2) << "the capture saw too few of the runs";
    const std::vector<TestSupport::DecodedBundle> bundles =
        TestSupport::decodeBundleDirectory(cache);
    uint64_t sudoKey = 0;
    uint64_t sudoCreateTime = 0;
    for (const auto& event :
         TestSupport::messagesOfKind<telem::ProcessEvent>(bundles, Wire::RecordKind::kProcess)) {
        if ((event.event_flags() & abschema::ProcessEventData::kCreate) != 0 &&
            event.target().pid() == static_cast<uint32_t>(sudoPid) &&
            event.target().executable().path() == sudo_.string()) {
            sudoKey = event.target().uniquepid();
            sudoCreateTime = event.target().create_time();
        }
    }
    if (sudoKey == 0 && (!drops || drops->executions > 0)) {
        GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped executions ("
                     << (drops ? std::to_string(drops->executions) : std::string("unknown"))
                     << "), and the run of the sudo copy has no record";
    }
    ASSERT_NE(sudoKey, 0u) << "no record of the run of " << sudo_;
    const auto lines =
        TestSupport::messagesOfKind<telem::AuthEvent>(bundles, Wire::RecordKind::kAuth);
    ASSERT_EQ(lines.size(), 1u) << root_.logText();
    EXPECT_EQ(lines[0].process().pid(), static_cast<uint32_t>(sudoPid));
    EXPECT_EQ(lines[0].process().uniquepid(), sudoKey);
    EXPECT_EQ(lines[0].process().create_time(), sudoCreateTime);
}

// A sudo line names its process (key and create time) although, between that process's end and
// the line, another user ran a set-user-ID program of its user a thousand times: one that forks
// while its effective user is its owner and runs a program of the caller's choosing in the child,
// here a program under a long path, and is itself installed under such a path. Beside it a line
// written with no flood in between is named too, which shows that the reading and the naming work
// here. The owner and the caller are users of this test's own, so that what others run on the host
// meanwhile (root's jobs end thousands of processes a minute on a busy one) is charged to others.
TEST_F(EndedProcessesOfOthersEndToEnd, RunsOfASetUserIdProgramCountForWhoRanThem) {
    constexpr int kSetUserIdRuns = 1'000;
    constexpr uid_t kOwner = kSudoUser;
    constexpr uid_t kCaller = 4243;
    const fs::path folder = makeLongFolder(fs::canonical(root_.base()), kPathLength - 7);
    struct statvfs fileSystem {};
    if (::statvfs(folder.c_str(), &fileSystem) != 0 || (fileSystem.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << "the temporary folder's file system ignores set-user-ID programs";
    }
    const fs::path forker = folder / "forker";
    fs::copy_file(TestSupport::forkRunnerBinary(), forker);
    ASSERT_EQ(::chown(forker.c_str(), kOwner, kOwner), 0) << std::strerror(errno);
    fs::permissions(forker, fs::perms(04755));
    const fs::path shell = folder / "shell";
    fs::copy_file("/bin/true", shell);
    fs::permissions(shell, fs::perms(0755));
    const std::unique_ptr<AgentProcess> agent = startAgent();
    ASSERT_FALSE(HasFailure());

    // The sudo runs are the owner's (runSudo).
    // The log is read every 3 s: two reads.
    constexpr auto kTwoReads = 7s;

    // As long between the end and the line as the flood takes, with nothing run meanwhile.
    const pid_t quietPid = runSudo();
    ASSERT_GT(quietPid, 0);
    std::this_thread::sleep_for(kTwoReads);
    writeSudoLine(quietPid);
    std::this_thread::sleep_for(kTwoReads);

    const pid_t floodPid = runSudo();
    ASSERT_GT(floodPid, 0);
    const auto floodStart = std::chrono::steady_clock::now();
    int status = -1;
    const pid_t runner = TestSupport::runProgram(
        {"setpriv", "--reuid=" + std::to_string(kCaller), "--regid=" + std::to_string(kCaller),
         "--clear-groups", "sh", "-c",
         "i=0; while [ $i -lt $3 ]; do \"$1\" \"$2\" \"$2\" || exit 1; i=$((i+1)); done", "sh",
         forker.string(), shell.string(), std::to_string(kSetUserIdRuns)},
        &status);
    ASSERT_TRUE(runner > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the runs failed: " << status;
    const auto floodTime = std::chrono::steady_clock::now() - floodStart;
    writeSudoLine(floodPid);
    std::this_thread::sleep_for(kTwoReads);
    const std::optional<TestSupport::CaptureDrops> drops =
        TestSupport::captureDropsOf(agent->pid());
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->waitExit(60s), 0) << agent->err();

    const std::vector<TestSupport::DecodedBundle> bundles =
        TestSupport::decodeBundleDirectory(root_.path("var/telemcache"));
    struct Identity {
        uint64_t key = 0;
        uint64_t createTime = 0;
    };
    Identity quiet;
    Identity flooded;
    int shells = 0;
    for (const auto& event :
         TestSupport::messagesOfKind<telem::ProcessEvent>(bundles, Wire::RecordKind::kProcess)) {
        if ((event.event_flags() & abschema::ProcessEventData::kCreate) == 0) {
            continue;
        }
        const std::string& path = event.target().executable().path();
        if (path == shell.string()) {
            ++shells;
        } else if (path == sudo_.string()) {
            Identity& which =
                event.target().pid() == static_cast<uint32_t>(quietPid) ? quiet : flooded;
            which = {event.target().uniquepid(), event.target().create_time()};
        }
    }
    std::cout << "runs of the shell seen: " << shells << " of " << kSetUserIdRuns << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(floodTime).count()
              << " ms\n";
    // The runs passed the bound on ended processes' entries, had they all been root's. Runs the
    // kernel dropped never reached the agent.
    const bool pastTheBound =
        static_cast<size_t>(shells) * (kPathLength + ProcessInfoCache::kEndedEntryOverheadBytes) >=
        ProcessInfoCache::kMaxEndedBytes;
    if (!pastTheBound && (!drops || drops->executions > 0)) {
        GTEST_SKIP() << "the host is too loaded to judge: the kernel dropped executions ("
                     << (drops ? std::to_string(drops->executions) : std::string("unknown"))
                     << "), and the capture saw " << shells << " of the " << kSetUserIdRuns
                     << " runs";
    }
    ASSERT_TRUE(pastTheBound) << "the capture saw too few of the runs";
    ASSERT_NE(quiet.key, 0u) << "no record of the first run of " << sudo_;
    ASSERT_NE(flooded.key, 0u) << "no record of the second run of " << sudo_;

    const auto lines =
        TestSupport::messagesOfKind<telem::AuthEvent>(bundles, Wire::RecordKind::kAuth);
    ASSERT_EQ(lines.size(), 2u) << root_.logText();
    for (const auto& line : lines) {
        const bool isQuiet = line.process().pid() == static_cast<uint32_t>(quietPid);
        SCOPED_TRACE(isQuiet ? "the quiet line" : "the line after the flood");
        const Identity& expected = isQuiet ? quiet : flooded;
        EXPECT_EQ(line.process().uniquepid(), expected.key);
        EXPECT_EQ(line.process().create_time(), expected.createTime);
    }
}

}  // namespace
