#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using TestSupport::AgentOptions;
using TestSupport::AgentProcess;
using TestSupport::PrivateHost;
using TestSupport::TempInstallRoot;

constexpr const char* kTraceConfig = R"({"logging.levels": "1:T"})";

size_t count(const std::string& text, const std::string& pattern) {
    return TestSupport::countMatches(text, pattern);
}

void writeWhole(const fs::path& path, const std::string& content) {
    const fs::path temp = path.string() + ".new";
    TestSupport::writeWholeFile(temp, content);
    fs::rename(temp, path);
}

class AgentDaemonTest : public TestSupport::PrivateAgentTest {
protected:
    AgentDaemonTest() : PrivateAgentTest(kTraceConfig) {}

    std::string pidFileText() const { return TestSupport::readWholeFile(host_.pidFile()); }
    bool pidFileExists() const { return fs::exists(host_.pidFile()); }
};

TEST_F(AgentDaemonTest, StopSignalEndsARunningDaemonInOrderWithStatusZero) {
    // The DNS runner's lines are traced too: their absence shows that a configuration without
    // dpi.dns.enabled leaves the runner off.
    root_.writeConfig(R"({"logging.levels": "1:T,5:D,24:T"})");
    for (const int stopSignal : {SIGTERM, SIGINT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(stopSignal));
        fs::remove(root_.path("log/agent.log"));
        AgentProcess agent(root_, options());
        ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
        EXPECT_EQ(pidFileText(), std::to_string(agent.pid()));

        agent.signal(stopSignal);
        ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();
        EXPECT_FALSE(pidFileExists());

        const std::string log = root_.logText();
        EXPECT_EQ(count(log, " 24 18fa5:"), 0u) << "the DNS runner is off";
        EXPECT_EQ(count(log, " D \\[T:\\d+\\] 01 b359:745 1\\.2\\.27"), 1u);
        EXPECT_EQ(count(log, " 01 b359:468 "), 1u);
        // The bundler's worker ends within the stop, so that its last bundle, with what the
        // shutdown reported, is closed and handed to the channel while the channel still runs.
        const size_t bundlerEnded = log.find(" 05 c112:332 ");
        ASSERT_NE(bundlerEnded, std::string::npos) << log;
        EXPECT_LT(bundlerEnded, log.find(" 01 b359:468 "));
        EXPECT_EQ(agent.err(), "");
    }
}

TEST_F(AgentDaemonTest, DnsRunnerRunsLastWhenEnabled) {
    root_.writeConfig(R"({"logging.levels": "1:T,24:T", "dpi.dns.enabled": true})");
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0);

    const std::string log = root_.logText();
    // The runner's worker ends at the stop, before everything has been stopped.
    const size_t helperStarted = log.find(" 24 18fa5:106 ");
    const size_t runnerEnded = log.find(" 24 18fa5:283 ");
    const size_t allStopped = log.find(" 01 b359:468 ");
    ASSERT_NE(helperStarted, std::string::npos) << log;
    ASSERT_NE(runnerEnded, std::string::npos) << log;
    ASSERT_NE(allStopped, std::string::npos) << log;
    EXPECT_LT(helperStarted, runnerEnded);
    EXPECT_LT(runnerEnded, allStopped);
    EXPECT_EQ(count(log, " 24 18fa5:283 "), 1u);
}

