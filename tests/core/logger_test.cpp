#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "core/logging/log.h"
#include "core/logging/log_file_sink.h"
#include "core/logging/logger.h"
#include "core/paths/agent_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;

// The process logger can be set up only once per process, so every test sets it up in a forked
// child; the child reports what did not hold as text.

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Config, 0x4815};

// The shared whole-file reader, under the name used below.
constexpr auto readAll = &TestSupport::readWholeFile;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sends this process's standard output to `file` (run in a child: nothing restores it).
void stdoutInto(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
}

struct Failures {
    std::string text;
    void expect(bool holds, const std::string& what) {
        if (!holds) {
            text += what + "\n";
        }
    }
};

// Seconds of a "YYYY-MM-DD HH:MM:SS" time, read as UTC or as local time.
std::time_t secondsOf(const std::string& stamp, bool utc) {
    std::tm tm{};
    if (::strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
        return -1;
    }
    tm.tm_isdst = -1;
    return utc ? ::timegm(&tm) : std::mktime(&tm);
}

bool within(std::time_t t, std::time_t from, std::time_t to) { return t >= from && t <= to; }

// The exact clock, as the logger stamps its lines: time() reads a coarse clock that can still show
// the past second for a moment after a line was stamped with the next one.
std::time_t exactNow() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Agent::getLogger()) {
            GTEST_SKIP()
                << "this test process already has a logger, which its children would inherit";
        }
        root_ = tmp_ / "agent";
        fs::create_directory(root_);
        // A root open to everyone must not open the agent's own folders.
        ::chmod(root_.c_str(), 01777);
    }

    TestSupport::TempDir tmp_;
    fs::path root_;
};

TEST_F(LoggerTest, FileLoggerIsPrivateAgentPatternInUtcAndCachesInLocalTime) {
    struct Case {
        const char* what;
        std::string logDir;  // below the root
        bool exists;
    };
    const Case cases[] = {
        {"missing directory and parent", "deep/log", false},
        {"existing directory and files open to others", "log", true},
    };
    for (const Case& c : cases) {
        const fs::path logDir = root_ / c.logDir;
        if (c.exists) {
            fs::create_directories(logDir);
            ::chmod(logDir.c_str(), 01777);
            // An empty current file (the line checks below read all of it) and rotated ones.
            std::ofstream(logDir / "agent.log").flush();
            for (const char* name : {"agent.log", "agent.1.log", "agent.3.log"}) {
                if (std::string(name) != "agent.log") {
                    std::ofstream(logDir / name) << "older line\n";
                }
                ::chmod((logDir / name).c_str(), 0644);
            }
        }
        const std::string outcome = TestSupport::runInChildProcess([&] {
            Failures f;
            // Far from UTC, so that a line in local time cannot pass for one in UTC.
            ::setenv("TZ", "Asia/Kathmandu", 1);
            ::tzset();
            AgentPaths::setInstallRoot(root_.string());

            const std::time_t before = exactNow();
            f.expect(Agent::initLogging("ombrel", logDir / "agent.log", 3), "initLogging failed");
            f.expect(!Agent::initLogging("ombrel", logDir / "other.log", 3), "second set-up");
            f.expect(!Agent::initLogging("other", "", 3), "second set-up, other name");
            f.expect(fs::is_directory(logDir), "no log directory");
            f.expect(modeOf(logDir) == 0700,
                     "log directory mode " + std::to_string(modeOf(logDir)));
            for (const char* name : {"agent.log", "agent.1.log", "agent.3.log"}) {
                const fs::path file = logDir / name;
                f.expect(!fs::exists(file) || modeOf(file) == 0600,
                         std::string(name) + " mode " + std::to_string(modeOf(file)));
            }
            std::array<int, Agent::kLogComponentCount> warning{};
            warning.fill(3);
            f.expect(Agent::getComponentLevels() == warning, "thresholds not at warning");

            // From a thread of the child's own: its main thread may carry the thread id that the
            // logging library cached in the parent before the fork.
            pid_t loggingThread = 0;
            std::thread([&loggingThread] {
                OMBREL_LOG('I', kLog, "{:02d} {:x}:160 not wanted {}", 1);
                OMBREL_LOG('W', kLog, "{:02d} {:x}:163 not permitted '{}'", "abc");
                loggingThread = ::gettid();
            }).join();
            const std::time_t after = exactNow();

            const std::string file = readAll(logDir / "agent.log");
            std::smatch m;
            const bool matched = std::regex_match(
                file, m,
                std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\.\\d{3} W \\[T:(\\d+)\\] "
                           "03 4815:163 not permitted 'abc'\n"));
            f.expect(matched, "log file holds: " + file);
            if (matched) {
                f.expect(within(secondsOf(m[1], true), before, after), "not UTC: " + m[1].str());
                f.expect(m[2] == std::to_string(loggingThread), "thread id " + m[2].str());
            }

            std::list<std::string> cached;
            int32_t dropped = -1;
            Agent::takeCachedLogLines(cached, dropped);
            f.expect(cached.size() == 1 && dropped == 0,
                     "cache size " + std::to_string(cached.size()));
            if (cached.size() == 1) {
                const bool cachedMatch = std::regex_match(
                    cached.front(), m,
                    std::regex(
                        "\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\.\\d{3}\\] \\[ombrel\\] "
                        "\\[warning\\] 03 4815:163 not permitted 'abc'\n"));
                f.expect(cachedMatch, "cached line: " + cached.front());
                if (cachedMatch) {
                    f.expect(within(secondsOf(m[1], false), before, after),
                             "not local time: " + m[1].str());
                }
            }
            return f.text;
        });
        EXPECT_EQ(outcome, "") << c.what;
    }
}

