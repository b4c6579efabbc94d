#include "core/pidfile/scoped_pid_file.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "core/exec/command_runner.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kNoSuchExecutable = "/nonexistent/bin/ombrel";

fs::path selfExe() { return fs::read_symlink("/proc/self/exe"); }

fs::path sleepExe() { return fs::canonical("/bin/sleep"); }

// The shared whole-file helpers, under the names used below.
constexpr auto readText = &TestSupport::readWholeFile;
constexpr auto writeText = &TestSupport::writeWholeFile;

using TestSupport::Sleeper;

pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

bool endedOrZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

long openDescriptorCount() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

TEST(ScopedPIDFile, ClaimsAbsentFileHoldsItAndRemovesItAtRelease) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    auto claim = ScopedPIDFile::create(pidPath, selfExe());
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(readText(pidPath), std::to_string(getpid()));

    // Held: even this process cannot claim it a second time, and the refusal keeps nothing open.
    const auto before = openDescriptorCount();
    EXPECT_FALSE(ScopedPIDFile::create(pidPath, kNoSuchExecutable).has_value());
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(readText(pidPath), std::to_string(getpid()));

    claim.reset();
    EXPECT_FALSE(fs::exists(pidPath));
}

// Even with no file-creation mask the file is writable by its owner alone: a user who could write
// it could take its lock or name a process of their own in it.
TEST(ScopedPIDFile, TheCreatedFileIsWritableByItsOwnerAloneWhateverTheMask) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    const mode_t saved = umask(0);
    auto claim = ScopedPIDFile::create(pidPath, selfExe());
    umask(saved);
    ASSERT_TRUE(claim.has_value());
    struct stat info {};
    ASSERT_EQ(stat(pidPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A daemon may run with its standard input closed: the file may then get descriptor 0.
TEST(ScopedPIDFile, ClaimsWithStandardInputClosed) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        close(STDIN_FILENO);
        auto claim = ScopedPIDFile::create(pidPath, selfExe());
        if (!claim) {
            return "no claim";
        }
        return readText(pidPath) == std::to_string(getpid()) ? "" : "wrote " + readText(pidPath);
    });
    EXPECT_EQ(outcome, "");
}

TEST(ScopedPIDFile, StaleFileIsTakenOver) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    Sleeper otherProgram;
    const pid_t dead = deadPid();
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"dead process", std::to_string(dead)},
        {"dead process with blanks", "  " + std::to_string(dead) + "\n"},
        {"live process of another program", std::to_string(otherProgram.pid())},
        {"this process, left by an earlier one with the same id", std::to_string(getpid())},
        {"not a number", "ombrel"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(pidPath, c.content);
        // The caller's last interrupted call may have left EINTR in errno: the file is still read
        // and written once, not again and again.
        errno = EINTR;
        auto claim = ScopedPIDFile::create(pidPath, selfExe());
        ASSERT_TRUE(claim.has_value());
        EXPECT_EQ(readText(pidPath), std::to_string(getpid()));
    }
}

// Set in the run of the test below under valgrind's memcheck.
constexpr const char* kMemcheckRun = "OMBREL_PID_FILE_MEMCHECK_RUN";

// A file of white space alone names no process and is read within its bytes: the white space is
// skipped up to the end of what was read, never beyond it into the rest of the buffer. Such a look
// beyond changes nothing by itself that a test could see, so the test runs itself once more under
// valgrind's memcheck, which reports any decision taken on bytes that the file did not fill.
TEST(ScopedPIDFile, AFileOfWhiteSpaceAloneNamesNoProcessAndIsReadWithinItsBytes) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    for (const std::string& content : {std::string(" "), std::string("\t\n\v\f\r "),
                                       std::string(63, ' ')}) {
        SCOPED_TRACE(content.size());
        writeText(pidPath, content);
        auto claim = ScopedPIDFile::create(pidPath, selfExe());
        ASSERT_TRUE(claim.has_value());
        EXPECT_EQ(readText(pidPath), std::to_string(getpid()));
    }
    if (std::getenv(kMemcheckRun) != nullptr) {
        return;
    }
    const char* const valgrind = "/usr/bin/valgrind";
    if (::access(valgrind, X_OK) != 0) {
        GTEST_SKIP() << "no " << valgrind << ": the reading beyond the file's bytes is not looked for";
    }
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    std::string output;
    const Result run = CommandRunner::run({valgrind, "-q", selfExe().string(), filter},
                                          {std::string(kMemcheckRun) + "=1"}, -1, true, output);
    EXPECT_EQ(run.code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(output.find("scoped_pid_file.cpp"), std::string::npos) << output;
}