TEST_F(AgentDaemonTest, FailedStartStopsWhatStartedAndExitsOne) {
    struct Case {
        const char* failing;
        const char* line;
    };
    // Every step that can fail, so that each real module is known to be started in its own place.
    const Case cases[] = {
        {"servercomm", "383"},    {"falco", "393"},   {"utmplogreader", "399"},
        {"AuthLogReader", "405"}, {"FileMod", "411"}, {"Process", "417"},
        {"Misc", "423"},          {"diags", "429"},   {"DPI", "437"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        fs::remove(root_.path("log/agent.log"));
        root_.writeConfig(R"({"logging.levels": "1:T", "dpi.dns.enabled": true})");
        AgentProcess agent(root_, options({std::string("OMBREL_TEST_FAIL_INIT=") + c.failing}));
        ASSERT_EQ(agent.waitExit(seconds(20)), 1) << agent.err();
        EXPECT_FALSE(pidFileExists());

        const std::string log = root_.logText();
        EXPECT_EQ(
            count(log, std::string(" E \\[T:\\d+\\] 01 b359:") + c.line + " Module start error"),
            1u)
            << log;
        EXPECT_EQ(count(log, "Module start error"), 1u);
        EXPECT_EQ(count(log, " 01 b359:745 "), 0u) << "start-up must not complete";
        // The roll-back stopped everything, so the process ends through main's return, not
        // through the exit that skips every destructor.
        EXPECT_EQ(count(log, "module threads still running"), 0u) << log;
    }
}

TEST_F(AgentDaemonTest, ShutdownThatHangsDoesNotKeepTheProcessAlive) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool signalStop;
        int status;
    };
    const Case cases[] = {
        {"roll-back after a failed start",
         {"OMBREL_TEST_FAIL_INIT=AuthLogReader", "OMBREL_TEST_HANG_SHUTDOWN=utmplogreader"},
         false,
         1},
        {"ordered shutdown", {"OMBREL_TEST_HANG_SHUTDOWN=utmplogreader"}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent(root_, options(c.env));
        if (c.signalStop) {
            ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
            agent.signal(SIGTERM);
        }
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(agent.waitExit(seconds(40)), c.status) << agent.err();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(35));
        EXPECT_FALSE(pidFileExists());
        EXPECT_NE(root_.logText().find("did not stop within"), std::string::npos);
    }
}

TEST_F(AgentDaemonTest, SecondAgentIsRefusedAndLeavesTheFirstAlone) {
    AgentProcess first(root_, options());
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << first.err();
    const std::string pidText = pidFileText();
    ASSERT_EQ(pidText, std::to_string(first.pid()));

    AgentProcess second(root_, options());
    ASSERT_EQ(second.waitExit(seconds(20)), 1) << second.err();
    EXPECT_EQ(pidFileText(), pidText);
    EXPECT_EQ(count(root_.logText(), " E \\[T:\\d+\\] 01 b359:708 Ombrel already running : 17"),
              1u);

    // The first agent's main loop goes on after the refusal.
    EXPECT_TRUE(TestSupport::waitForMainLoopPass(root_)) << "the first agent runs on";
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(seconds(20)), 0);
    EXPECT_FALSE(pidFileExists());
}

// The children of process `parent` that still run its own program (forks that did not exec).
size_t forksOf(pid_t parent) {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
    size_t forks = 0;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string stat = TestSupport::readWholeFile(entry.path() / "stat");
        // "pid (comm) state ppid ...": the name may hold parentheses; the last ')' ends it.
        const size_t nameEnd = stat.rfind(')');
        pid_t ppid = 0;
        if (nameEnd == std::string::npos ||
            std::sscanf(stat.c_str() + nameEnd + 1, " %*c %d", &ppid) != 1 || ppid != parent) {
            continue;
        }
        std::error_code childError;
        forks += fs::read_symlink(entry.path() / "exe", childError) == program && !childError;
    }
    return forks;
}

// The command-line lookups of the process records find their helper ready: the daemon starts it
// before anything looks up a path, so that no record waits for a fork of the whole agent. Nothing
// here runs a command line that needs a lookup (this capture reads no system calls).
TEST_F(AgentDaemonTest, ALookupHelperIsReadyBeforeAnyLookup) {
    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
    // A fork on its way to running another program would count until its exec: wait for one.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return forksOf(agent.pid()) == 1; }, seconds(20)))
        << forksOf(agent.pid()) << " forks of the agent";
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();
}

// The time stamp of the first line of `log` that contains `text`, in milliseconds since the epoch
// (the log's lines begin "YYYY-MM-DD HH:MM:SS.mmm", in UTC); nullopt when there is none.
std::optional<std::chrono::milliseconds> stampOfLineWith(const std::string& log,
                                                         const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm time{};
    int milliseconds = 0;
    if (std::sscanf(log.c_str() + begin, "%d-%d-%d %d:%d:%d.%d", &time.tm_year, &time.tm_mon,
                    &time.tm_mday, &time.tm_hour, &time.tm_min, &time.tm_sec,
                    &milliseconds) != 7) {
        return std::nullopt;
    }
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    return std::chrono::seconds(::timegm(&time)) + std::chrono::milliseconds(milliseconds);
}

