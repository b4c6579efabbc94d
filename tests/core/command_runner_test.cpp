#include "core/exec/command_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "shared/string_utils.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/refused_calls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPathEnv{"PATH=/usr/bin:/bin"};

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child that was handed back to us unreaped would still be waitable.
bool alreadyReaped(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

long openDescriptorCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
}

// A command, the wait mode it is run in, and the code expected back.
struct EndCase {
    const char* name;
    std::vector<std::string> argv;
    int waitMode;
    int32_t code;
};

class RunEndings : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunEndings, CodeTellsHowTheChildEnded) {
    const TestSupport::Watchdog watchdog;
    const EndCase& c = GetParam();
    const long before = openDescriptorCount();
    std::string output;
    Result result = CommandRunner::run(c.argv, kPathEnv, c.waitMode, true, output);
    EXPECT_EQ(result.code, c.code) << output << result.message;
    EXPECT_EQ(openDescriptorCount(), before) << "both ends of the pipe are closed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndings,
    ::testing::Values(
        EndCase{"ExitZero", shell("exit 0"), -1, 0}, EndCase{"ExitStatus", shell("exit 3"), -1, 3},
        EndCase{"ExitStatusTimedWait", shell("exit 7"), 3, 7},
        EndCase{"MissingProgram", {"/nonexistent/program"}, -1, 1}, EndCase{"EmptyArgv", {}, -1, 1},
        EndCase{"KilledBySignal", shell("kill -KILL $$"), -1, CommandRunner::kKilledBySignal},
        EndCase{"StoppedBySignal", shell("kill -STOP $$"), -1, CommandRunner::kStopped},
        EndCase{"StoppedInTimedWait", shell("kill -STOP $$"), 3, CommandRunner::kStopped}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CommandRunner, CapturesStdoutAndStderrAfterEchoLine) {
    const TestSupport::Watchdog watchdog;
    std::string output = "kept|";
    Result result =
        CommandRunner::run(shell("echo out; echo err >&2; exit 3"), kPathEnv, -1, false, output);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(output, "kept|>>>>> /bin/sh -c echo out; echo err >&2; exit 3\nout\nerr\n");

    std::string empty;
    EXPECT_EQ(CommandRunner::run({}, {}, -1, false, empty).code, 1);
    EXPECT_EQ(empty, ">>>>> \n");
}

TEST(CommandRunner, ChildGetsExactlyTheGivenEnvironment) {
    const TestSupport::Watchdog watchdog;
    ASSERT_EQ(setenv("OMBREL_RUNNER_PROBE", "agent", 1), 0);
    std::string output;
    ASSERT_EQ(CommandRunner::run({"/usr/bin/env"}, {"A=1", "B=two words"}, -1, true, output).code,
              0);
    EXPECT_EQ(output, "A=1\nB=two words\n");

    output.clear();
    ASSERT_EQ(CommandRunner::run({"/usr/bin/env"}, {}, -1, true, output).code, 0);
    EXPECT_EQ(output, "");

    // The shell form runs in the agent's own environment.
    EXPECT_EQ(CommandRunner::runShell("test \"$OMBREL_RUNNER_PROBE\" = agent").code, 0);
    unsetenv("OMBREL_RUNNER_PROBE");
}

TEST(CommandRunner, SuspiciousCommandIsRefusedByRunAndRunShellOnly) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const std::string marker = (dir / "ran").string();
    const auto argv = shell("touch " + marker + "; echo '\\x41'");

    std::string output = "before";
    Result refused = CommandRunner::run(argv, kPathEnv, -1, false, output);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.message, "errno=1");
    EXPECT_EQ(output, "before");
    EXPECT_FALSE(std::filesystem::exists(marker));

    Result shellRefused = CommandRunner::runShell("touch " + marker + " \\X");
    EXPECT_EQ(shellRefused.code, 1);
    EXPECT_EQ(shellRefused.message, "errno=1");
    EXPECT_FALSE(std::filesystem::exists(marker));

    EXPECT_EQ(CommandRunner::runSilent(argv, -1).code, 0);
    EXPECT_TRUE(std::filesystem::exists(marker));

    for (const char* harmless : {"", "\\", "x\\", "\\y", "/bin/echo \\\\n", "echo x"}) {
        EXPECT_FALSE(CommandRunner::isSuspiciousCommand(harmless)) << harmless;
    }
    for (const char* suspicious : {"\\x", "\\X", "a b \\x41 c", "tail\\X"}) {
        EXPECT_TRUE(CommandRunner::isSuspiciousCommand(suspicious)) << suspicious;
    }
    const auto lines = TestSupport::logLinesOf([] {
        (void)CommandRunner::isSuspiciousCommand("a b \\x41 c");
        (void)CommandRunner::isSuspiciousCommand("echo x");
    });
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*lines, 'I', ":37 suspicious command 'a b \\x41 c'"))
        << *lines;
    EXPECT_EQ(lines->find(":37 "), lines->rfind(":37 ")) << "a harmless text logs nothing";
}