TEST(ScopedPIDFile, RunningAgentNamedInTheFileIsRespected) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    std::optional<Sleeper> agent(std::in_place);
    const std::string pid = std::to_string(agent->pid());
    const auto before = openDescriptorCount();
    // The id is read as a formatted stream read takes it: white space and a sign before it.
    for (const std::string& content : {pid + "\n", "\t\n\v\f\r " + pid, "+" + pid + " x"}) {
        SCOPED_TRACE(content);
        writeText(pidPath, content);
        EXPECT_FALSE(ScopedPIDFile::create(pidPath, sleepExe()).has_value());
        EXPECT_EQ(readText(pidPath), content);
    }
    // A refusal keeps nothing open, and so holds no lock: once that agent has ended, this same
    // process claims the file.
    EXPECT_EQ(openDescriptorCount(), before);
    agent.reset();
    EXPECT_TRUE(ScopedPIDFile::create(pidPath, sleepExe()).has_value());
}

// A number beyond the range of a process id names no process: it is not cut to the id of one
// that happens to run the agent's program.
TEST(ScopedPIDFile, ANumberBeyondTheRangeOfProcessIdsNamesNoAgent) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    Sleeper agent;
    // Above and below the range, each the agent's id once cut to 32 bits.
    for (const long long number : {4294967296LL + agent.pid(), agent.pid() - 4294967296LL}) {
        SCOPED_TRACE(number);
        writeText(pidPath, std::to_string(number));
        auto claim = ScopedPIDFile::create(pidPath, sleepExe());
        EXPECT_TRUE(claim.has_value());
        EXPECT_EQ(readText(pidPath), std::to_string(getpid()));
    }
}

// Runs `body` as process 1 of new process and mount namespaces with a process table of their own:
// its answer, or one that starts with "skip:" where those cannot be made here.
std::string runAsProcessOne(const std::function<std::string()>& body) {
    return TestSupport::runInChildProcess([&]() -> std::string {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: no private process and mount namespaces: ") +
                   strerror(errno);
        }
        return TestSupport::runInChildProcess([&]() -> std::string {
            if (getpid() != 1) {
                return "this process is " + std::to_string(getpid()) + ", not 1";
            }
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                return std::string("skip: no process table of its own: ") + strerror(errno);
            }
            return body();
        });
    });
}

// In a container the agent may be process 1, whose PID file holds a single digit: it starts over
// the file its own earlier run left, and a second agent is still turned away by that one digit.
TEST(ScopedPIDFile, AnAgentThatIsProcessOneClaimsAndHoldsItsFile) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    const std::string outcome = runAsProcessOne([&]() -> std::string {
        writeText(pidPath, "1");
        auto claim = ScopedPIDFile::create(pidPath, selfExe());
        if (!claim) {
            return "process 1 did not start over the file its earlier run left";
        }
        if (readText(pidPath) != "1") {
            return "process 1 wrote '" + readText(pidPath) + "'";
        }
        claim.reset();
        writeText(pidPath, "1");
        const std::string second = TestSupport::runInChildProcess([&]() -> std::string {
            return ScopedPIDFile::create(pidPath, selfExe()) ? "claimed" : "";
        });
        if (!second.empty()) {
            return "a second agent beside process 1: " + second;
        }
        return readText(pidPath) == "1" ? "" : "the refused agent changed the file";
    });
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