// Without a test setting the main loop ticks once a second: its first 31st-tick duty (the
// updater's status) is logged 31 ticks after the line that starts the loop. Waits never end
// early, so that takes 31 s at least; less than 33.5 s leaves a loaded host some 80 ms a tick,
// while ticks of 1.1 s would take 34.1 s.
TEST_F(AgentDaemonTest, RealTickIsOneSecond) {
    AgentOptions opts = options();
    opts.tickMs = 0;
    AgentProcess agent(root_, opts);
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_, seconds(90))) << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(seconds(20)), 0);

    const std::string log = root_.logText();
    const auto started = stampOfLineWith(log, " 01 b359:745 ");
    const auto firstDuty = stampOfLineWith(log, " 01 b359:111 ");
    ASSERT_TRUE(started && firstDuty) << log;
    EXPECT_GE(*firstDuty - *started, std::chrono::milliseconds(31000 - 1)) << "stamps in ms";
    EXPECT_LT(*firstDuty - *started, std::chrono::milliseconds(33500));
}

// Runs `script` with sh as user nobody; false when it failed or nobody cannot be switched to.
bool runAsNobody(const std::string& script) {
    int status = -1;
    const pid_t pid = TestSupport::runProgramAsNobody({"sh", "-c", script}, &status);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0u;
}

size_t countEntries(const fs::path& folder, const std::string& prefix) {
    size_t found = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found += entry.path().filename().string().rfind(prefix, 0) == 0;
    }
    return found;
}

// A local user who may write the installation root plants, before the agent starts, links and
// folders of their own where the agent keeps its log, status files and bundles.
TEST_F(AgentDaemonTest, LinksAndFoldersPlantedByAnotherUserAreMovedAsideNeverFollowed) {
    fs::permissions(root_.root(), fs::perms(0777));
    fs::permissions(root_.path("var"), fs::perms(0777));  // an older installation left it open
    fs::remove_all(root_.path("log"));
    fs::remove_all(root_.path("var/status"));
    const fs::path theirs = root_.base() / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms(0755));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::string root = root_.root().string();
    const std::string link = "ln -s " + theirs.string() + " " + root;
    const std::string plant = "cd " + theirs.string() + " && echo theirs > victim" +
                              " && chmod 644 victim && " + link + "/log && " + link +
                              "/var/telemcache && " + link + "/var/auditsent && mkdir " + root +
                              "/var/status && ln -s " + theirs.string() + "/victim " + root +
                              "/var/status/servercommstatus";
    if (!runAsNobody(plant)) {
        GTEST_SKIP() << "setpriv cannot run a program as user nobody here";
    }

    AgentProcess agent(root_, options());
    const auto statusIsOwn = [&] {
        struct stat status {};
        return ::lstat(root_.path("var/status").c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
               status.st_uid == 0 && root_.exists("var/status/servercommstatus");
    };
    ASSERT_TRUE(TestSupport::waitUntil(statusIsOwn, seconds(20))) << agent.err();
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();

    // Nothing reached their folder or their file, and neither changed its mode.
    std::vector<std::string> inTheirs;
    for (const auto& entry : fs::directory_iterator(theirs)) {
        inTheirs.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(inTheirs, std::vector<std::string>{"victim"});
    EXPECT_EQ(modeOf(theirs), 0755u);
    EXPECT_EQ(TestSupport::readWholeFile(theirs / "victim"), "theirs\n");
    EXPECT_EQ(modeOf(theirs / "victim"), 0644u);

    // The agent's own folders stand where the planted entries were, which were moved aside.
    for (const auto& [folder, mode] :
         std::vector<std::pair<const char*, unsigned>>{{"log", 0700u},
                                                       {"var/status", 0755u},
                                                       {"var/telemcache", 0700u},
                                                       {"var/auditsent", 0700u}}) {
        struct stat status {};
        ASSERT_EQ(::lstat(root_.path(folder).c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << folder;
        EXPECT_EQ(status.st_uid, 0u) << folder;
        EXPECT_EQ(status.st_mode & 07777, mode) << folder;
        const fs::path place = root_.path(folder);
        EXPECT_EQ(countEntries(place.parent_path(), "." + place.filename().string() + ".moved-"),
                  1u)
            << folder;
    }
    EXPECT_EQ(modeOf(root_.path("var")) & 022, 0u);
    EXPECT_GE(countEntries(root_.path("var/telemcache"), "AT"), 1u) << "bundles stay the agent's";
    const std::string log = root_.logText();
    EXPECT_EQ(count(log, " W \\[T:\\d+\\] 01 2b6e:96 not the agent's own, moved aside: " + root +
                             "/log -> \\.log\\.moved-"),
              1u)
        << log;
    EXPECT_EQ(count(log, " 01 7d03:61 not the agent's own, moved aside: " + root +
                             "/var/status -> \\.status\\.moved-"),
              1u);
    EXPECT_EQ(count(log, " 05 c112:436 not the agent's own, moved aside: " + root +
                             "/var/telemcache -> \\.telemcache\\.moved-"),
              1u);
    EXPECT_EQ(count(log, " 10 159a9:1012 not the agent's own, moved aside: " + root +
                             "/var/auditsent -> \\.auditsent\\.moved-"),
              1u);
}

// A run killed between creating a temporary file and renaming it over its target leaves the
// temporary behind; the next start removes such files of its own and nothing else.
TEST_F(AgentDaemonTest, LeftoverTemporariesOfAnEarlierRunAreRemovedAtStartAndNothingElse) {
    fs::create_directories(root_.path("var/isolation"));
    const std::vector<std::string> leftovers{"etc/.registration_key.tmp-Ab12Cd",
                                             "etc/agent.conf.pending",
                                             "var/status/.servercommstatus.tmp-QwErTy",
                                             "var/status/.updaterstatus_1700000000.tmp-a1B2c3",
                                             "var/isolation/.saved_filter_tables.tmp-Zz9Yy8"};
    const std::vector<std::string> kept{"etc/.device.tok.old",
                                        "etc/.agent.conf.backup",
                                        "var/status/servercommstatus.tmp-Ab12Cd",
                                        "var/status/.short.tmp-Ab12C",
                                        "var/status/.theirs.tmp-Ab12Cd",
                                        "var/status/.link.tmp-Ab12Cd"};
    for (const std::string& file : leftovers) {
        root_.writeFile(file, "left over\n");
    }
    for (const std::string& file : kept) {
        if (file.find(".link.") != std::string::npos) {
            fs::create_symlink(root_.path("etc/agent.conf"), root_.path(file));
        } else {
            root_.writeFile(file, "kept\n");
        }
    }
    ASSERT_EQ(::chown(root_.path("var/status/.theirs.tmp-Ab12Cd").c_str(), 65534, 65534), 0);

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();

    const std::string log = root_.logText();
    for (const std::string& file : leftovers) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path(file)))) << file;
        EXPECT_EQ(TestSupport::countOccurrences(
                      log, "01 b359:712 removed leftover " + root_.path(file).string() + "\n"),
                  1u)
            << file;
    }
    for (const std::string& file : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(root_.path(file)))) << file;
    }
    EXPECT_EQ(TestSupport::countOccurrences(log, "removed leftover"), leftovers.size());
}