TEST(CommandRunner, TimeOutBoundsRunWhileAnotherProcessHoldsTheOutputOpen) {
    const TestSupport::Watchdog watchdog;
    // The shell exits at once, but the sleeper it leaves behind keeps the pipe open: without a
    // bound on the reading, the call would last as long as the sleeper.
    std::string output;
    const auto start = Clock::now();
    Result result = CommandRunner::run(shell("sleep 30 & echo $!"), kPathEnv, 1, true, output);
    const double took = secondsSince(start);
    EXPECT_EQ(result.code, CommandRunner::kTimedOut);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 10.0);
    const pid_t sleeper = std::atoi(output.c_str());
    ASSERT_GT(sleeper, 0) << output;
    kill(sleeper, SIGKILL);
}

TEST(CommandRunner, TimedOutChildIsKilledAndReaped) {
    const TestSupport::Watchdog watchdog;
    std::string output;
    const auto start = Clock::now();
    Result result = CommandRunner::run(shell("echo $$; exec >&- 2>&-; exec sleep 30"), kPathEnv, 1,
                                       true, output);
    EXPECT_EQ(result.code, CommandRunner::kTimedOut);
    EXPECT_LT(secondsSince(start), 10.0);
    const pid_t child = std::atoi(output.c_str());
    ASSERT_GT(child, 0) << output;
    EXPECT_TRUE(alreadyReaped(child));
    EXPECT_EQ(kill(child, 0), -1);
}

// A shell script that prints its own process id first, the wait mode it is run in, and the code
// expected back.
struct GivenUpCase {
    const char* name;
    std::string script;
    int waitMode;
    int32_t code;
};

// By name: the bytes of the script's text beyond its end are nothing to print.
void PrintTo(const GivenUpCase& c, std::ostream* out) { *out << c.name; }

class GivenUpChild : public ::testing::TestWithParam<GivenUpCase> {};