// A file that holds no process id names no process at all, not process 1: where process 1 runs
// the agent's program (a container), a file left unreadable would otherwise keep the agent out.
TEST(ScopedPIDFile, AFileWithoutAProcessIdIsNotTakenToNameProcessOne) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    // Process 1 of the namespace runs the agent's program; the claim is made by process 2.
    const std::string outcome = runAsProcessOne([&]() -> std::string {
        return TestSupport::runInChildProcess([&]() -> std::string {
            std::string failures;
            for (const char* text : {"", "agent", "99999999999", "-"}) {
                writeText(pidPath, text);
                auto claim = ScopedPIDFile::create(pidPath, selfExe());
                if (!claim || readText(pidPath) != std::to_string(getpid())) {
                    failures += std::string("'") + text + "' kept the agent out; ";
                }
            }
            return failures;
        });
    });
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

TEST(ScopedPIDFile, SecondInstanceIsRefusedWhileAnotherProcessHoldsTheClaim) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        close(release[1]);
        auto claim = ScopedPIDFile::create(pidPath, kNoSuchExecutable);
        const char won = claim ? 'W' : 'L';
        (void)!write(ready[1], &won, 1);
        char ignored;
        (void)!read(release[0], &ignored, 1);  // returns when the test closes its end
        claim.reset();
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char won = 0;
    ASSERT_EQ(read(ready[0], &won, 1), 1);
    ASSERT_EQ(won, 'W');

    // Neither the exe check (no such executable) nor anything in the file stops this claim:
    // only the holder's lock does.
    EXPECT_FALSE(ScopedPIDFile::create(pidPath, kNoSuchExecutable).has_value());
    EXPECT_EQ(readText(pidPath), std::to_string(holder));

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    close(ready[0]);
    EXPECT_FALSE(fs::exists(pidPath));
    EXPECT_TRUE(ScopedPIDFile::create(pidPath, kNoSuchExecutable).has_value());
}

TEST(ScopedPIDFile, ConcurrentClaimsHaveExactlyOneWinner) {
    const TestSupport::Watchdog watchdog;
    constexpr int kRounds = 5;
    constexpr int kContenders = 6;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 1) {
            writeText(pidPath, std::to_string(deadPid()));  // a stale file to fight over as well
        }
        int start[2];
        int results[2];
        int release[2];
        ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kContenders; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(start[1]);
                close(release[1]);
                char ignored;
                (void)!read(start[0], &ignored, 1);
                auto claim = ScopedPIDFile::create(pidPath, kNoSuchExecutable);
                const struct {
                    char won;
                    pid_t pid;
                } outcome{claim ? 'W' : 'L', getpid()};
                (void)!write(results[1], &outcome, sizeof outcome);
                (void)!read(release[0], &ignored, 1);
                claim.reset();
                _exit(0);
            }
            children.push_back(child);
        }
        close(start[0]);
        close(results[1]);
        close(release[0]);
        close(start[1]);  // all contenders go at once

        int winners = 0;
        pid_t winner = 0;
        for (int i = 0; i < kContenders; ++i) {
            struct {
                char won;
                pid_t pid;
            } outcome{};
            ASSERT_EQ(read(results[0], &outcome, sizeof outcome),
                      static_cast<ssize_t>(sizeof outcome));
            if (outcome.won == 'W') {
                ++winners;
                winner = outcome.pid;
            }
        }
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(readText(pidPath), std::to_string(winner));

        close(release[1]);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
        }
        close(results[0]);
        EXPECT_FALSE(fs::exists(pidPath));
    }
}

TEST(ScopedPIDFile, NoClaimWhereTheFileCannotBeWritten) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    EXPECT_FALSE(ScopedPIDFile::create(dir / "missing" / "agent.pid", selfExe()).has_value());
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A device is no PID file: it is neither rewritten nor removed. The test's own node of the
    // null device, so that a claim that wrongly goes through removes no node the host uses.
    const fs::path device = dir / "null";
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    const auto before = openDescriptorCount();
    EXPECT_FALSE(ScopedPIDFile::create(device, kNoSuchExecutable).has_value());
    EXPECT_TRUE(fs::is_character_file(device));
    EXPECT_EQ(openDescriptorCount(), before) << "the refused claim kept the device open";
}