TEST_F(LoggerTest, CacheKeepsElevenWarningsOrErrorsAndCountsTheRest) {
    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        f.expect(Agent::initLogging("ombrel", root_ / "log/agent.log", 6), "initLogging failed");
        OMBREL_LOG('T', kLog, "{:02d} {:x}:1 trace {}", 0);
        OMBREL_LOG('D', kLog, "{:02d} {:x}:2 debug {}", 0);
        OMBREL_LOG('I', kLog, "{:02d} {:x}:3 info {}", 0);
        for (int i = 0; i < 12; ++i) {
            if (i % 2 == 0) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:4 line {}", i);
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:5 line {}", i);
            }
        }

        std::list<std::string> lines{"already there"};
        int32_t dropped = -1;
        Agent::takeCachedLogLines(lines, dropped);
        f.expect(dropped == 1, "dropped " + std::to_string(dropped));
        f.expect(lines.size() == 12, "lines " + std::to_string(lines.size()));
        f.expect(!lines.empty() && lines.front() == "already there", "caller's line lost");
        int index = -1;
        for (const std::string& line : lines) {
            if (index >= 0) {
                const std::string tail =
                    (index % 2 == 0 ? "[warning] 03 4815:4 line " : "[error] 03 4815:5 line ") +
                    std::to_string(index) + "\n";
                f.expect(line.size() > tail.size() &&
                             line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
                         "line " + std::to_string(index) + ": " + line);
            }
            ++index;
        }

        lines.clear();
        dropped = 7;
        Agent::takeCachedLogLines(lines, dropped);
        f.expect(lines.empty() && dropped == 0, "second drain not empty");

        OMBREL_LOG('W', kLog, "{:02d} {:x}:6 again {}", 1);
        Agent::takeCachedLogLines(lines, dropped);
        f.expect(lines.size() == 1 && dropped == 0, "cache did not refill after a drain");
        return f.text;
    });
    EXPECT_EQ(outcome, "");
}

