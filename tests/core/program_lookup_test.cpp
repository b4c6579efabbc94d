// What judging the program paths of a command line may cost: a chain of long links through the
// real lookup, and lookups that do not answer (a helper whose lookup sleeps) against the deadline
// of a command line, the budget of a second and the bound on helpers left stuck.

#include "core/exec/program_lookup.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/credential_text.h"
#include "tests/support/agent_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Agent::ProgramLookup;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The CPU time the calling thread has used so far.
std::chrono::microseconds threadCpu() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// The CPU time this process and its living children (the lookup's helpers) have used so far.
std::chrono::milliseconds cpuWithChildren() {
    std::chrono::milliseconds total = TestSupport::cpuTime(::getpid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            total += TestSupport::cpuTime(child);
        }
    }
    return total;
}

// The helpers' lookup in these tests: a path under "/stuck/" sleeps an hour, one under "/late/" two
// seconds; one under "/slow/" is the path after "/slow" looked up 150 ms late; any other is looked
// up at once. Async-signal-safe, as a helper's lookup must be.
ssize_t sleepyResolve(const char* path, char* out, size_t size) {
    const auto sleepFor = [](time_t seconds, long ns) {
        timespec left{seconds, ns};
        while (::nanosleep(&left, &left) != 0) {
        }
    };
    if (std::strncmp(path, "/stuck/", 7) == 0) {
        sleepFor(3600, 0);
    } else if (std::strncmp(path, "/late/", 6) == 0) {
        sleepFor(2, 0);
    } else if (std::strncmp(path, "/slow/", 6) == 0) {
        sleepFor(0, 150'000'000);
        path += 5;
    }
    return Agent::resolvePathInto(path, out, size);
}

ProgramLookup::Limits sleepyLimits(std::chrono::milliseconds perCommandLine,
                                   std::chrono::milliseconds perSecond, size_t helpers) {
    ProgramLookup::Limits limits;
    limits.perCommandLine = perCommandLine;
    limits.perSecond = perSecond;
    limits.helpers = helpers;
    limits.resolve = sleepyResolve;
    return limits;
}

// Forty links, each a 3,950-byte text of "x/../" steps to the next, the last to the agent's
// program: glibc's realpath walks them in user space at tens of thousands of system calls a word.
// Eight such words before a "-K", in forty command lines: each line's key is hidden, and judging
// them costs a few milliseconds a line, within a budget for the second.
TEST(ProgramLookup, AChainOfLongLinksCostsACommandLineAFewMilliseconds) {
    const TestSupport::TempDir dir;
    fs::create_directory(dir / "x");
    fs::create_directory(dir / "bin");
    TestSupport::writeWholeFile(dir / "bin/ombrel", "");
    constexpr int kLinks = 40;
    for (int i = 0; i < kLinks; ++i) {
        const std::string next = i + 1 < kLinks ? "l" + std::to_string(i + 1) : "bin/ombrel";
        std::string text;
        while (text.size() + 5 + next.size() <= 3950) {
            text += "x/../";
        }
        fs::create_symlink(text + next, dir / ("l" + std::to_string(i)));
    }
    const std::string word = (dir / "l0").string();
    // The kernel follows the chain in a few milliseconds of CPU time.
    const auto resolveCpu = threadCpu();
    ASSERT_EQ(Agent::resolveProgramPath(word, ""), (dir / "bin/ombrel").string());
    EXPECT_LT(threadCpu() - resolveCpu, 30ms);

    ProgramLookup lookup(ProgramLookup::Limits{});
    std::vector<std::string> words{"/usr/bin/env"};
    words.insert(words.end(), Agent::kMaxResolvedWords, word);
    words.insert(words.end(), {"-K", "K3y"});
    std::chrono::microseconds costliest{0};
    const auto cpuBefore = cpuWithChildren();
    for (int run = 0; run < 40; ++run) {
        std::vector<std::string> args = words;
        const auto lineCpu = threadCpu();
        EXPECT_TRUE(Agent::maskSecretArguments(args, {}, lookup.resolverFor("/")));
        costliest = std::max(costliest, threadCpu() - lineCpu);
        EXPECT_EQ(args.back(), Agent::kMaskedArgument);
    }
    // CPU time, which a loaded machine does not inflate, of the caller's thread and of the whole
    // process with its helpers: a walk in user space took tens of milliseconds a word, and
    // waiting costs the caller none.
    EXPECT_LT(costliest, 20ms);
    EXPECT_LT(cpuWithChildren() - cpuBefore, 1s);
}