TEST(ScopedPIDFile, FailedWriteGivesNoClaimAndLeavesNoFile) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path mountPoint = dir / "full";
    fs::create_directory(mountPoint);
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4k") != 0) {
            return std::string("skip: no private mount namespace: ") + strerror(errno);
        }
        {
            std::ofstream filler(mountPoint / "filler");
            const std::string block(4096, 'x');
            for (int i = 0; i < 64 && filler; ++i) {
                filler << block << std::flush;
            }
        }
        const fs::path pidPath = mountPoint / "agent.pid";
        if (ScopedPIDFile::create(pidPath, kNoSuchExecutable)) {
            return "claimed although the process id could not be written";
        }
        return fs::exists(pidPath) ? "an empty PID file was left behind" : "";
    });
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

// Where the file cannot be cut to length, our id written over a longer number would leave digits
// of that number behind it, naming some other process: no claim at all then. A Landlock domain
// that handles truncation and grants it nowhere makes every truncation fail.
TEST(ScopedPIDFile, NoClaimWhereTheFileCannotBeCutToLength) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    writeText(pidPath, "123456789012345");
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        constexpr int kAbiWithTruncation = 3;
        constexpr __u64 kAccessTruncate = 1ULL << 14;
        if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) <
            kAbiWithTruncation) {
            return "skip: no Landlock that handles truncation";
        }
        landlock_ruleset_attr attributes{};
        attributes.handled_access_fs = kAccessTruncate;
        const int ruleset = static_cast<int>(
            syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
        if (ruleset < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
            return std::string("skip: no Landlock domain: ") + strerror(errno);
        }
        close(ruleset);
        const auto claim = ScopedPIDFile::create(pidPath, kNoSuchExecutable);
        return claim ? "claimed, the file holding '" + readText(pidPath) + "'" : "";
    });
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

// The file at the path may be replaced between our open and our lock (an owner shutting down, or
// a planted one): the file we opened is then no PID file any more, so the claim goes on with the
// file now at the path, and the lost round keeps nothing open. Another process's read lease holds
// our open until that process has replaced the file, which makes the race certain.
TEST(ScopedPIDFile, AFileReplacedWhileItIsOpenedCostsOneRoundAndKeepsNothingOpen) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    const fs::path replacement = dir / "replacement";
    writeText(pidPath, "");
    writeText(replacement, "");
    struct stat replacing {};
    ASSERT_EQ(stat(replacement.c_str(), &replacing), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t replacer = fork();
    ASSERT_GE(replacer, 0);
    if (replacer == 0) {
        // Async-signal-safe calls only: the test process runs a watchdog thread.
        close(ready[0]);
        sigset_t leaseBroken;
        sigemptyset(&leaseBroken);
        sigaddset(&leaseBroken, SIGIO);
        sigprocmask(SIG_BLOCK, &leaseBroken, nullptr);
        const int fd = open(pidPath.c_str(), O_RDONLY | O_CLOEXEC);
        const char leased = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'L' : 'N';
        (void)!write(ready[1], &leased, 1);
        if (leased != 'L') {
            _exit(1);
        }
        const timespec limit{30, 0};
        const bool broken = sigtimedwait(&leaseBroken, nullptr, &limit) == SIGIO;
        const bool renamed = rename(replacement.c_str(), pidPath.c_str()) == 0;
        fcntl(fd, F_SETLEASE, F_UNLCK);
        _exit(broken && renamed ? 0 : 2);
    }
    close(ready[1]);
    char leased = 0;
    const bool told = read(ready[0], &leased, 1) == 1;
    close(ready[0]);
    if (!told || leased != 'L') {
        waitpid(replacer, nullptr, 0);
        GTEST_SKIP() << "no read lease on a file here";
    }

    const auto before = openDescriptorCount();
    auto claim = ScopedPIDFile::create(pidPath, kNoSuchExecutable);
    int status = 0;
    ASSERT_EQ(waitpid(replacer, &status, 0), replacer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the file was not replaced while the claim opened it: " << status;
    ASSERT_TRUE(claim.has_value());
    struct stat claimed {};
    ASSERT_EQ(stat(pidPath.c_str(), &claimed), 0);
    EXPECT_EQ(claimed.st_ino, replacing.st_ino) << "not the file now at the path";
    EXPECT_EQ(readText(pidPath), std::to_string(getpid()));
    EXPECT_EQ(openDescriptorCount(), before + 1) << "the lost round kept the replaced file open";
    claim.reset();
    EXPECT_FALSE(fs::exists(pidPath));
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ScopedPIDFile, ReleaseLeavesAFileThatIsNoLongerOurs) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";

    auto removed = ScopedPIDFile::create(pidPath, selfExe());
    ASSERT_TRUE(removed.has_value());
    fs::remove(pidPath);
    removed.reset();
    EXPECT_FALSE(fs::exists(pidPath));

    auto replaced = ScopedPIDFile::create(pidPath, selfExe());
    ASSERT_TRUE(replaced.has_value());
    writeText(dir / "next", "4242");
    fs::rename(dir / "next", pidPath);
    replaced.reset();
    EXPECT_EQ(readText(pidPath), "4242");
}