// Nothing is left of a child that `run` gave up on once the call returns: no process, stopped or
// running, and no zombie. A firewall tool that hangs waiting for its lock is such a child; each
// call would leave one more behind.
TEST_P(GivenUpChild, IsNeitherRunningNorUnreapedWhenRunReturns) {
    const TestSupport::Watchdog watchdog;
    const GivenUpCase& c = GetParam();
    const long before = openDescriptorCount();
    std::string output;
    const Result result = CommandRunner::run(shell(c.script), kPathEnv, c.waitMode, true, output);
    EXPECT_EQ(result.code, c.code) << output << result.message;
    EXPECT_EQ(openDescriptorCount(), before) << "both ends of the pipe are closed";
    const pid_t child = std::atoi(output.c_str());
    ASSERT_GT(child, 0) << output;
    // Looked at before anything reaps it: a zombie still takes a signal of 0.
    const bool present = kill(child, 0) == 0;
    const bool unreaped = !alreadyReaped(child);
    if (present) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(present) << "process " << child << " is still there";
    EXPECT_FALSE(unreaped) << "process " << child << " was handed back unreaped";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GivenUpChild,
    ::testing::Values(
        // Still holds its output open when the time runs out.
        GivenUpCase{"TimedOutWhileWriting", "echo $$; exec sleep 30", 1, CommandRunner::kTimedOut},
        // Stops with its output open: no end of file will ever come.
        GivenUpCase{"StoppedWhileWriting", "echo $$; kill -STOP $$", -1, CommandRunner::kStopped},
        GivenUpCase{"StoppedWhileWritingInTimedWait", "echo $$; kill -STOP $$", 3,
                    CommandRunner::kStopped},
        // Closes its output first, then stops: seen by the wait that follows the reading.
        GivenUpCase{"StoppedAfterItsOutput", "echo $$; exec >&- 2>&-; kill -STOP $$", -1,
                    CommandRunner::kStopped}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Where a child that went on in the caller's code after a failed execution would leave its mark.
char exitMark[PATH_MAX];

void markExit() { ::close(::open(exitMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

// A program that cannot be executed ends its child at once, with status 1: the child runs none of
// the caller's code. It neither returns into the caller nor runs the caller's exit handlers, and
// what the caller left in its standard output's buffer is not written a second time.
TEST(CommandRunner, AChildThatCannotExecuteEndsAtOnceRunningNoneOfTheCallersCode) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const std::string mark = (dir / "exit-handler-ran").string();
    ASSERT_LT(mark.size(), sizeof exitMark);
    const std::string outcome = TestSupport::runInChildProcess(
        [&]() -> std::string {
            // A group of its own: a child that went on in the caller's code and signalled its
            // process group ends only this process and its own children.
            if (setpgid(0, 0) != 0) {
                return "no process group of its own: " + std::string(strerror(errno));
            }
            std::strcpy(exitMark, mark.c_str());
            std::atexit(markExit);
            // Left in the buffer, and dropped with this process: a child that flushed it would
            // write it into the output it captures.
            std::fputs("unflushed", stdout);

            std::string found;
            std::string output;
            const Result run =
                CommandRunner::run({"/nonexistent/program"}, kPathEnv, 3, true, output);
            if (run.code != 1 || !run.message.empty() || !output.empty()) {
                found += "run: " + std::to_string(run.code) + " '" + run.message + "' '" + output +
                         "'; ";
            }
            const Result silent = CommandRunner::runSilent({"/nonexistent/program"}, 3);
            if (silent.code != 1 || !silent.message.empty()) {
                found += "runSilent: " + std::to_string(silent.code) + " '" + silent.message +
                         "'; ";
            }
            return found;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(outcome, "");
    EXPECT_FALSE(std::filesystem::exists(mark)) << "a child ran the caller's exit handlers";
}

// A child that stays quiet past the looks taken at it while its output is read (one after every
// 100 ms of silence), and then ends, is still waited for: its own exit status comes back, and it
// is reaped.
TEST(CommandRunner, AChildQuietForAWhileGivesItsOwnStatusAndIsReaped) {
    const TestSupport::Watchdog watchdog;
    for (const int waitMode : {-1, 30}) {
        SCOPED_TRACE(waitMode);
        std::string output;
        const Result result =
            CommandRunner::run(shell("echo $$; sleep 0.5; exit 3"), kPathEnv, waitMode, true, output);
        EXPECT_EQ(result.code, 3) << result.message;
        const pid_t child = std::atoi(output.c_str());
        ASSERT_GT(child, 0) << output;
        EXPECT_TRUE(alreadyReaped(child));
    }
}

class SpawnLeavesNothing : public ::testing::TestWithParam<EndCase> {};

TEST_P(SpawnLeavesNothing, UnfinishedChildIsNotSuccessAndIsReaped) {
    const TestSupport::Watchdog watchdog;
    const EndCase& c = GetParam();
    pid_t pid = 0;
    Result result = CommandRunner::spawnAndWait(c.argv, c.waitMode, pid);
    EXPECT_EQ(result.code, c.code);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alreadyReaped(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnLeavesNothing,
    ::testing::Values(EndCase{"NotFinished", {"/bin/sleep", "30"}, 0, CommandRunner::kNotFinished},
                      EndCase{"TimedOut", {"/bin/sleep", "30"}, 1, CommandRunner::kTimedOut},
                      EndCase{"Stopped", shell("kill -STOP $$"), -1, CommandRunner::kStopped},
                      EndCase{"ExitStatus", shell("exit 4"), -1, 4}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CommandRunner, SpawnedChildHasNullStandardDescriptorsAndNoEnvironment) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const std::string report = (dir / "report").string();
    // /bin/sh is started with an empty environment, so the script names full paths.
    const std::string script =
        "fds=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); vars=$(/usr/bin/env);"
        " echo \"$fds\" > " +
        report + "; echo \"$vars\" >> " + report;
    ASSERT_EQ(CommandRunner::runSilent(shell(script), -1).code, 0);
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("/dev/null\n/dev/null\n/dev/null\n", 0), 0u) << text.str();
    EXPECT_EQ(text.str().find("PATH="), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("HOME="), std::string::npos) << text.str();
}

// Wait mode N gives a child N + 1 seconds; the test below shows that a wait takes all of them.
TEST(CommandRunner, WaitModeOfNSecondsWaitsNPlusOne) {
    const struct {
        int waitMode;
        std::chrono::seconds limit;
    } cases[] = {{1, std::chrono::seconds(2)}, {10, std::chrono::seconds(11)}};
    for (const auto& c : cases) {
        EXPECT_EQ(CommandRunner::waitLimit(c.waitMode), c.limit) << c.waitMode;
    }
}

TEST(CommandRunner, WaitForExitReportsWithoutTouchingTheChild) {
    const TestSupport::Watchdog watchdog;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(1);
    }
    // The calling thread's last interrupted call leaves EINTR in errno: a look is still one look,
    // and a timed wait still ends at its time, not with the child.
    errno = EINTR;
    EXPECT_EQ(CommandRunner::waitForExit(child, 0).code, CommandRunner::kNotFinished);
    const auto start = Clock::now();
    errno = EINTR;
    EXPECT_EQ(CommandRunner::waitForExit(child, 1).code, 1000);  // the code callers test for
    EXPECT_GE(secondsSince(start), 2.0) << "the whole of its 1 + 1 seconds";
    EXPECT_EQ(kill(child, 0), 0) << "still running after both waits";

    kill(child, SIGTERM);
    Result ended = CommandRunner::waitForExit(child, -1);
    EXPECT_EQ(ended.code, CommandRunner::kKilledBySignal);
    EXPECT_EQ(ended.message, "killed by signal 15");

    Result gone = CommandRunner::waitForExit(child, -1);
    EXPECT_EQ(gone.code, ECHILD);
    EXPECT_FALSE(gone.message.empty());
}

// A pipe or a child that cannot be made is a failure with the system's error, never a success, and
// the echo line made before it stays. A descriptor limit at the lowest free number refuses the
// pipe; the process limit that a user other than root is held to refuses the child.
TEST(CommandRunner, APipeOrChildThatCannotBeMadeIsAFailureWithTheSystemsError) {
    const TestSupport::Watchdog watchdog;
    const std::string outcome = TestSupport::runInChildProcess([] {
        std::string found;
        const auto expectError = [&found](const char* what, const Result& result, int error) {
            if (result.code != error || result.message != Agent::errorText(error)) {
                found += std::string(what) + ": " + std::to_string(result.code) + " " +
                         result.message + "; ";
            }
        };
        const std::string echo = ">>>>> /bin/sh -c exit 0\n";

        rlimit files{};
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowestFree < 0 || ::close(lowestFree) != 0 || ::getrlimit(RLIMIT_NOFILE, &files) != 0) {
            return "cannot read the descriptor limit: " + Agent::errorText(errno);
        }
        const rlimit noMoreFiles{static_cast<rlim_t>(lowestFree), files.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &noMoreFiles) != 0) {
            return "cannot lower the descriptor limit: " + Agent::errorText(errno);
        }
        std::string output;
        const Result noPipe = CommandRunner::run(shell("exit 0"), kPathEnv, -1, false, output);
        ::setrlimit(RLIMIT_NOFILE, &files);
        expectError("run without a pipe", noPipe, EMFILE);
        if (output != echo) {
            found += "output without a pipe: " + output + "; ";
        }

        const rlimit none{0, 0};
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &none) != 0) {
            return "skip: cannot hold a user to no processes: " + Agent::errorText(errno);
        }
        output.clear();
        expectError("run", CommandRunner::run(shell("exit 0"), kPathEnv, -1, false, output),
                    EAGAIN);
        if (output != echo) {
            found += "output: " + output + "; ";
        }
        expectError("runSilent", CommandRunner::runSilent({"/bin/true"}, -1), EAGAIN);
        const Result shellRun = CommandRunner::runShell("exit 0");
        if (shellRun.code != 255 || shellRun.message != "errno=" + std::to_string(EAGAIN)) {
            found += "runShell: " + std::to_string(shellRun.code) + " " + shellRun.message + "; ";
        }
        return found;
    });
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

TEST(CommandRunner, OutputIsCappedButTheChildRunsToItsEnd) {
    const TestSupport::Watchdog watchdog;
    std::string output;
    Result result = CommandRunner::run(shell("head -c 5000000 /dev/zero; echo done >&2; exit 5"),
                                       kPathEnv, -1, true, output);
    EXPECT_EQ(result.code, 5);
    constexpr size_t kCap = 2048000;  // the figure itself: the code's constant could drift with it
    EXPECT_GE(output.size(), kCap);
    EXPECT_LE(output.size(), kCap + 4096);
}

// Whole writes of 4096 bytes reach the reader as whole reads of 4096 bytes, so the 500th read
// ends exactly on the mark of 2048000 bytes: appending stops there, not one read later.
TEST(CommandRunner, OutputStopsAtTheMarkWhenAReadEndsExactlyOnIt) {
    const TestSupport::Watchdog watchdog;
    EXPECT_EQ(CommandRunner::kMaxCapturedOutput, 2048000u);
    std::string output;
    Result result = CommandRunner::run(
        shell("dd if=/dev/zero bs=4096 count=600 status=none; exit 5"), kPathEnv, -1, true, output);
    EXPECT_EQ(result.code, 5) << result.message;
    EXPECT_EQ(output.size(), 2048000u);
}

// Writes through a descriptor that the child must not have inherited; when /proc is hidden the
// descriptor listing cannot be read and every descriptor above 2 must be closed all the same.
std::string leakedDescriptorCheck(bool hideProc) {
    TestSupport::TempDir dir;
    const auto target = dir / "leak";
    if (hideProc) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            return "skip: no private mount namespace: " + std::string(strerror(errno));
        }
    }
    // Inheritable on purpose, at 3 (the first number above the standard ones), at 7 and at 10 (a
    // name of two digits in the listing). Whatever this throwaway process inherited at 3 may go:
    // its own pipe to the test lies above 3. The shell names no descriptor above 9, so the one at
    // 10 is written through by dd, which reopens its own.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || (fd != 3 && dup2(fd, 3) != 3) || dup2(fd, 7) != 7 || dup2(fd, 10) != 10) {
        return "cannot set up descriptors 3, 7 and 10";
    }
    const std::string script =
        "echo leaked | dd of=/proc/self/fd/10 oflag=append conv=notrunc status=none;"
        " echo leaked >&3; echo leaked >&7";
    std::string output;
    Result result = CommandRunner::run(shell(script), kPathEnv, 3, true, output);
    std::error_code ec;
    if (std::filesystem::file_size(target, ec) != 0) {
        return "child wrote through an inherited descriptor";
    }
    if (result.code == 0) {
        return "writing to descriptor 7 succeeded in the child: " + output;
    }
    // The shell form runs in the agent's environment, but inherits its descriptors no more.
    const Result shellRun = CommandRunner::runShell(script);
    if (std::filesystem::file_size(target, ec) != 0) {
        return "the shell wrote through an inherited descriptor";
    }
    if (shellRun.code == 0) {
        return "writing to descriptor 7 succeeded in the shell";
    }
    return "";
}