// A lookup that does not answer costs its caller the deadline and leaves its helper stuck; with
// every helper allowed stuck, lookups are refused at once. A helper that answers after its
// deadline is taken back, and the stuck ones do not hold up the lookup's end. The deadline is a
// second, so that a helper a loaded machine lets wait still answers well within it.
TEST(ProgramLookup, ALookupThatDoesNotAnswerCostsItsDeadlineAndStuckHelpersAreBounded) {
    const TestSupport::TempDir dir;
    TestSupport::writeWholeFile(dir / "ombrel", "");
    const std::string file = (dir / "ombrel").string();
    auto lookup = std::make_unique<ProgramLookup>(sleepyLimits(1s, 100s, 2));
    const auto ask = [&](const std::string& path) { return lookup->resolverFor("/")(path); };
    const struct {
        const char* what;
        std::string path;
        std::optional<std::string> expected;  // nullopt: could not be told
        bool waits;                           // the whole deadline
        size_t stuckAfter;
    } steps[] = {
        {"a file", file, file, false, 0},
        {"nowhere", (dir / "missing").string(), "", false, 0},
        {"a first that never answers", "/stuck/a", std::nullopt, true, 1},
        {"a file beside it", file, file, false, 1},
        {"one that answers late", "/late/b", std::nullopt, true, 2},
        {"every helper stuck", file, std::nullopt, false, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto start = Clock::now();
        EXPECT_EQ(ask(step.path), step.expected);
        if (step.waits) {
            EXPECT_GE(since(start), 990ms);
        } else {
            EXPECT_LT(since(start), 800ms);
        }
        EXPECT_EQ(lookup->statistics().stuck, step.stuckAfter);
    }
    const ProgramLookup::Statistics statistics = lookup->statistics();
    EXPECT_EQ(statistics.helpers, 2u);
    EXPECT_EQ(statistics.answered, 3u);
    EXPECT_EQ(statistics.timedOut, 2u);
    EXPECT_EQ(statistics.refused, 1u);
    // Once the late helper has answered, it serves again.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return ask(file) == file; }, 10s));
    EXPECT_EQ(lookup->statistics().stuck, 1u);
    EXPECT_EQ(lookup->statistics().helpers, 2u);

    // The stuck helper sleeps an hour.
    const auto start = Clock::now();
    lookup.reset();
    EXPECT_LT(since(start), 30s);
}

// The lookups of one command line wait no longer together than a command line may, and all
// lookups no longer in a second than the second's budget: past either, a word is not looked up
// and counts as the agent's, so a key after it is hidden.
TEST(ProgramLookup, ACommandLineAndASecondWaitNoLongerThanTheirBudgets) {
    const TestSupport::TempDir dir;
    TestSupport::writeWholeFile(dir / "helper", "");
    const std::string other = (dir / "helper").string();
    const std::string slowOther = "/slow" + other;
    ProgramLookup lookup(sleepyLimits(200ms, 600ms, 16));
    const auto mask = [&](std::vector<std::string> args) {
        return Agent::maskSecretArguments(args, {}, lookup.resolverFor("/"));
    };
    ASSERT_FALSE(mask({"/usr/bin/env", other, "-K", "x"})) << "a path to another program";

    // Four words that each take 150 ms to tell another program: the second runs out of the
    // line's time, so the key after them is hidden.
    auto start = Clock::now();
    EXPECT_TRUE(mask({"/usr/bin/env", slowOther, slowOther, slowOther, slowOther, "-K", "x"}));
    EXPECT_GE(since(start), 190ms);
    EXPECT_LT(since(start), 450ms);

    // More lines in the same second: about 400 ms of the second's budget are left, then none.
    start = Clock::now();
    for (int line = 0; line < 4; ++line) {
        EXPECT_TRUE(mask({"/usr/bin/env", "/stuck/d", "-K", "x"}));
    }
    EXPECT_LT(since(start), 650ms);
    const auto refusedBefore = lookup.statistics().refused;
    EXPECT_TRUE(mask({"/usr/bin/env", other, "-K", "x"}));
    EXPECT_EQ(lookup.statistics().refused, refusedBefore + 1);

    // The next second has its budget again.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(mask({"/usr/bin/env", other, "-K", "x"}));
}

}  // namespace
