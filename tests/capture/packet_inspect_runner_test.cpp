// The DNS runner against stand-in helper programs (small shell scripts) whose output the test
// controls byte by byte.
#include "capture/dns/packet_inspect_runner_impl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dpi.pb.h"
#include "shared/dns_frame.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/log_tap.h"
#include "tests/support/dns_message.h"
#include "tests/support/held_release.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::addressBytes;

struct Received {
    uint32_t address;
    std::string name;
    bool operator==(const Received& other) const {
        return address == other.address && name == other.name;
    }
};

// The address as the runner hands it on: the four bytes in network order, as they lie in memory.
uint32_t inMemory(const std::string& text) {
    const std::string bytes = addressBytes(text);
    uint32_t address = 0;
    std::memcpy(&address, bytes.data(), sizeof address);
    return address;
}

class RecordingAnswerSink final : public DnsAnswerSink {
public:
    void addDnsAnswer(uint32_t address, const std::string& name, int64_t /*monotonicNs*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({address, name});
        changed_.notify_all();
    }
    std::vector<Received> waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    std::mutex mutex_;  // guards received_
    std::condition_variable changed_;
    std::vector<Received> received_;
};

std::string frame(const std::vector<std::pair<std::string, std::string>>& answers) {
    agentdpi::DnsData data;
    for (const auto& [name, address] : answers) {
        auto* answer = data.add_answers();
        answer->set_name(name);
        answer->set_addr(address);
    }
    const std::string body = data.SerializeAsString();
    std::string out;
    DnsFrame::appendHead(out, body.size());
    return out + body;
}

// A head of a frame whose body is `size` bytes, with no body behind it.
std::string head(size_t size) {
    std::string out;
    DnsFrame::appendHead(out, size);
    return out;
}

// A stand-in helper program: writes each part in its own write, `pauseMs` apart, then waits to
// be stopped (or ends, with `thenExit`).
class FakeHelper {
public:
    explicit FakeHelper(const std::vector<std::string>& parts, int pauseMs = 200,
                        bool thenExit = false, const std::string& directory = "bin") {
        fs::create_directories(dir_.path() / directory);
        program_ = dir_.path() / directory / "ombrel-dpi";
        std::string script = "#!/bin/sh\necho $$ > '" + (dir_.path() / "pid").string() + "'\n";
        for (size_t i = 0; i < parts.size(); ++i) {
            const fs::path part = dir_.path() / ("part" + std::to_string(i));
            TestSupport::writeWholeFile(part, parts[i]);
            script +=
                "cat '" + part.string() + "'\nsleep " + std::to_string(pauseMs / 1000.0) + "\n";
        }
        script += thenExit ? "exit 0\n" : "exec sleep 60\n";
        write(script);
    }

    // A helper made of a script body alone, in `directory` of its temporary folder.
    struct Script {
        std::string body;
        std::string directory = "bin";
    };
    explicit FakeHelper(const Script& script) {
        fs::create_directories(dir_.path() / script.directory);
        program_ = dir_.path() / script.directory / "ombrel-dpi";
        write("#!/bin/sh\n" + script.body);
    }

    // Pauses that start at `firstPause` and grow to `pause`.
    PacketInspectSettings settings(std::chrono::milliseconds pause = 50ms,
                                   std::chrono::milliseconds firstPause = 50ms,
                                   std::chrono::milliseconds stoppedLimit = 20s) const {
        PacketInspectSettings out;
        out.program = program_.string();
        out.restartPause = pause;
        out.firstRestartPause = firstPause;
        out.stoppedLimit = stoppedLimit;
        return out;
    }
    fs::path file(const std::string& name) const { return dir_.path() / name; }
    std::optional<pid_t> pid() const {
        const std::string text = TestSupport::readWholeFile(file("pid"));
        return text.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(text));
    }

private:
    void write(const std::string& script) {
        TestSupport::writeWholeFile(program_, script);
        ::chmod(program_.c_str(), 0755);
    }

    TestSupport::TempDir dir_;
    fs::path program_;
};

size_t count(const std::string& text, const std::string& pattern) {
    return TestSupport::countMatches(text, pattern);
}

TEST(PacketInspectRunner, FramesCutByReadsAreJoinedAndOnlyIpv4AnswersGoOn) {
    const std::string one =
        frame({{"a.test", addressBytes("192.0.2.1")}, {"six.test", addressBytes("2001:db8::1")}});
    const std::string two = frame({{"b.test", addressBytes("192.0.2.2")}});
    const std::string three =
        frame({{"c.test", addressBytes("192.0.2.3")}, {"d.test", addressBytes("192.0.2.4")}});
    // Reads of 1, 2 and 3 bytes fall inside heads and bodies; a read of a single byte is data,
    // not the end of the output.
    FakeHelper helper(std::vector<std::string>{one + two.substr(0, 1), two.substr(1, 1),
                                               two.substr(2, 2), two.substr(4) + three.substr(0, 3),
                                               three.substr(3)});
    RecordingAnswerSink sink;
    TestSupport::ManualClock clock;
    PacketInspectRunnerImpl runner(helper.settings(), sink, clock);
    ASSERT_TRUE(runner.start());
    const std::vector<Received> expected{{inMemory("192.0.2.1"), "a.test"},
                                         {inMemory("192.0.2.2"), "b.test"},
                                         {inMemory("192.0.2.3"), "c.test"},
                                         {inMemory("192.0.2.4"), "d.test"}};
    EXPECT_EQ(sink.waitFor(expected.size()), expected);
    EXPECT_TRUE(runner.stop());
}

TEST(PacketInspectRunner, BadFrameCostsOnlyItselfAndIsLogged) {
    const std::string good = frame({{"good.test", addressBytes("192.0.2.7")}});
    const std::string notUtf8 = frame({{"bad\xFF", addressBytes("192.0.2.8")}});
    const std::string largest = frame({{std::string(8180, 'x'), addressBytes("192.0.2.9")}});
    ASSERT_EQ(largest.size(), DnsFrame::kMaxFrameSize);
    // The stray "D" before the good frame looks like the start of a head: the search for the
    // next head must begin one byte on, or the good frame right behind it is skipped.
    FakeHelper helper(std::vector<std::string>{"DX" + std::string(6, 'z') + head(0) + head(8193) +
                                                   head(3) + "\x0a\x05z" + notUtf8 + "D" + good,
                                               largest});
    const auto log = TestSupport::logLinesOf([&] {
        RecordingAnswerSink sink;
        TestSupport::ManualClock clock;
        PacketInspectRunnerImpl runner(helper.settings(), sink, clock);
        if (runner.start()) {
            sink.waitFor(2);
        }
        (void)runner.stop();  // only the log lines are looked at
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(count(*log, " W .* 24 18fa5:203 DX\n"), 1u) << *log;
    EXPECT_EQ(count(*log, " W .* 24 18fa5:208 (0|8193)\n"), 2u) << *log;
    EXPECT_EQ(count(*log, " W .* 24 18fa5:221 \\d+ false\n"), 2u) << *log;
    EXPECT_EQ(
        count(*log, " T .* 24 18fa5:234 " + std::to_string(inMemory("192.0.2.7")) + " good.test\n"),
        1u)
        << *log;
    // A name from the helper is bounded in the log like every outside text.
    EXPECT_EQ(count(*log, " T .* 24 18fa5:234 " + std::to_string(inMemory("192.0.2.9")) +
                              " x{512}\\.\\.\\. \\(8180 bytes\\)\n"),
              1u)
        << *log;
    EXPECT_EQ(count(*log, ":184 "), 0u) << "a stop is not a failed read";
    EXPECT_EQ(count(*log, ":113 "), 0u) << "the helper's output was made non-blocking";
    EXPECT_EQ(count(*log, " D .* 24 18fa5:283 \n"), 1u);
    // Bad frames are warnings, and the module's stop an orderly one: no error line at all.
    EXPECT_EQ(count(*log, " E \\[T:"), 0u) << *log;
}

TEST(PacketInspectRunner, HelperRunsWithoutShellAndWithOnlyTheGivenEnvironment) {
    // A descriptor of the agent's that is not closed on execution: the helper must not hold it.
    constexpr int kAgentFd = 900;
    ASSERT_EQ(::fcntl(kAgentFd, F_GETFD), -1) << "descriptor " << kAgentFd << " is taken";
    ASSERT_EQ(::dup2(STDERR_FILENO, kAgentFd), kAgentFd);
    struct CloseAtEnd {
        ~CloseAtEnd() { ::close(kAgentFd); }
    } closeAtEnd;
    // A shell would split this path at the blank.
    FakeHelper helper(
        FakeHelper::Script{"tr '\\0' '\\n' < /proc/$$/environ > \"$(dirname \"$0\")/../environ\"\n"
                           "echo \"$# $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/2)"
                           " $(readlink /proc/$$/fd/900 || echo closed)\" > "
                           "\"$(dirname \"$0\")/../args\"\n"
                           "exec sleep 60\n",
                           "bin with blank"});
    RecordingAnswerSink sink;
    TestSupport::ManualClock clock;
    PacketInspectRunnerImpl runner(helper.settings(), sink, clock);
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return !TestSupport::readWholeFile(helper.file("args")).empty(); }, 10s));
    EXPECT_TRUE(runner.stop());
    EXPECT_EQ(TestSupport::readWholeFile(helper.file("environ")), "TERM=VT100\n");
    EXPECT_EQ(TestSupport::readWholeFile(helper.file("args")), "0 /dev/null /dev/null closed\n");
}

TEST(PacketInspectRunner, StopEndsARunningHelperAndLeavesNoChild) {
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"helper waiting for traffic", "echo $$ > \"$(dirname \"$0\")/../pid\"\nexec sleep 60\n"},
        {"helper ignoring SIGTERM",
         "trap '' TERM\necho $$ > \"$(dirname \"$0\")/../pid\"\nwhile :; do sleep 0.1; done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHelper helper(FakeHelper::Script{c.body});
        RecordingAnswerSink sink;
        TestSupport::ManualClock clock;
        PacketInspectRunnerImpl runner(helper.settings(), sink, clock);
        ASSERT_TRUE(runner.start());
        ASSERT_TRUE(TestSupport::waitUntil([&] { return helper.pid().has_value(); }, 10s));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(runner.stop());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*helper.pid())))
            << "the helper is ended and reaped";
    }
}

// A helper that notes its pid in "starts" and waits to be stopped.
FakeHelper::Script recordingStarts() {
    return {"echo $$ >> \"$(dirname \"$0\")/../starts\"\nexec sleep 60\n"};
}

// The pids the helper noted, in start order.
std::vector<pid_t> startedPids(const FakeHelper& helper) {
    std::vector<pid_t> pids;
    std::istringstream lines(TestSupport::readWholeFile(helper.file("starts")));
    pid_t pid = 0;
    while (lines >> pid) {
        pids.push_back(pid);
    }
    return pids;
}

TEST(PacketInspectRunner, HelperKilledOverAndOverIsStartedAgainEveryTimeAndEachEndIsLogged) {
    // The user the helper runs as may signal it as often as it likes; no budget runs out.
    constexpr size_t kKills = 25;
    FakeHelper helper(recordingStarts());
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        RecordingAnswerSink sink;
        TestSupport::ManualClock clock;
        PacketInspectRunnerImpl runner(helper.settings(80ms, 10ms), sink, clock);
        if (!runner.start()) {
            return "no start";
        }
        for (size_t kill = 0; kill < kKills; ++kill) {
            if (!TestSupport::waitUntil([&] { return startedPids(helper).size() > kill; }, 10s)) {
                break;
            }
            ::kill(startedPids(helper)[kill], SIGKILL);
        }
        const bool startedAgain =
            TestSupport::waitUntil([&] { return startedPids(helper).size() > kKills; }, 10s);
        const uint64_t ends = runner.unexpectedEnds();
        (void)runner.stop();  // a stop ends the last helper, which is no unexpected end
        return std::to_string(startedAgain) + " " + std::to_string(ends) + " " +
               std::to_string(runner.unexpectedEnds());
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, "1 25 25") << run->log;
    EXPECT_EQ(count(run->log,
                    " W .* 24 18fa5:196 DNS helper \\d+ ended unexpectedly: killed by "
                    "signal 9 \\(SIGKILL\\) \\(\\d+ unexpected ends so far\\)\n"),
              kKills)
        << run->log;
    EXPECT_EQ(count(run->log, "\\(25 unexpected ends so far\\)\n"), 1u) << run->log;
    EXPECT_EQ(count(run->log, " D .* 24 18fa5:283 \n"), 1u) << run->log;
}

TEST(PacketInspectRunner, ProgramThatCannotRunIsTriedAgainWithPausesGrowingToTheRestartPause) {
    constexpr auto kFirstPause = 25ms;
    constexpr auto kRestartPause = 400ms;
    constexpr size_t kStarts = 8;
    constexpr size_t kMostStarts = 30;
    // A helper that ran the restart pause or longer sends the pause back to the first one. A
    // helper that cannot run normally ends at once, but on a loaded host its start and end can
    // take that long: such a run lowers the pause expected next to the first. The runner takes
    // its own times a little after its start line and after its end line, hence the slack.
    constexpr auto kSlack = 40ms;
    struct Judged {
        std::vector<std::string> faults;
        bool reached = false;  // a pause after one already at the restart pause was seen
    };
    const auto judge = [&](const TestSupport::LogTap& tap) {
        const auto starts = tap.linesWith("18fa5:106 ");
        const auto ends = tap.linesWith("18fa5:196 ");
        Judged judged;
        auto pause = std::chrono::milliseconds(kFirstPause);
        bool atRestartPause = false;  // the pause before this one was the restart pause already
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            const auto end = std::find_if(ends.begin(), ends.end(), [&](const auto& line) {
                return line.at >= starts[i].at;
            });
            if (end == ends.end() || end->at > starts[i + 1].at) {
                judged.faults.push_back("start " + std::to_string(i + 1) + " has no end line");
                break;
            }
            if (end->at - starts[i].at >= kRestartPause - kSlack) {
                pause = kFirstPause;
                atRestartPause = false;
            }
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                starts[i + 1].at - starts[i].at);
            // Waits never end early; once at the restart pause the pause grows no more (a start
            // seldom comes late by as much as a further doubling, and never all of them).
            if (gap < pause) {
                judged.faults.push_back("before start " + std::to_string(i + 2) + ": " +
                                        std::to_string(gap.count()) + " ms, not " +
                                        std::to_string(pause.count()));
            }
            if (atRestartPause && gap < 2 * kRestartPause) {
                judged.reached = true;
            }
            atRestartPause = pause == kRestartPause;
            pause = std::min<std::chrono::milliseconds>(pause * 2, kRestartPause);
        }
        return judged;
    };
    const auto log = TestSupport::logLinesOf([&] {
        RecordingAnswerSink unused;
        TestSupport::ManualClock clock;
        PacketInspectSettings settings;
        settings.program = "/nonexistent/ombrel-dpi";
        settings.firstRestartPause = kFirstPause;
        settings.restartPause = kRestartPause;
        TestSupport::LogTap tap;
        Judged judged;
        {
            PacketInspectRunnerImpl missing(settings, unused, clock);
            if (missing.start()) {
                // Pauses of 25, 50, 100, 200 and then 400 ms; under load, more starts until one pause
                // followed another at the restart pause.
                for (size_t starts = kStarts; starts <= kMostStarts; ++starts) {
                    if (!tap.waitForLines("18fa5:106 ", starts, 30s)) {
                        break;
                    }
                    judged = judge(tap);
                    if (!judged.faults.empty() || (starts >= kStarts && judged.reached)) {
                        break;
                    }
                }
            }
            (void)missing.stop();
        }
        EXPECT_TRUE(judged.faults.empty()) << ::testing::PrintToString(judged.faults);
        EXPECT_TRUE(judged.reached) << "no pause after one at the restart pause came within "
                                    << kRestartPause.count() * 2 << " ms";
    });
    ASSERT_TRUE(log.has_value());
    const size_t starts = count(*log, " T .* 24 18fa5:106 \n");
    EXPECT_GE(starts, kStarts) << *log;
    // Each start ends in both lines, but for the last when the stop comes before its end.
    const size_t ends = count(*log, " W .* 24 18fa5:184 0 -1\n");
    EXPECT_TRUE(ends == starts || ends + 1 == starts) << *log;
    EXPECT_EQ(count(*log,
                    " W .* 24 18fa5:196 DNS helper \\d+ ended unexpectedly: exited with "
                    "status 127 "),
              ends)
        << *log;
    EXPECT_EQ(count(*log, ":142 "), 0u) << "the end of the output is no failed read\n" << *log;
    EXPECT_EQ(count(*log, " D .* 24 18fa5:283 \n"), 1u) << *log;
}

// The pauses asked for, exactly: each twice the one before while the helper keeps ending at once,
// never more than the restart pause, and the first never more either. The waits themselves take
// no time here, so a quick run stays far from the restart pause that would count it as long.
TEST(PacketInspectRunner, EachPauseDoublesTheOneBeforeUpToTheRestartPause) {
    struct Case {
        const char* what;
        std::chrono::milliseconds first, longest;
        std::vector<int64_t> pausesMs;
    };
    const Case cases[] = {
        {"doubling to the restart pause", 1s, 30s, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {"a first pause over the restart pause", 50s, 30s, {30000, 30000, 30000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;  // guards asked
        std::vector<int64_t> asked;
        RecordingAnswerSink unused;
        TestSupport::ManualClock clock;
        PacketInspectSettings settings;
        settings.program = "/nonexistent/ombrel-dpi";
        settings.firstRestartPause = c.first;
        settings.restartPause = c.longest;
        // The last pause asked for ends in a stop: the runner starts no helper after it.
        settings.waitBeforeRestart = [&](std::chrono::milliseconds pause) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(pause.count());
            return asked.size() >= c.pausesMs.size();
        };
        PacketInspectRunnerImpl runner(settings, unused, clock);
        ASSERT_TRUE(runner.start());
        EXPECT_TRUE(TestSupport::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return asked.size() >= c.pausesMs.size();
            },
            60s));
        EXPECT_TRUE(runner.stop());
        EXPECT_EQ(runner.unexpectedEnds(), c.pausesMs.size());
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(asked, c.pausesMs);
    }
}

// A stop that comes while the runner pauses before the next start wakes both the module thread and
// the worker, which wait on the same stop flag: the module stops in order, at once, and not
// through the module's give-up after 10 s.
TEST(PacketInspectRunner, AStopDuringAPauseBeforeTheNextStartStopsTheModuleAtOnce) {
    RecordingAnswerSink unused;
    TestSupport::ManualClock clock;
    PacketInspectSettings settings;
    settings.program = "/nonexistent/ombrel-dpi";
    settings.firstRestartPause = 30s;
    settings.restartPause = 30s;
    PacketInspectRunnerImpl runner(settings, unused, clock);
    const std::vector<pid_t> before = TestSupport::threadIds();
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return runner.unexpectedEnds() == 1; }, 10s));
    // The module thread and the worker, both asleep on the stop flag.
    size_t asleep = 0;
    for (const pid_t id : TestSupport::threadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            EXPECT_TRUE(TestSupport::waitUntilThreadBlocks(id, 10s)) << "thread " << id;
            ++asleep;
        }
    }
    EXPECT_EQ(asleep, 2u);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(runner.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(runner.unexpectedEnds(), 1u);
}

TEST(PacketInspectRunner, HelperHeldStoppedIsNoticedAndReplaced) {
    FakeHelper helper(recordingStarts());
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        RecordingAnswerSink sink;
        TestSupport::ManualClock clock;
        PacketInspectRunnerImpl runner(helper.settings(50ms, 50ms, 300ms), sink, clock);
        if (!runner.start() ||
            !TestSupport::waitUntil([&] { return !startedPids(helper).empty(); }, 10s)) {
            return "no start";
        }
        const pid_t stopped = startedPids(helper)[0];
        ::kill(stopped, SIGSTOP);
        const bool replaced =
            TestSupport::waitUntil([&] { return startedPids(helper).size() >= 2; }, 10s);
        const bool gone = !fs::exists("/proc/" + std::to_string(stopped));
        const uint64_t ends = runner.unexpectedEnds();
        (void)runner.stop();
        return std::to_string(replaced) + " " + std::to_string(gone) + " " + std::to_string(ends);
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, "1 1 1") << run->log;
    EXPECT_EQ(count(run->log,
                    " W .* 24 18fa5:188 DNS helper \\d+ was held stopped for 300 ms and "
                    "no longer read; it is replaced \\(1 unexpected ends so far\\)\n"),
              1u)
        << run->log;
}

// Being held stopped counts from the latest stop: a helper that was stopped for a while, went on
// and was stopped again gets the whole limit again before it is replaced.
TEST(PacketInspectRunner, AHelperStoppedAgainAfterItWentOnGetsTheWholeLimitAgain) {
    // The runner looks at the helper's state about once a second; the first stop lasts past one
    // look, the run between lasts past the limit and a look, so a stop that was still counted
    // from the first would be judged at the first look after the second stop.
    constexpr auto kLimit = 2500ms;
    constexpr auto kFirstStop = 1300ms;
    constexpr auto kBetween = 2500ms;
    FakeHelper helper(recordingStarts());
    RecordingAnswerSink sink;
    TestSupport::ManualClock clock;
    PacketInspectRunnerImpl runner(helper.settings(50ms, 50ms, kLimit), sink, clock);
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !startedPids(helper).empty(); }, 10s));
    const pid_t pid = startedPids(helper)[0];
    // The spans of these stops are what is looked at, so they are slept, not waited on.
    const auto firstStop = std::chrono::steady_clock::now();
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(kFirstStop);
    if (std::chrono::steady_clock::now() - firstStop >= kLimit) {
        EXPECT_TRUE(runner.stop());
        GTEST_SKIP() << "the host is too loaded to judge: the first stop lasted the whole limit";
    }
    ASSERT_EQ(startedPids(helper).size(), 1u) << "replaced before the limit";
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(kBetween);
    const auto secondStop = std::chrono::steady_clock::now();
    ::kill(pid, SIGSTOP);
    const bool replaced =
        TestSupport::waitUntil([&] { return startedPids(helper).size() >= 2; }, 20s);
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - secondStop);
    EXPECT_TRUE(runner.stop());
    ASSERT_TRUE(replaced);
    EXPECT_GE(held.count(), kLimit.count()) << "ms of the second stop before the replacement";
    EXPECT_EQ(runner.unexpectedEnds(), 1u);
}

// The agent's runner takes these pauses as they are (only the program's path is set), so they
// are pinned here with the figures written out, apart from any test's own.
TEST(PacketInspectRunner, DefaultPausesAreOneSecondFirstThirtySecondsAtMostAndTwentyHeldStopped) {
    const PacketInspectSettings defaults;
    EXPECT_EQ(defaults.firstRestartPause, 1s);
    EXPECT_EQ(defaults.restartPause, 30s);
    EXPECT_EQ(defaults.stoppedLimit, 20s);
}

// The pause grows while the helper keeps ending at once, and starts short again after a run
// longer than the longest pause: an end after a good while is chance, not a loop.
// Each start is stamped with the moment the runner forked the helper (its start time, which the
// kernel keeps) and each end with the helper's last act, both on the boot clock in ticks: the
// shell's own start-up, seconds on a loaded host, then counts neither in a pause nor in a run.
TEST(PacketInspectRunner, AHelperThatRanLongerThanTheRestartPauseIsStartedAgainAfterTheFirstPause) {
    FakeHelper helper(FakeHelper::Script{
        "dir=\"${0%/*}/..\"\n"
        "read -r stat < /proc/$$/stat\n"
        "set -- $stat\n"
        "echo \"${22}\" >> \"$dir/starts\"\n"
        "n=0\n"
        "[ -e \"$dir/count\" ] && read -r n < \"$dir/count\"\n"
        "n=$((n + 1))\n"
        "echo $n > \"$dir/count\"\n"
        "if [ $n -eq 7 ]; then sleep 4.5; fi\n"
        "read -r up idle < /proc/uptime\n"
        "echo \"${up%.*}${up#*.}\" >> \"$dir/ends\"\n"});
    RecordingAnswerSink sink;
    TestSupport::ManualClock clock;
    // Pauses of 50, 100, 200, 400, 800 and 1600 ms before the second to the seventh start, and
    // 3200 ms after the seventh but for its long run. The longest pause is well above a quick
    // run's time on a loaded host, the shell's start included.
    constexpr std::chrono::milliseconds kFirst = 50ms;
    constexpr std::chrono::milliseconds kLongest = 4s;
    constexpr std::chrono::milliseconds kWithoutReset = 3200ms;
    PacketInspectRunnerImpl runner(helper.settings(kLongest, kFirst), sink, clock);
    // The start times count in clock ticks, /proc/uptime in hundredths of a second.
    const auto tick = std::chrono::milliseconds(1000 / std::max(1L, ::sysconf(_SC_CLK_TCK)));
    const auto stamps = [&](const char* name, std::chrono::milliseconds unit) {
        std::vector<std::chrono::milliseconds> values;
        std::istringstream lines(TestSupport::readWholeFile(helper.file(name)));
        for (int64_t value = 0; lines >> value;) {
            values.push_back(value * unit);
        }
        return values;
    };
    ASSERT_TRUE(runner.start());
    const bool eighthStart =
        TestSupport::waitUntil([&] { return stamps("starts", tick).size() >= 8; }, 60s);
    EXPECT_TRUE(runner.stop());
    ASSERT_TRUE(eighthStart);
    const auto starts = stamps("starts", tick);
    const auto ends = stamps("ends", 10ms);
    ASSERT_GE(ends.size(), 7u);
    // Either stamp may fall short by up to a tick.
    const auto grain = std::max(tick, std::chrono::milliseconds(10));
    const auto gapBefore = [&](size_t run) { return starts[run] - ends[run - 1]; };
    // A run the runner measures from its fork to the end of its output: a quick one that a loaded
    // host stretches to the longest pause counts as a long one, rightly. The runner sees the end
    // a little after the helper's last act.
    for (size_t run = 0; run < 6; ++run) {
        if (ends[run] - starts[run] >= kLongest - 1s) {
            GTEST_SKIP() << "the host is too loaded to judge: quick run " << run + 1 << " took "
                         << (ends[run] - starts[run]).count() << " ms, near the "
                         << kLongest.count() << " ms that count as a long run";
        }
    }
    EXPECT_GE(gapBefore(6), 1600ms - grain) << "the pause grew with the quick ends";
    EXPECT_GE(ends[6] - starts[6], 4500ms - grain);
    // Without the short pause the runner would have waited 3200 ms.
    if (gapBefore(7) >= kWithoutReset - grain) {
        // The runner's own delay in each restart before, beyond its pause.
        std::chrono::milliseconds slowest{0};
        for (size_t run = 1; run < 7; ++run) {
            slowest = std::max(slowest, gapBefore(run) - kFirst * (1 << (run - 1)));
        }
        if (slowest >= kWithoutReset - kFirst - grain) {
            GTEST_SKIP() << "the host is too loaded to judge: a restart took the runner "
                         << slowest.count() << " ms beyond its pause";
        }
    }
    EXPECT_LT(gapBefore(7), kWithoutReset - grain)
        << "after a long run the pause is the first one again";
}

// The first answer a runner over `helper` passes on; the runner is stopped after it.
std::vector<Received> firstAnswerOf(FakeHelper& helper) {
    RecordingAnswerSink sink;
    TestSupport::ManualClock clock;
    PacketInspectRunnerImpl runner(helper.settings(), sink, clock);
    EXPECT_TRUE(runner.start());
    const std::vector<Received> received = sink.waitFor(1);
    EXPECT_TRUE(runner.stop());
    return received;
}

// A helper that ended part way through a frame leaves nothing behind for the next one: the next
// helper's output begins with a frame of its own.
TEST(PacketInspectRunner, AFrameCutByTheHelpersEndIsNotJoinedToTheNextHelpersOutput) {
    FakeHelper helper(FakeHelper::Script{"dir=\"${0%/*}/..\"\n"
                                         "if [ -e \"$dir/ran\" ]; then\n"
                                         "  cat \"$dir/good\"\n"
                                         "  exec sleep 60\n"
                                         "fi\n"
                                         ": > \"$dir/ran\"\n"
                                         "cat \"$dir/cut\"\n"});
    // A head that announces 100 bytes, of which three come.
    TestSupport::writeWholeFile(helper.file("cut"), head(100) + "abc");
    TestSupport::writeWholeFile(helper.file("good"),
                                frame({{"next.test", addressBytes("192.0.2.9")}}));
    const std::vector<Received> received = firstAnswerOf(helper);
    EXPECT_EQ(received, (std::vector<Received>{{inMemory("192.0.2.9"), "next.test"}}));
}

// A body that fails to parse part way gives nothing, not the answers read before the fault.
TEST(PacketInspectRunner, AnswersBeforeTheFaultOfABadBodyAreNotPassedOn) {
    const std::string partly = frame({{"before.test", addressBytes("192.0.2.5")},
                                      {"bad\xFF", addressBytes("192.0.2.6")}});
    const std::string good = frame({{"good.test", addressBytes("192.0.2.7")}});
    FakeHelper helper(std::vector<std::string>{partly + good});
    const std::vector<Received> received = firstAnswerOf(helper);
    EXPECT_EQ(received, (std::vector<Received>{{inMemory("192.0.2.7"), "good.test"}}));
}

}  // namespace