TEST_F(AgentDaemonTest, TelemetryAndLogAreForRootAloneUnderARootOpenToEveryone) {
    const auto modeOf = [](const fs::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0u;
    };
    // A root anyone may write to, and what an older run left open to everyone.
    fs::permissions(root_.root(), fs::perms(01777));
    for (const char* folder : {"var/status", "var/telemcache", "var/auditsent", "log"}) {
        fs::create_directories(root_.path(folder));
        fs::permissions(root_.path(folder), fs::perms(01777));
    }
    const std::vector<std::string> olderFiles{"var/telemcache/AT1700000000000_2.dat",
                                              "var/auditsent/AT1700000000001_2.dat",
                                              "log/agent.1.log"};
    for (const std::string& file : olderFiles) {
        root_.writeFile(file, "older");
        fs::permissions(root_.path(file), fs::perms(0644));
    }

    AgentProcess agent(root_, options());
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();

    EXPECT_EQ(modeOf(root_.path("log")), 0700u);
    EXPECT_EQ(modeOf(root_.path("var/telemcache")), 0700u);
    EXPECT_EQ(modeOf(root_.path("var/auditsent")), 0700u);
    // Status files are 0640 for the root group; their folder keeps the root's read bits only.
    EXPECT_EQ(modeOf(root_.path("var/status")), 0755u);
    std::vector<fs::path> privateFiles{root_.path("log/agent.log")};
    for (const std::string& file : olderFiles) {
        privateFiles.push_back(root_.path(file));
    }
    for (const auto& entry : fs::directory_iterator(root_.path("var/telemcache"))) {
        privateFiles.push_back(entry.path());
    }
    EXPECT_GT(privateFiles.size(), olderFiles.size() + 1) << "the stop leaves a bundle of this run";
    for (const fs::path& file : privateFiles) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }

    // User nobody, who can reach every folder of this root, reads none of these files; the
    // configuration, readable by all, shows that the probe itself works.
    const auto readByNobody = [](const fs::path& file) {
        int status = -1;
        const pid_t pid = TestSupport::runProgramAsNobody({"cat", file.string()}, &status);
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    fs::permissions(root_.path("etc/agent.conf"), fs::perms(0644));
    if (!readByNobody(root_.path("etc/agent.conf"))) {
        GTEST_SKIP() << "setpriv cannot run a program as user nobody here";
    }
    for (const fs::path& file : privateFiles) {
        EXPECT_FALSE(readByNobody(file)) << file << " read by nobody";
    }
}