TEST_F(LoggerTest, FileRotatesPastEightMebibytesKeepingThreeOldFiles) {
    constexpr size_t kMax = 8388608;
    const fs::path logDir = root_ / "log";
    fs::create_directories(logDir);
    std::ofstream(logDir / "agent.log") << "old current\n";
    std::ofstream(logDir / "agent.1.log") << "old one\n";
    std::ofstream(logDir / "agent.2.log") << "old two\n";
    std::ofstream(logDir / "agent.3.log") << "old three\n";

    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        f.expect(Agent::initLogging("ombrel", logDir / "agent.log", 6), "initLogging failed");
        // An existing file is appended to, not rotated, when the logger opens it.
        f.expect(readAll(logDir / "agent.log").rfind("old current\n", 0) == 0, "rotated at open");
        const auto sizeOf = [&](const char* name) { return fs::file_size(logDir / name); };
        // Every line is its text and the same frame (time, level, thread, site, line end).
        const size_t before = sizeOf("agent.log");
        OMBREL_LOG('I', kLog, "{:02d} {:x}:9 {}", std::string(1000, 'f'));
        const size_t frame = sizeOf("agent.log") - before - 1000;
        const auto logLine = [&](size_t bytes) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:9 {}", std::string(bytes - frame, 'f'));
        };
        // Lines until the file holds exactly `target` bytes, the last two of at least 500.
        const auto fillTo = [&](size_t target) {
            while (target - sizeOf("agent.log") > 2000) {
                logLine(1000);
            }
            const size_t rest = target - sizeOf("agent.log");
            logLine(rest / 2);
            logLine(rest - rest / 2);
        };
        // A line that would take the file one byte past the maximum starts a fresh file.
        fillTo(kMax - 500);
        logLine(501);
        f.expect(sizeOf("agent.1.log") == kMax - 500 && sizeOf("agent.log") == 501,
                 "no rotation one byte past the maximum");
        // A line that fills the file to exactly the maximum stays in it.
        fillTo(kMax);
        f.expect(sizeOf("agent.log") == kMax && readAll(logDir / "agent.2.log") == "old one\n",
                 "rotated at exactly the maximum");
        OMBREL_LOG('W', kLog, "{:02d} {:x}:10 {}", "last");
        return f.text;
    });
    ASSERT_EQ(outcome, "");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logDir)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"agent.log", "agent.1.log", "agent.2.log", "agent.3.log"}));
    EXPECT_EQ(readAll(logDir / "agent.3.log"), "old one\n");
    const std::string first = readAll(logDir / "agent.2.log");
    EXPECT_EQ(first.rfind("old current\n", 0), 0u);
    EXPECT_EQ(first.size(), kMax - 500);
    EXPECT_EQ(fs::file_size(logDir / "agent.1.log"), kMax);
    const std::string current = readAll(logDir / "agent.log");
    EXPECT_LT(current.size(), 1000u);
    EXPECT_NE(current.find(" W [T:"), std::string::npos);
}