TEST(ScopedPIDFile, LogsEachStepWithThePath) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path pidPath = dir / "agent.pid";
    const std::string p = pidPath.string();
    auto lines = TestSupport::logLinesOf([&] {
        writeText(pidPath, std::to_string(deadPid()));
        auto claim = ScopedPIDFile::create(pidPath, selfExe());
        claim.reset();
        auto again = ScopedPIDFile::create(pidPath, selfExe());
        fs::remove(pidPath);
        again.reset();
        auto replaced = ScopedPIDFile::create(pidPath, selfExe());
        writeText(dir / "next", "4242");
        fs::rename(dir / "next", pidPath);
        replaced.reset();
        fs::remove(pidPath);
        ScopedPIDFile::create(dir / "missing" / "agent.pid", selfExe());
    });
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*lines, 'W', "08 a9b2:44 " + p)) << *lines;
    // Only the stale file is taken over: the second claim finds no file, and says nothing of one.
    EXPECT_EQ(TestSupport::countOccurrences(*lines, " a9b2:44 "), 1u) << *lines;
    EXPECT_LT(lines->find(" a9b2:44 "), lines->find(" a9b2:78 ")) << *lines;
    for (const std::string& expected :
         {"08 a9b2:58 Created PID file : " + p,
          "08 a9b2:78 Deleted PID file : " + p,
          "08 a9b2:70 Unable to remove PID file: " + p + " : -1",
          "08 a9b2:51 Unable to create file : " + (dir / "missing" / "agent.pid").string()}) {
        EXPECT_NE(lines->find(expected), std::string::npos) << expected << "\n" << *lines;
    }
    // A file removed since and a file replaced since are left with the same words.
    EXPECT_EQ(TestSupport::countOccurrences(*lines,
                                            "08 a9b2:70 Unable to remove PID file: " + p + " : -1"),
              2u)
        << *lines;
}

// Both ways of finding another agent refuse the claim with the same warning: the file's lock
// held, or the file naming a process that runs the agent's executable.
TEST(ScopedPIDFile, RefusalsWarnWithThePath) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path locked = dir / "locked.pid";
    const fs::path named = dir / "named.pid";
    Sleeper agent;
    writeText(named, std::to_string(agent.pid()));
    const auto lines = TestSupport::logLinesOf([&] {
        auto held = ScopedPIDFile::create(locked, kNoSuchExecutable);
        (void)ScopedPIDFile::create(locked, kNoSuchExecutable);
        (void)ScopedPIDFile::create(named, sleepExe());
    });
    ASSERT_TRUE(lines.has_value());
    for (const fs::path& path : {locked, named}) {
        EXPECT_TRUE(TestSupport::hasLogLine(*lines, 'W', "08 a9b2:40 " + path.string())) << *lines;
    }
    EXPECT_EQ(lines->find(" a9b2:44 "), std::string::npos) << "nothing taken over\n" << *lines;
}