TEST(CommandRunner, ChildInheritsNoDescriptorsAboveStandard) {
    const TestSupport::Watchdog watchdog;
    for (bool hideProc : {false, true}) {
        std::string outcome =
            TestSupport::runInChildProcess([&] { return leakedDescriptorCheck(hideProc); });
        if (outcome.rfind("skip:", 0) == 0) {
            GTEST_SKIP() << outcome;
        }
        EXPECT_EQ(outcome, "") << "hideProc=" << hideProc;
    }
}

// Where close_range is refused (a kernel before 5.9, or a service manager's filter) and the
// descriptor listing cannot be opened, the child closes descriptors one by one up to the limit. A
// limit of 0 is a limit like any other, not an unknown one: there is nothing to close, and the
// program runs at once instead of after some two billion close calls. spawnAndWait needs no
// descriptor of its own, so the limit can be 0 for the whole call.
TEST(CommandRunner, AChildUnderADescriptorLimitOfZeroRunsAtOnceWithoutCloseRange) {
    const TestSupport::Watchdog watchdog(120s);
    const std::string program = TestSupport::selfStatusBinary();  // static: it opens no library
    const std::string outcome = TestSupport::runInChildProcess(
        [&]() -> std::string {
            // The runner's child inherits the bound: one that closes for minutes gets SIGXCPU.
            const rlimit cpu{10, 15};
            if (::setrlimit(RLIMIT_CPU, &cpu) != 0) {
                return "cannot bound the processor time: " + Agent::errorText(errno);
            }
            if (!TestSupport::refuseSystemCalls({SYS_close_range}, ENOSYS)) {
                return "skip: no seccomp filter: " + Agent::errorText(errno);
            }
            if (::syscall(SYS_close_range, ~0U, ~0U, 0) == 0 || errno != ENOSYS) {
                return "close_range was not refused";
            }
            rlimit files{};
            if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
                return "cannot read the descriptor limit: " + Agent::errorText(errno);
            }
            const rlimit noFiles{0, files.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &noFiles) != 0) {
                return "cannot lower the descriptor limit: " + Agent::errorText(errno);
            }
            pid_t pid = 0;
            const Result result =
                CommandRunner::spawnAndWait({program, "sleep", "no-descriptors", "0"}, -1, pid);
            ::setrlimit(RLIMIT_NOFILE, &files);
            rusage children{};
            ::getrusage(RUSAGE_CHILDREN, &children);
            const double cpuSeconds =
                static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
            if (result.code != 0) {
                return "code " + std::to_string(result.code) + " " + result.message + " after " +
                       std::to_string(cpuSeconds) + " s of processor time";
            }
            return "";
        },
        100s);
    if (outcome.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "");
}

