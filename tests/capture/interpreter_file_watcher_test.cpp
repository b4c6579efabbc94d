#include "capture/process/interpreter_file_watcher.h"

#include <gtest/gtest.h>

#include "capture/process/interpreter_file_watcher_impl.h"

namespace {

using falco::special::ProcessFileWatcher;
using falco::special::ProcessFileWatcherImpl;

constexpr uint64_t kStart = 1'700'000'000'000'000'000ULL;
constexpr uint64_t kSecond = 1'000'000'000ULL;

TEST(InterpreterFileWatcher, RecognisesShellsAndVersionedInterpreters) {
    struct Case {
        const char* path;
        bool interpreter;
    };
    const Case cases[] = {
        {"/bin/bash", true},
        {"/usr/bin/sh", true},
        {"dash", true},
        {"/bin/rbash", true},
        {"/opt/microsoft/powershell/7/pwsh", true},
        {"/usr/bin/python", true},
        {"/usr/bin/python3", true},
        {"/usr/bin/python3.11", true},
        {"/usr/bin/python3.8-x86_64-linux-gnu", true},
        {"/usr/bin/perl", true},
        {"/usr/local/bin/perl5.36.0", true},
        {"/usr/bin/pythonw", false},
        {"/usr/bin/python3-config", false},
        {"/usr/bin/python3.8-linux", false},  // too short a triplet
        {"/usr/bin/perldoc", false},
        {"/usr/bin/perl-", false},
        {"/usr/bin/python---", false},
        {"/usr/bin/bashful", false},
        {"/usr/bin/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessFileWatcher::isInterpreter(c.path), c.interpreter) << c.path;
    }
}

TEST(InterpreterFileWatcher, FirstNonOptionArgumentNamesAScriptUnlessDashCComesFirst) {
    struct Case {
        std::vector<std::string> args;
        bool script;
    };
    const Case cases[] = {
        {{"bash", "deploy.sh"}, true},       {{"bash", "-c", "cat /tmp/x"}, false},
        {{"python3", "-u", "run.py"}, true}, {{"sh"}, false},
        {{"bash", "-lc", "make"}, true},     {{"bash", ""}, true},
        {{"bash", "-x", "-e"}, false},       {{"perl", "-w", "-c", "x.pl"}, false},
        {{"bash", "-ce", "make"}, true},  // only exactly -c
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessFileWatcher::hasScriptArgument(c.args), c.script)
            << ::testing::PrintToString(c.args);
    }
}

TEST(InterpreterFileWatcher, ReportsFiveOpensOutsideSystemPaths) {
    ProcessFileWatcherImpl watcher;
    watcher.watch(kStart, 10, "/bin/bash");
    const uint64_t t = kStart + kSecond;

    for (const char* path : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2",
                             "/etc/ld.so.cache", "/dev/null", "/lib", "/etc/"}) {
        EXPECT_FALSE(watcher.shouldReportOpen(t, 10, path)) << path;
    }
    EXPECT_FALSE(watcher.shouldReportOpen(t, 11, "/tmp/run.sh")) << "another process";

    // None of the system paths used up a count: five opens are reported, the sixth is not.
    for (const char* path : {"/tmp/run.sh", "/dev/shm/x", "/ab", "/opt", "/home/u/lib.sh"}) {
        EXPECT_TRUE(watcher.shouldReportOpen(t, 10, path)) << path;
    }
    EXPECT_FALSE(watcher.shouldReportOpen(t, 10, "/tmp/run.sh"));
}

// The system folders are known by their whole names: a folder that only begins like one holds
// scripts like any other.
TEST(InterpreterFileWatcher, AFolderThatOnlyBeginsLikeASystemFolderIsNoSystemPath) {
    const struct {
        const char* path;
        bool reported;
    } cases[] = {
        {"/etc/cron.daily/job", false}, {"/etcetera/run.sh", true}, {"/usr/local/bin/x", false},
        {"/usrlocal/run.sh", true},     {"/dev/tty", false},        {"/devel/run.sh", true},
    };
    for (const auto& c : cases) {
        ProcessFileWatcherImpl watcher;
        watcher.watch(kStart, 10, "/bin/bash");
        EXPECT_EQ(watcher.shouldReportOpen(kStart + kSecond, 10, c.path), c.reported) << c.path;
    }
}