TEST(ProcessChecks, ProcessRunsExecutableComparesTheLinkTarget) {
    const TestSupport::Watchdog watchdog;
    Sleeper sleeper;
    const fs::path self = selfExe();
    std::string doubled = self.string();
    doubled.insert(doubled.find('/', 1), "/");
    const struct {
        const char* name;
        pid_t pid;
        fs::path exe;
        bool expected;
    } cases[] = {
        {"this process", getpid(), self, true},
        {"repeated separators", getpid(), doubled, true},
        {"another executable", getpid(), sleepExe(), false},
        // Any program may be called ombrel: only the agent's own path counts.
        {"the same file name in another folder", getpid(), "/nonexistent/bin" / self.filename(),
         false},
        {"child of a known executable", sleeper.pid(), sleepExe(), true},
        {"dead process", deadPid(), self, false},
        {"process id 0", 0, self, false},
        {"negative process id", -1, self, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::processRunsExecutable(c.pid, c.exe), c.expected) << c.name;
    }
}

TEST(ProcessChecks, ReplacedExecutableNoLongerCounts) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const fs::path copy = dir / "ombrel";
    fs::copy_file(sleepExe(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    Sleeper agent(copy);
    ASSERT_TRUE(Agent::processRunsExecutable(agent.pid(), copy));
    fs::remove(copy);
    EXPECT_FALSE(Agent::processRunsExecutable(agent.pid(), copy));

    const fs::path pidPath = dir / "agent.pid";
    writeText(pidPath, std::to_string(agent.pid()));
    EXPECT_TRUE(ScopedPIDFile::create(pidPath, copy).has_value());
}

TEST(ProcessChecks, KillProcessSignalsOnlyTheNamedExecutable) {
    const TestSupport::Watchdog watchdog;
    Sleeper sleeper;
    Result refused = Agent::killProcess(sleeper.pid(), SIGKILL, -1, kNoSuchExecutable);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.message, "");
    EXPECT_EQ(kill(sleeper.pid(), 0), 0) << "no signal may have been sent";

    // Process ids 0 and below address groups of processes; signal 0 keeps a failure harmless.
    for (pid_t group : {0, -1}) {
        EXPECT_EQ(Agent::killProcess(group, 0, -1, "").code, ESRCH) << group;
    }

    // The form without a wait mode does not wait: a process that the signal leaves running runs
    // on, and the call tells at once that it had not ended.
    Result sent = Agent::killProcess(sleeper.pid(), SIGCONT, sleepExe());
    EXPECT_EQ(sent.code, CommandRunner::kNotFinished);
    EXPECT_EQ(sent.message, "");
    EXPECT_EQ(kill(sleeper.pid(), 0), 0) << "still running";

    Result killed = Agent::killProcess(sleeper.pid(), SIGTERM, -1, sleepExe());
    EXPECT_EQ(killed.code, CommandRunner::kKilledBySignal);
    EXPECT_EQ(killed.message, "killed by signal 15");
}

TEST(ProcessChecks, KillProcessOfANonChildSignalsButCannotWait) {
    const TestSupport::Watchdog watchdog;
    std::string output;
    ASSERT_EQ(CommandRunner::run({"/bin/sh", "-c", "/bin/sleep 30 >/dev/null 2>&1 & echo $!"}, {},
                                 -1, true, output)
                  .code,
              0);
    const pid_t orphan = std::atoi(output.c_str());
    ASSERT_GT(orphan, 0) << output;

    Result result = Agent::killProcess(orphan, SIGKILL, -1, "");
    EXPECT_EQ(result.code, ECHILD);
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
        ended = endedOrZombie(orphan);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended);
}

}  // namespace