// Someone who may write the root plants the log folder, or names in an older, open log folder,
// as links to what they want the agent's root-owned writes to reach.
TEST_F(LoggerTest, PlantedLogFolderAndFileLinksAreMovedAsideNeverWrittenThrough) {
    ::chmod(root_.c_str(), 0777);
    const fs::path theirs = tmp_ / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0777);
    const fs::path victim = tmp_ / "victim";
    std::ofstream(victim) << "theirs\n";
    ::chmod(victim.c_str(), 0644);
    const auto plantLink = [](const fs::path& target, const fs::path& link) {
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    };
    const fs::path logDir = root_ / "log";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* movedAside;  // the name moved aside, as logged
    } cases[] = {
        {"the folder a link to theirs", [&] { plantLink(theirs, logDir); }, "log"},
        {"agent.log and a rotated name links to a file",
         [&] {
             fs::create_directory(logDir);
             ::chmod(logDir.c_str(), 0777);  // an older run left it open
             plantLink(victim, logDir / "agent.log");
             plantLink(victim, logDir / "agent.2.log");
         },
         "log/agent.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logDir);
        c.plant();
        const std::string outcome = TestSupport::runInChildProcess([&] {
            Failures f;
            AgentPaths::setInstallRoot(root_.string());
            f.expect(Agent::initLogging("ombrel", logDir / "agent.log", 3), "initLogging failed");
            OMBREL_LOG('W', kLog, "{:02d} {:x}:163 not permitted '{}'", "abc");
            return f.text;
        });
        ASSERT_EQ(outcome, "");
        struct stat st {};
        ASSERT_EQ(::lstat(logDir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((logDir / "agent.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string text = readAll(logDir / "agent.log");
        EXPECT_NE(text.find(" W [T:"), std::string::npos);
        EXPECT_NE(text.find("01 2b6e:96 not the agent's own, moved aside: " +
                            (root_ / c.movedAside).string() + " -> ."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("03 4815:163 not permitted 'abc'"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(modeOf(theirs), 0777u);
    EXPECT_EQ(readAll(victim), "theirs\n");
    EXPECT_EQ(modeOf(victim), 0644u);
}

// A line longer than the maximum goes into an empty file as it is: rotating an empty file would
// only push a kept file out for nothing. The next line then rotates.
TEST_F(LoggerTest, AnEmptyFileTakesALineLongerThanTheMaximumWithoutRotating) {
    const fs::path logDir = tmp_ / "empty";
    fs::create_directory(logDir);
    std::ofstream(logDir / "agent.log");
    std::ofstream(logDir / "agent.1.log") << "kept one\n";
    std::ofstream(logDir / "agent.2.log") << "kept two\n";
    // In a child, like every test that logs through the library here.
    EXPECT_EQ(TestSupport::runInChildProcess([&] {
                  auto sink = std::make_shared<Agent::LogFileSink>(
                      Agent::ScopedFd(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      "agent.log", 100, 2);
                  spdlog::logger logger("empty", sink);
                  logger.set_pattern("%v");
                  logger.warn("first {}", std::string(150, 'a'));
                  logger.warn("second");
                  return std::string();
              }),
              "");
    EXPECT_EQ(readAll(logDir / "agent.1.log"), "first " + std::string(150, 'a') + "\n");
    EXPECT_EQ(readAll(logDir / "agent.2.log"), "kept one\n");
    EXPECT_EQ(readAll(logDir / "agent.log"), "second\n");
}

// Rotation moves names inside the folder it holds: a link planted under a rotated name is
// replaced, never written through.
TEST_F(LoggerTest, RotationNeverWritesThroughPlantedNames) {
    const fs::path logDir = tmp_ / "rotating";
    fs::create_directory(logDir);
    const fs::path victim = tmp_ / "victim";
    std::ofstream(victim) << "theirs\n";
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, logDir / "agent.1.log");
    fs::create_symlink(victim, logDir / "agent.3.log");

    // In a child: logging here would leave this process's thread id cached in the logging
    // library, and children forked later would then report it as their own.
    EXPECT_EQ(TestSupport::runInChildProcess([&] {
                  auto sink = std::make_shared<Agent::LogFileSink>(
                      Agent::ScopedFd(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      "agent.log", 300, 3);
                  spdlog::logger logger("rotation", sink);
                  logger.set_pattern("%v");
                  for (int i = 0; i < 40; ++i) {
                      logger.warn("line {:02d} {}", i, std::string(40, 'x'));
                  }
                  return std::string();
              }),
              "");
    EXPECT_EQ(readAll(victim), "theirs\n");
    EXPECT_EQ(modeOf(victim), 0644u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logDir)) {
        names.insert(entry.path().filename().string());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry.path()))) << entry.path();
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"agent.log", "agent.1.log", "agent.2.log", "agent.3.log"}));
    // The newest line is in the current file, and no file grew past the maximum.
    EXPECT_NE(readAll(logDir / "agent.log").find("line 39 "), std::string::npos);
    for (const std::string& name : names) {
        EXPECT_LE(fs::file_size(logDir / name), 300u) << name;
    }
}

TEST_F(LoggerTest, RotationWhoseFreshFileCannotOpenKeepsTheOldFilesAndResumes) {
    const fs::path logDir = tmp_ / "starved";
    fs::create_directory(logDir);
    // The descriptor limit is the process's, so the starving happens in a child.
    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures failures;
        auto sink = std::make_shared<Agent::LogFileSink>(
            Agent::ScopedFd(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            "agent.log", 300, 3);
        spdlog::logger logger("starved", sink);
        logger.set_pattern("%v");
        logger.set_error_handler([](const std::string&) {});
        const std::string filler(60, 'x');
        for (int i = 0; i < 12; ++i) {
            logger.warn("before {:02d} {}", i, filler);
        }
        const std::string first = readAll(logDir / "agent.1.log");
        const std::string second = readAll(logDir / "agent.2.log");
        failures.expect(!first.empty() && !second.empty(), "two rotations before the starving");

        // No descriptor to be had, not even the one the rotation closes: the limit is put at the
        // log file's own number and every number below it is taken.
        int logFd = -1;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == logDir / "agent.log") {
                logFd = std::stoi(entry.path().filename().string());
            }
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit saved = limit;
        limit.rlim_cur = static_cast<rlim_t>(logFd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            held.push_back(fd);
        }
        for (int i = 0; i < 6; ++i) {
            logger.warn("starved {:02d} {}", i, filler);
        }
        for (const int fd : held) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // One rotation happened, not one per starved line.
        failures.expect(readAll(logDir / "agent.2.log") == first, "agent.1.log moved one step");
        failures.expect(readAll(logDir / "agent.3.log") == second, "agent.2.log moved one step");

        logger.warn("after {}", filler);
        logger.flush();
        failures.expect(readAll(logDir / "agent.log").find("after ") != std::string::npos,
                        "the log resumes once a descriptor is free");
        return failures.text;
    });
    EXPECT_EQ(outcome, "");
}

// Lines the full disk refuses are not counted: the kept files are neither emptied nor rotated
// away, no broken line is left behind, and once space is free the log and its rotation resume.
TEST_F(LoggerTest, FullDiskKeepsTheHistoryAndTheLogResumesOnceSpaceIsFree) {
    const fs::path logDir = tmp_ / "full";
    fs::create_directory(logDir);
    constexpr size_t kMaxBytes = 6000;
    const std::array<std::string, 4> names{"agent.log", "agent.1.log", "agent.2.log",
                                           "agent.3.log"};
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return std::string("skip: no private mount namespace: ") + std::strerror(errno);
        }
        Failures f;
        auto sink = std::make_shared<Agent::LogFileSink>(
            Agent::ScopedFd(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            "agent.log", kMaxBytes, 3);
        spdlog::logger logger("full", sink);
        logger.set_pattern("%v");
        // Lines of 100 bytes; the current file holds 2000 bytes before the disk fills.
        const auto logLines = [&](const char* phase, int count) {
            for (int i = 0; i < count; ++i) {
                logger.warn("{:>6} {:04d} {}", phase, i, std::string(87, 'x'));
            }
        };
        logLines("before", 200);
        std::array<std::string, 4> kept;
        for (size_t i = 0; i < names.size(); ++i) {
            kept[i] = readAll(logDir / names[i]);
            f.expect(!kept[i].empty(), names[i] + " holds lines before the disk fills");
        }

        const fs::path filler = logDir / "filler";
        {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        }
        logLines("lost", 1000);  // many times what the four files hold
        for (size_t i = 1; i < names.size(); ++i) {
            f.expect(readAll(logDir / names[i]) == kept[i], names[i] + " kept unchanged");
        }
        // The current file may take what still fits in its last page, whole lines only.
        const std::string current = readAll(logDir / "agent.log");
        f.expect(current.compare(0, kept[0].size(), kept[0]) == 0, "agent.log kept its lines");
        f.expect(current.size() % 100 == 0, "agent.log holds whole lines only");

        fs::remove(filler);
        logLines("after", 200);
        std::string all;
        for (const std::string& name : names) {
            const std::string text = readAll(logDir / name);
            f.expect(text.size() <= kMaxBytes, name + " within the maximum");
            f.expect(text.size() % 100 == 0, name + " holds whole lines only");
            all += text;
        }
        f.expect(readAll(logDir / "agent.log").find(" after 0199 ") != std::string::npos,
                 "the newest line is in agent.log");
        f.expect(readAll(logDir / "agent.2.log").find(" after ") != std::string::npos,
                 "rotation resumed once space was free");
        f.expect(all.find(" after 0000 ") != std::string::npos, "no line lost once space was free");
        return f.text;
    });
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