TEST_F(AgentDaemonTest, StartUpRefusalsHaveTheirExitStatus) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<uid_t> user;
        int status;
        std::string err;      // exact standard error
        std::string logLine;  // expected in the log, when there is one
        std::vector<std::string> args{};
    };
    const Case cases[] = {
        {"not root", [] {}, 65534, 255, "not running as root", ""},
        // The enrolment mode writes the key file as root: it is refused before its options count.
        {"not root, with an enrolment option", [] {}, 65534, 255, "not running as root", "", {"-S"}},
        {"configuration that is no JSON object", [&] { root_.writeConfig("[1, 2]"); }, std::nullopt,
         1, "", " E \\[T:\\d+\\] 01 b359:719 failed loading config"},
        {"no configuration", [&] { fs::remove(root_.path("etc/agent.conf")); }, std::nullopt, 1, "",
         " E \\[T:\\d+\\] 01 b359:719 failed loading config"},
        {"log directory unusable",
         [&] {
             fs::remove_all(root_.path("log"));
             root_.writeFile("log", "not a directory");
         },
         std::nullopt, 255, "Failed to initialize the logger\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path("log"));
        root_.writeConfig(kTraceConfig);
        c.prepare();

        AgentOptions opts = options();
        opts.user = c.user;
        opts.args = c.args;
        AgentProcess agent(root_, opts);
        ASSERT_EQ(agent.waitExit(seconds(20)), c.status);
        EXPECT_EQ(agent.err(), c.err);
        EXPECT_FALSE(pidFileExists());
        if (!c.logLine.empty()) {
            EXPECT_EQ(count(root_.logText(), c.logLine), 1u) << root_.logText();
        }
    }
}

// The daemon's log starts at warning for every component: a configuration without
// `logging.levels` gives warnings and errors only, from start to shutdown.
TEST_F(AgentDaemonTest, WithoutLevelsInTheConfigurationOnlyWarningsAndErrorsAreLogged) {
    root_.writeConfig("{}");
    AgentProcess agent(root_, options());
    // An updater status file that cannot be used gives a warning line of the main loop.
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0) << agent.err();

    const std::string log = root_.logText();
    EXPECT_GE(count(log, " W \\[T:\\d+\\] 01 b359:111 "), 1u) << log;
    EXPECT_EQ(count(log, " [TDI] \\[T:\\d+\\] "), 0u) << log;
}

TEST_F(AgentDaemonTest, MainLoopForwardsUpdaterStatusAndFollowsTheOverrideFile) {
    AgentOptions opts = options();
    opts.tickMs = 10;
    AgentProcess agent(root_, opts);

    writeWhole(root_.path("var/status/.updaterstatus_unsent"),
               "timestamp=1714557600\nrequested_version=2.0.0\nstatus=0\n");
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return !root_.exists("var/status/.updaterstatus_unsent"); }, seconds(20)));

    // A 61st tick without an override file reloads agent.conf alone, once. Three passes of the
    // 31-tick duty always span a 61st tick.
    auto passTicks = [&] {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_));
        }
    };
    passTicks();
    // A new override file is loaded: it turns on the flow report's debug line.
    writeWhole(host_.overrideFile(), R"({"logging.levels": "1:T,19:D"})");
    passTicks();
    passTicks();
    // The override goes away: agent.conf alone is loaded once more.
    fs::remove(host_.overrideFile());
    passTicks();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(seconds(20)), 0);

    const std::string log = root_.logText();
    EXPECT_EQ(count(log, " 01 b359:117 statver: 2\\.0\\.0"), 1u);
    EXPECT_EQ(count(log, " 01 b359:155 reloading agent config"), 2u) << log;
    const size_t firstReload = log.find("b359:155 ");
    const size_t firstFlowLine = log.find(" 19 3c12e:654 ");
    ASSERT_NE(firstFlowLine, std::string::npos) << "the override's levels were not applied";
    EXPECT_LT(firstReload, firstFlowLine);
    EXPECT_LT(firstFlowLine, log.rfind("b359:155 "));
}

}  // namespace
