// What judging the program paths of a command line may cost: a chain of long links through the
// real lookup, and lookups that do not answer (a helper whose lookup sleeps) against the deadline
// of a command line, the budget of a second and the bound on helpers left stuck.

#include "core/exec/program_lookup.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <map>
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
    // Its answers are not for the paths asked: none is kept.
    limits.settled = nullptr;
    return limits;
}

// The default limits with time enough for a loaded machine to start a helper and hear it.
ProgramLookup::Limits patientLimits() {
    ProgramLookup::Limits limits;
    limits.perCommandLine = 10s;
    limits.perSecond = 100s;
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

    // The next second has its budget again: the word is looked up, not refused. On a busy host
    // the helper started for it may still answer too late for the line, which hides the key too.
    std::this_thread::sleep_for(1s);
    const ProgramLookup::Statistics before = lookup.statistics();
    const bool hidden = mask({"/usr/bin/env", other, "-K", "x"});
    EXPECT_EQ(lookup.statistics().refused, before.refused);
    if (lookup.statistics().timedOut == before.timedOut) {
        EXPECT_FALSE(hidden);
    }
}

// An answer is kept where only root can change where its path leads (a folder under /run, where
// the system's temporary folder is open to all): within the second it is given again without a
// helper, even after root re-points the link, and a second after it was asked for, the path is
// looked up again.
TEST(ProgramLookup, ASettledPathIsAnsweredAgainWithinTheSecondWithoutAHelper) {
    const TestSupport::TempDir dir("/run");
    fs::create_directory(dir / "bin");
    TestSupport::writeWholeFile(dir / "bin/ombrel", "");
    TestSupport::writeWholeFile(dir / "bin/other", "");
    fs::create_symlink("ombrel", dir / "bin/agentctl");
    const std::string link = (dir / "bin/agentctl").string();
    ProgramLookup lookup(patientLimits());
    const auto asked = Clock::now();
    ASSERT_EQ(lookup.resolverFor("/")(link), (dir / "bin/ombrel").string());
    fs::remove(link);
    fs::create_symlink("other", link);
    const std::optional<std::string> again = lookup.resolverFor("/")(link);
    const std::optional<std::string> relative =
        lookup.resolverFor(dir.path().string())("bin/agentctl");
    if (since(asked) < 900ms) {
        EXPECT_EQ(again, (dir / "bin/ombrel").string());
        EXPECT_EQ(relative, (dir / "bin/ombrel").string());
        EXPECT_EQ(lookup.statistics().answered, 1u);
        EXPECT_EQ(lookup.statistics().kept, 2u);
    }
    std::optional<std::string> answer;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            answer = lookup.resolverFor("/")(link);
            return answer != (dir / "bin/ombrel").string();
        },
        10s));
    EXPECT_GE(since(asked), 1s);
    EXPECT_EQ(answer, (dir / "bin/other").string());
    EXPECT_EQ(lookup.statistics().answered, 2u);
}

// The claim of the helpers' lookup in the next test: only root can re-point a "/slow/" path.
bool slowPathsSettled(const char* path) { return std::strncmp(path, "/slow/", 6) == 0; }