TEST_F(LoggerTest, FailedSetUpLeavesNoLoggerAndAllowsAnotherTry) {
    std::ofstream(root_ / "plainfile") << "x";
    fs::create_directories(root_ / "dirs/agent.log");

    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        AgentPaths::setInstallRoot(root_.string());
        f.expect(!Agent::initLogging("ombrel", root_ / "plainfile/log/agent.log", 3),
                 "directory below a regular file");
        f.expect(!Agent::initLogging("ombrel", root_ / "dirs/agent.log", 3),
                 "log file that is a directory");
        f.expect(Agent::getLogger() == nullptr, "a logger after failures");
        OMBREL_LOG('E', kLog, "{:02d} {:x}:1 {}", "nowhere to go");
        f.expect(Agent::initLogging("ombrel", root_ / "log/agent.log", 3), "retry failed");
        f.expect(Agent::getLogger() != nullptr, "no logger after success");
        return f.text;
    });
    EXPECT_EQ(outcome, "");
}

// Started with its standard input closed, the agent gets descriptor 0 for a file it opens.
TEST_F(LoggerTest, LogFileOnDescriptorZeroIsWritten) {
    const fs::path logDir = root_ / "log";
    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        AgentPaths::setInstallRoot(root_.string());
        ::close(STDIN_FILENO);
        f.expect(Agent::initLogging("ombrel", logDir / "agent.log", 3), "initLogging failed");
        OMBREL_LOG('W', kLog, "{:02d} {:x}:5 {}", "kept");
        std::error_code error;
        f.expect(fs::read_symlink("/proc/self/fd/0", error) == logDir / "agent.log",
                 "the log file is not on descriptor 0");
        return f.text;
    });
    ASSERT_EQ(outcome, "");
    EXPECT_NE(readAll(logDir / "agent.log").find("03 4815:5 kept\n"), std::string::npos);
}