TEST(InterpreterFileWatcher, WindowEndsAfterFiveSecondsAndRestartsOnANewWatch) {
    ProcessFileWatcherImpl watcher;
    watcher.watch(kStart, 10, "/bin/sh");
    EXPECT_TRUE(watcher.shouldReportOpen(kStart + 5 * kSecond, 10, "/tmp/a"))
        << "exactly 5 s is inside";
    EXPECT_FALSE(watcher.shouldReportOpen(kStart + 5 * kSecond + 1, 10, "/tmp/a"));
    EXPECT_FALSE(watcher.shouldReportOpen(kStart + kSecond, 10, "/tmp/a"))
        << "the late query removed it";

    watcher.watch(kStart, 20, "/bin/sh");
    EXPECT_FALSE(watcher.shouldReportOpen(kStart - 1, 20, "/tmp/a"))
        << "a time before the start is expired";

    watcher.watch(kStart, 30, "/bin/sh");
    for (int i = 0; i < 4; ++i) {
        watcher.shouldReportOpen(kStart + 1, 30, "/tmp/a");
    }
    watcher.watch(kStart + 2 * kSecond, 30, "/bin/sh");  // a new exec of the same process
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(watcher.shouldReportOpen(kStart + 6 * kSecond, 30, "/tmp/a")) << "open " << i;
    }
}

TEST(InterpreterFileWatcher, ExpireAndClearForgetProcesses) {
    ProcessFileWatcherImpl watcher;
    EXPECT_FALSE(watcher.shouldReportOpen(kStart, 1, "/tmp/a")) << "nothing watched";
    watcher.watch(kStart, 1, "/bin/sh");
    watcher.watch(kStart, 2, "/bin/sh");
    watcher.watch(kStart + 4 * kSecond, 3, "/bin/sh");

    size_t before = 0;
    // Exactly five seconds old is still inside the window.
    EXPECT_EQ(watcher.expire(kStart + 5 * kSecond, before), 3u);
    EXPECT_EQ(before, 3u);
    EXPECT_EQ(watcher.expire(kStart + 6 * kSecond, before), 1u);
    EXPECT_EQ(before, 3u);
    EXPECT_TRUE(watcher.shouldReportOpen(kStart + 6 * kSecond, 3, "/tmp/a"));

    watcher.clear();
    EXPECT_FALSE(watcher.shouldReportOpen(kStart + 6 * kSecond, 3, "/tmp/a"));
}

TEST(InterpreterFileWatcher, EveryTwoHundredthWatchPurgesExpiredEntries) {
    ProcessFileWatcherImpl watcher;
    const uint64_t later = kStart + 10 * kSecond;
    watcher.watch(kStart, 1, "/bin/sh");
    for (int64_t pid = 2; pid < 200; ++pid) {
        watcher.watch(later, pid, "/bin/sh");
    }
    // Asked at a time inside its own window, the first entry answers only while it is there.
    EXPECT_TRUE(watcher.shouldReportOpen(kStart + 1, 1, "/tmp/a"))
        << "the 199th call purged nothing";
    watcher.watch(later, 200, "/bin/sh");  // the 200th call purges at its own start time
    size_t before = 0;
    EXPECT_EQ(watcher.expire(later, before), 199u);
    EXPECT_EQ(before, 199u) << "the purge already removed the expired first entry";
}

// Starts faster than the window lets them go: past the bound the earliest starts go first, and a
// process already watched is watched anew without taking another's place.
TEST(InterpreterFileWatcher, WatchedProcessesPastTheBoundGoEarliestStartFirst) {
    ProcessFileWatcherImpl watcher;
    const int count = static_cast<int>(ProcessFileWatcher::kMaxWatched);
    // Pids fall as the starts go on, so an order by pid is the reverse of the starts.
    constexpr int64_t kHighestPid = 100'000;
    for (int i = 0; i < count; ++i) {
        watcher.watch(kStart + i, kHighestPid - i, "/bin/sh");
    }
    watcher.watch(kStart + count, kHighestPid, "/bin/sh");  // again: no new entry
    size_t before = 0;
    ASSERT_EQ(watcher.expire(kStart + count, before), ProcessFileWatcher::kMaxWatched);

    watcher.watch(kStart + count + 1, 1, "/bin/sh");
    ASSERT_EQ(watcher.expire(kStart + count + 1, before),
              ProcessFileWatcher::kMaxWatched / 4 * 3 + 1);
    const uint64_t now = kStart + count + 2;
    EXPECT_TRUE(watcher.shouldReportOpen(now, 1, "/tmp/a")) << "the newest start";
    EXPECT_TRUE(watcher.shouldReportOpen(now, kHighestPid, "/tmp/a")) << "watched anew";
    const int dropped = count - static_cast<int>(ProcessFileWatcher::kMaxWatched / 4 * 3);
    for (int i = 1; i < count; ++i) {
        EXPECT_EQ(watcher.shouldReportOpen(now, kHighestPid - i, "/tmp/a"), i > dropped)
            << "started " << i << " ns after the first";
    }
}

}  // namespace