// A storm's first command lines find no helper ready: the agent starts one before its capture,
// and an answer that comes after its lookup was given up on is kept like one in time, so the
// next command lines of that second take it rather than give up again.
TEST(ProgramLookup, AHelperIsReadyBeforeTheFirstLookupAndALateAnswerIsKeptForItsSecond) {
    const TestSupport::TempDir dir;
    TestSupport::writeWholeFile(dir / "agentctl", "");
    const std::string file = (dir / "agentctl").string();
    const std::string slow = "/slow" + file;

    // Time for a ready helper to answer, not for a "/slow/" one.
    ProgramLookup::Limits limits = sleepyLimits(100ms, 100s, 2);
    limits.settled = slowPathsSettled;
    ProgramLookup lookup(limits);
    EXPECT_EQ(lookup.statistics().helpers, 0u);
    lookup.prepare();
    lookup.prepare();
    EXPECT_EQ(lookup.statistics().helpers, 1u) << "one helper, started at once";
    const std::optional<std::string> first = lookup.resolverFor("/")(file);
    EXPECT_EQ(lookup.statistics().helpers, 1u) << "the lookup took the ready helper";
    if (!first) {
        GTEST_SKIP() << "the machine is too loaded for a helper to answer within 100 ms";
    }
    EXPECT_EQ(*first, file);

    const auto asked = Clock::now();
    const std::optional<std::string> inTime = lookup.resolverFor("/")(slow);  // 150 ms late
    // A waiter held from the CPU past the answer finds it there when it wakes, and takes it: that
    // the wait ends at its deadline is held by the helper that never answers, above.
    if (inTime && since(asked) >= 150ms) {
        GTEST_SKIP() << "the machine is too loaded for the lookup to give up within its 100 ms: "
                     << "it was held until the answer came";
    }
    EXPECT_EQ(inTime, std::nullopt);
    EXPECT_EQ(lookup.statistics().stuck, 1u);
    std::this_thread::sleep_until(asked + 400ms);
    const std::optional<std::string> again = lookup.resolverFor("/")(slow);
    if (since(asked) >= 900ms) {
        GTEST_SKIP() << "the machine is too loaded to ask again within the second";
    }
    EXPECT_EQ(again, file);
    const ProgramLookup::Statistics statistics = lookup.statistics();
    EXPECT_EQ(statistics.kept, 1u);
    EXPECT_EQ(statistics.answered, 1u);
    EXPECT_EQ(statistics.stuck, 0u);
    EXPECT_EQ(statistics.helpers, 1u) << "the late helper serves again";

    // One answered later than its second is not kept.
    ProgramLookup::Limits lateLimits = sleepyLimits(100ms, 100s, 2);
    lateLimits.settled = [](const char* path) { return std::strncmp(path, "/late/", 6) == 0; };
    ProgramLookup late(lateLimits);
    const std::string latePath = "/late" + file;
    EXPECT_EQ(late.resolverFor("/")(latePath), std::nullopt);  // two seconds late
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            (void)late.resolverFor("/")(file);
            return late.statistics().stuck == 0;
        },
        10s));
    EXPECT_EQ(late.resolverFor("/")(latePath), std::nullopt) << "looked up again: two seconds";
    EXPECT_EQ(late.statistics().kept, 0u);
}

// A link in a folder that another user may write or owns, or under the system's temporary folder,
// is looked up each time it is asked: its answer follows the link as soon as it is re-pointed.
TEST(ProgramLookup, APathThatAnotherUserCanRepointIsNeverKept) {
    const TestSupport::TempDir dir("/run");
    const TestSupport::TempDir tmp;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    for (const fs::path& folder : {dir / "open", dir / "theirs", tmp.path()}) {
        SCOPED_TRACE(folder.string());
        TestSupport::writeWholeFile(folder / "one", "");
        TestSupport::writeWholeFile(folder / "ombrel", "");
        fs::create_symlink("one", folder / "link");
        const std::string link = (folder / "link").string();
        ProgramLookup lookup(patientLimits());
        EXPECT_EQ(lookup.resolverFor("/")(link), (folder / "one").string());
        fs::remove(link);
        fs::create_symlink("ombrel", link);
        EXPECT_EQ(lookup.resolverFor("/")(link), (folder / "ombrel").string());
        EXPECT_EQ(lookup.statistics().answered, 2u);
        EXPECT_EQ(lookup.statistics().kept, 0u);
    }
}