TEST(CommandRunner, RunShellReportsExitStatusAndSignals) {
    const TestSupport::Watchdog watchdog;
    EXPECT_EQ(CommandRunner::runShell("exit 0").code, 0);
    EXPECT_EQ(CommandRunner::runShell("exit 0").message, "");

    Result failed = CommandRunner::runShell("exit 2");
    EXPECT_EQ(failed.code, 2);
    EXPECT_EQ(failed.message.rfind("errno=", 0), 0u) << failed.message;

    EXPECT_EQ(CommandRunner::runShell("kill -KILL $$").code, CommandRunner::kKilledBySignal);

    // A shell that cannot be started gives 127, as with the C library's system: the kernel takes
    // no single argument beyond 128 KiB, so a longer command line cannot be handed to the shell.
    Result unstarted = CommandRunner::runShell(std::string(200000, ' ') + "exit 0");
    EXPECT_EQ(unstarted.code, 127);
    EXPECT_EQ(unstarted.message.rfind("errno=", 0), 0u) << unstarted.message;
}

void countInterrupt(int) {}

TEST(CommandRunner, RunShellLeavesTheAgentsInterruptHandlerInPlace) {
    const TestSupport::Watchdog watchdog;
    struct sigaction ours {};
    ours.sa_handler = countInterrupt;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGINT, &ours, &previous), 0);

    // The handler is read while the shell surely runs: after it made its mark and before the
    // test lets it end. The test holds the pipe open both ways, so the shell's read waits for the
    // line however late it gets there, and the line is always given.
    TestSupport::TempDir dir;
    const std::string started = (dir / "started").string();
    const std::string gate = (dir / "gate").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const int gateFd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gateFd, 0);
    // Only the handler matters here, not how the shell ended.
    std::thread shellThread([&] {
        (void)CommandRunner::runShell(": > " + started + "; read line < " + gate);
    });
    bool running = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !running && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms)) {
        running = std::filesystem::exists(started);
    }
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_EQ(::write(gateFd, "\n", 1), 1);
    shellThread.join();
    ::close(gateFd);
    sigaction(SIGINT, &previous, nullptr);

    ASSERT_TRUE(running) << "the shell never ran";
    EXPECT_EQ(during.sa_handler, &countInterrupt) << "a stop request would be lost meanwhile";
}