TEST_F(LoggerTest, LogFolderDoesNotDependOnTheRootsBits) {
    const fs::path missingRoot = tmp_ / "missing-root";
    const fs::path logDir = tmp_ / "logs";
    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        AgentPaths::setInstallRoot(missingRoot.string());
        f.expect(Agent::initLogging("ombrel", logDir / "agent.log", 3), "initLogging failed");
        return f.text;
    });
    ASSERT_EQ(outcome, "");
    // The root is never asked: nothing is logged and the folder is private all the same.
    EXPECT_EQ(readAll(logDir / "agent.log"), "");
    EXPECT_EQ(modeOf(logDir), 0700u);
}

// The logger itself passes trace lines: only the thresholds filter.
TEST_F(LoggerTest, TraceLinesPassWhereTheThresholdsLetThem) {
    const fs::path captured = tmp_ / "stdout";
    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        stdoutInto(captured);
        f.expect(Agent::initLogging("ombrel", "", 6), "initLogging failed");
        OMBREL_LOG('T', kLog, "{:02d} {:x}:7 a trace line");
        std::fflush(stdout);
        const std::string text = readAll(captured);
        f.expect(std::regex_match(text,
                                  std::regex("[^\\n]* T \\[T:\\d+\\] 03 4815:7 a trace line\n")),
                 "written: " + text);
        return f.text;
    });
    EXPECT_EQ(outcome, "");
}

TEST_F(LoggerTest, EmptyPathLogsToStandardOutputAndStillCaches) {
    const fs::path captured = tmp_ / "stdout";
    const std::string outcome = TestSupport::runInChildProcess([&] {
        Failures f;
        stdoutInto(captured);
        f.expect(Agent::initLogging("ombrel", "", 3), "initLogging failed");
        // Standard output into a file is held in a buffer; a warning is flushed out at once, so
        // whoever reads the output sees it while the program still runs.
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1 enrolment {}", "slow");
        f.expect(readAll(captured).find(" W [T:") != std::string::npos, "warning held back");
        OMBREL_LOG('E', kLog, "{:02d} {:x}:2 enrolment {}", "failed");
        std::fflush(stdout);
        std::list<std::string> cached;
        int32_t dropped = -1;
        Agent::takeCachedLogLines(cached, dropped);
        f.expect(cached.size() == 2, "warning and error lines not cached");
        return f.text;
    });
    ASSERT_EQ(outcome, "");
    const std::string text = readAll(captured);
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}";
    EXPECT_TRUE(
        std::regex_match(text, std::regex(stamp + " W \\[T:\\d+\\] 03 4815:1 enrolment slow\n" +
                                          stamp + " E \\[T:\\d+\\] 03 4815:2 enrolment failed\n")))
        << text;
}

}  // namespace