// Paths come from outside: the answers kept are bounded in number and in bytes, the oldest making
// way for the newest, and an answer larger than the bytes allowed is not kept at all.
TEST(ProgramLookup, KeptAnswersAreBoundedInNumberAndBytes) {
    const TestSupport::TempDir dir("/run");
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back((dir / ("missing-" + std::to_string(i))).string());  // lead nowhere
    }
    const size_t size = paths[0].size();
    const struct {
        const char* what;
        size_t answers;
        size_t bytes;
        size_t kept;  // the newest kept
    } cases[] = {
        {"by number", 4, 1 << 20, 4},
        {"by bytes", 100, 3 * size, 3},
        {"each larger than the bytes", 100, size - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The kept answers are counted within their second; a stall past it asks again.
        for (int attempt = 0;; ++attempt) {
            ProgramLookup::Limits limits = patientLimits();
            limits.keptAnswers = c.answers;
            limits.keptBytes = c.bytes;
            ProgramLookup lookup(limits);
            const auto start = Clock::now();
            for (const std::string& path : paths) {
                ASSERT_EQ(lookup.resolverFor("/")(path), "");
            }
            for (size_t i = 0; i < c.kept; ++i) {
                ASSERT_EQ(lookup.resolverFor("/")(paths[paths.size() - 1 - i]), "");
            }
            ASSERT_EQ(lookup.resolverFor("/")(paths[paths.size() - 1 - c.kept]), "");
            if (since(start) > 900ms && attempt < 3) {
                continue;
            }
            EXPECT_EQ(lookup.statistics().kept, c.kept);
            EXPECT_EQ(lookup.statistics().answered, paths.size() + 1);
            break;
        }
    }
}