// A thread of the agent may hold signals back; the commands it runs must not inherit that, or a
// command could not be ended by the signal it sends itself or is sent.
TEST(CommandRunner, TheChildStartsWithNoSignalBlocked) {
    const TestSupport::Watchdog watchdog;
    Result run;
    Result silent;
    Result shellRun;
    std::thread runner([&] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);  // this thread's own mask, gone with it
        std::string output;
        run = CommandRunner::run(shell("kill -TERM $$; exit 3"), kPathEnv, -1, true, output);
        silent = CommandRunner::runSilent(shell("kill -TERM $$; exit 3"), -1);
        shellRun = CommandRunner::runShell("kill -TERM $$; exit 3");
    });
    runner.join();
    EXPECT_EQ(run.code, CommandRunner::kKilledBySignal) << run.message;
    EXPECT_EQ(silent.code, CommandRunner::kKilledBySignal) << silent.message;
    EXPECT_EQ(shellRun.code, CommandRunner::kKilledBySignal) << shellRun.message;
}

void ignoreSignal(int) {}

// Runs `body` on a thread of its own while SIGUSR1, handled by the test, arrives at that thread
// every `every`: each one that lands in a wait of the runner ends that wait with EINTR.
void whileSignalled(std::chrono::microseconds every, const std::function<void()>& body) {
    struct sigaction handler {};
    handler.sa_handler = ignoreSignal;  // no SA_RESTART: the runner's waits see EINTR
    struct sigaction previous {};
    EXPECT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);

    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    const pthread_t target = runner.native_handle();
    while (!done) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(every);
    }
    runner.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

Result runWhileSignalled(const std::string& script, std::string& output,
                         std::chrono::microseconds every = 20ms) {
    Result result;
    whileSignalled(every, [&] {
        result = CommandRunner::run(shell(script), kPathEnv, -1, true, output);
    });
    return result;
}

// A signal handled by the agent while a command runs interrupts the wait for its output; the rest
// of the output is still read.
TEST(CommandRunner, ASignalDuringTheRunDoesNotCutTheOutputShort) {
    const TestSupport::Watchdog watchdog;
    std::string output;
    (void)runWhileSignalled("echo early; sleep 1; echo late", output);
    EXPECT_NE(output.find("early\nlate\n"), std::string::npos) << output;
}

// The interrupted waits leave EINTR behind in errno; the wait that reaps a child given up on is not
// misled by it into waiting again for a child it has already reaped.
TEST(CommandRunner, ASignalDuringTheRunStillLetsAChildGivenUpOnBeReaped) {
    const TestSupport::Watchdog watchdog;
    std::string output;
    // Signals every few milliseconds, far more often than the 100 ms of quiet after which the
    // child is looked at: the stopped child is seen then, not only once the signals pause.
    const auto start = Clock::now();
    const Result result = runWhileSignalled("echo $$; kill -STOP $$", output, 5ms);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(result.code, CommandRunner::kStopped) << result.message;
    const pid_t child = std::atoi(output.c_str());
    ASSERT_GT(child, 0) << output;
    const bool unreaped = !alreadyReaped(child);
    if (unreaped) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(unreaped);
}

// The wait that reaps a child given up on lasts only while the kernel tears the child down, yet a
// signal may land in it all the same: the call still returns with the child reaped. Signals come
// every few microseconds here, while one child after another is given up on at its first look.
TEST(CommandRunner, ASignalInTheWaitThatReapsAChildGivenUpOnStillLeavesNoChildBehind) {
    const TestSupport::Watchdog watchdog;
    constexpr int kRounds = 100;
    int notFinished = 0;
    std::vector<pid_t> leftBehind;
    whileSignalled(20us, [&] {
        for (int round = 0; round < kRounds; ++round) {
            pid_t pid = 0;
            const Result result = CommandRunner::spawnAndWait({"/bin/sleep", "30"}, 0, pid);
            notFinished += result.code == CommandRunner::kNotFinished ? 1 : 0;
            if (pid > 0 && !alreadyReaped(pid)) {
                leftBehind.push_back(pid);
                kill(pid, SIGKILL);
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    });
    EXPECT_EQ(notFinished, kRounds);
    EXPECT_TRUE(leftBehind.empty())
        << leftBehind.size() << " of " << kRounds << " children were handed back unreaped";
}

// With so few descriptors allowed that the pipe takes 0 and 1 and nothing can be put at 2, the
// child says so on its standard error, in the words of perror, and still runs the program.
TEST(CommandRunner, AChildThatCannotRedirectItsErrorsSaysSoAndRunsTheProgram) {
    const TestSupport::Watchdog watchdog;
    TestSupport::TempDir dir;
    const std::string errors = (dir / "errors").string();
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        const int errorFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (errorFd < 0 || dup2(errorFd, STDERR_FILENO) != STDERR_FILENO) {
            return "cannot send standard error to " + errors;
        }
        close(errorFd);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = 2;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            return "cannot lower the descriptor limit: " + std::string(strerror(errno));
        }
        std::string output;
        const Result result = CommandRunner::run(shell("exit 4"), kPathEnv, 3, true, output);
        if (result.code != 4) {
            return "code " + std::to_string(result.code) + " " + result.message;
        }
        return "";
    });
    EXPECT_EQ(outcome, "");
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Duplicate stderr: Bad file descriptor\n");
}

}  // namespace