// A storm of like command lines: a thousand runs of a program whose command line carries seven
// path words and "-K x", with, after every tenth, lines whose keys show today (a wrapper's and a
// shell's run of /bin/true) and one that hides it (a wrapper running a link to the agent's
// program). With the answers kept, the helpers are asked about each path once a second, the storm
// costs little more CPU time (of this process and of its helpers) than asking each path once, and
// no key changes from what it is when time is left; with none kept (as before), the second's
// budget runs out and /bin/true's keys are hidden.
TEST(ProgramLookup, AStormOfLikeCommandLinesIsCheapAndKeepsKeysAsTheyAre) {
    const TestSupport::TempDir dir("/run");
    fs::create_directory(dir / "bin");
    TestSupport::writeWholeFile(dir / "bin/ombrel", "");
    fs::create_symlink("ombrel", dir / "bin/agentctl");
    for (const char* path : {"/bin/true", "/usr/bin/env", "/bin/sh", "/usr/bin/timeout"}) {
        ASSERT_TRUE(Agent::onlyRootCanRepoint(path)) << path << ": not root's alone here";
    }
    const std::vector<std::string> storm{
        "/usr/bin/env", "/bin/true",   "/usr/bin/env", "/bin/sh", "/usr/bin/timeout",
        "/bin/ls",      "/usr/bin/id", "/bin/cat",     "-K",      "x"};
    struct Probe {
        const char* what;
        std::vector<std::string> args;
        bool hidden;  // with time left
    };
    const std::vector<Probe> probes{
        {"timeout /bin/true", {"/usr/bin/timeout", "20", "/bin/true", "-K", "x"}, false},
        {"sh -c /bin/true", {"/bin/sh", "-c", "/bin/true -K x"}, false},
        {"timeout agentctl",
         {"/usr/bin/timeout", "20", (dir / "bin/agentctl").string(), "-K", "x"},
         true},
    };
    const auto cpuNs = [] {
        int64_t total = 0;
        for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
            rusage usage{};
            ::getrusage(who, &usage);
            for (const timeval& time : {usage.ru_utime, usage.ru_stime}) {
                total += static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_usec * 1000;
            }
        }
        return total;
    };
    struct Run {
        int64_t cpuNs = 0;
        std::vector<int> hidden;  // per probe
        int probed = 0;
        uint64_t asked = 0;  // lookups that waited on a helper
        std::chrono::milliseconds took{0};
    };
    // The storm's lines, each masked with the resolver that `resolverOf` gives.
    const auto stormWith = [&](Run& result, const auto& resolverOf) {
        result.hidden.assign(probes.size(), 0);
        for (int line = 0; line < 1000; ++line) {
            std::vector<std::string> args = storm;
            (void)Agent::maskSecretArguments(args, "/usr/bin/env", resolverOf());
            if (line % 10 != 9) {
                continue;
            }
            ++result.probed;
            for (size_t p = 0; p < probes.size(); ++p) {
                std::vector<std::string> probe = probes[p].args;
                if (Agent::maskSecretArguments(probe, probe[0], resolverOf())) {
                    ++result.hidden[p];
                }
            }
        }
    };
    const auto run = [&](const ProgramLookup::Limits& limits) {
        Run result;
        const int64_t before = cpuNs();
        const auto start = Clock::now();
        {
            ProgramLookup lookup(limits);
            stormWith(result, [&] { return lookup.resolverFor("/"); });
            result.took = since(start);
            result.asked = lookup.statistics().answered + lookup.statistics().timedOut;
        }  // the helpers are reaped here, so their time is counted
        result.cpuNs = cpuNs() - before;
        return result;
    };
    ProgramLookup::Limits noneKept;
    noneKept.keptAnswers = 0;
    const Run before = run(noneKept);
    // With time left however busy the host: lookups that a busy host makes late would hide keys
    // for want of time, not for what the paths lead to.
    ProgramLookup::Limits kept = patientLimits();
    ASSERT_EQ(kept.keptAnswers, ProgramLookup::Limits{}.keptAnswers);
    ASSERT_EQ(kept.keptBytes, ProgramLookup::Limits{}.keptBytes);
    const Run after = run(kept);
    // The baseline, measured beside on this host at this time: the same storm with each word
    // asked of a helper once and its answer kept in a map for good, which costs what starting the
    // helpers and their one lookup each costs.
    Run once;
    {
        const int64_t startCpu = cpuNs();
        const auto start = Clock::now();
        {
            std::map<std::string, std::optional<std::string>, std::less<>> answers;
            ProgramLookup lookup(patientLimits());
            const Agent::ProgramResolver ask = lookup.resolverFor("/");
            stormWith(once, [&] {
                return Agent::ProgramResolver([&](std::string_view word) {
                    auto found = answers.find(word);
                    if (found == answers.end()) {
                        found = answers.emplace(std::string(word), ask(word)).first;
                    }
                    return found->second;
                });
            });
            once.took = since(start);
            once.asked = lookup.statistics().answered + lookup.statistics().timedOut;
        }
        once.cpuNs = cpuNs() - startCpu;
    }
    for (const auto& [name, figures] :
         {std::pair{"none kept", before}, {"kept", after}, {"each asked once", once}}) {
        std::cout << name << ": CPU " << figures.cpuNs / 1'000'000 << " ms, " << figures.asked
                  << " lookups by a helper in " << figures.took.count() << " ms;";
        for (size_t p = 0; p < probes.size(); ++p) {
            std::cout << " " << probes[p].what << " hidden " << figures.hidden[p] << "/"
                      << figures.probed << ";";
        }
        std::cout << "\n";
    }
    for (size_t p = 0; p < probes.size(); ++p) {
        SCOPED_TRACE(probes[p].what);
        EXPECT_EQ(after.hidden[p], probes[p].hidden ? after.probed : 0);
        if (probes[p].hidden) {
            EXPECT_EQ(before.hidden[p], before.probed);
        }
    }
    // Eight paths in all, each asked of a helper about once a second; the CPU time within a few
    // times what asking each once costs (a busy host makes both dearer alike).
    EXPECT_EQ(once.asked, 8u);
    EXPECT_EQ(once.hidden, after.hidden);
    EXPECT_LE(after.asked, 8 * static_cast<uint64_t>(after.took / 1s + 2));
    EXPECT_LT(after.cpuNs, 3 * once.cpuNs);
    EXPECT_GT(before.hidden[0], 0) << "the storm did not spend the second's budget";
}

}  // namespace
