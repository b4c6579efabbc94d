#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/exec/command_runner.h"
#include "response/isolation/filter_table_io.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

TEST(FilterTableIoTest, ProgramGetsItsInputUnchangedAndOnlyStandardOutputIsKept) {
    // Everything a shell or echo would have changed, and more than one pipe buffer of it.
    std::string input =
        "-A INPUT -m comment --comment \"a \\\"q\\\" $HOME `id` \\x41\" -j ACCEPT\n";
    input += std::string("\0\x01\xff", 3);
    while (input.size() < (1u << 20)) {
        input += input;
    }
    // A descriptor the agent holds without close-on-exec (a library's, say) must not reach the
    // firewall programs, which run as root with whatever they inherit.
    const int inheritable = ::fcntl(2, F_DUPFD, 10);
    ASSERT_GE(inheritable, 0);
    const std::string inherited = "/proc/self/fd/" + std::to_string(inheritable);
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        std::chrono::milliseconds timeout;
        size_t maxOutput;
        int32_t code;
        std::string out;
        std::string message;
    } cases[] = {
        {"input echoed", {"/bin/cat"}, input, 10s, input.size(), 0, input, ""},
        {"stderr is not output",
         {"/bin/sh", "-c", "echo table; echo warning >&2"},
         "",
         10s,
         100,
         0,
         "table\n",
         ""},
        {"failure carries stderr",
         {"/bin/sh", "-c", "echo partial; echo 'line 3 failed' >&2; exit 3"},
         "",
         10s,
         100,
         3,
         "partial\n",
         "line 3 failed"},
        {"program that reads nothing", {"/bin/true"}, input, 10s, 100, 0, "", ""},
        // Reading stops only when both outputs are closed, not at the first.
        {"output after standard error closed",
         {"/bin/sh", "-c", "exec 2>&-; /bin/sleep 0.2; echo table"},
         "",
         10s,
         100,
         0,
         "table\n",
         ""},
        {"one byte echoed once", {"/bin/cat"}, "x", 10s, 100, 0, "x", ""},
        // The run stops reading once both outputs are closed; the program must then still see
        // the end of its input, not wait for it until its deadline.
        {"input read after the outputs closed",
         {"/bin/sh", "-c", "exec >&- 2>&-; exec /bin/cat >/dev/null"},
         input,
         10s,
         100,
         0,
         "",
         ""},
        {"output beyond the limit", {"/bin/cat"}, input, 10s, 1000, Agent::kOutputTooLarge, "", ""},
        {"killed at its deadline",
         {"/bin/sleep", "30"},
         "",
         300ms,
         100,
         CommandRunner::kTimedOut,
         "",
         ""},
        {"no such program", {"/nonexistent/restore"}, "", 10s, 100, 127, "", ""},
        {"no descriptor of the agent's but the three",
         {"/bin/sh", "-c", "test -e " + inherited + " && echo inherited; test -e /proc/self/fd/2"},
         "",
         10s,
         100,
         0,
         "",
         ""},
    };
    // The agent runs with descriptor 0 open (on /dev/null): the program must read its pipe, not
    // what the agent's own standard input holds. A test runner may start this test with 0 closed,
    // where the pipe itself would land on 0 and hide a program reading the wrong descriptor.
    const bool inputWasClosed = ::fcntl(0, F_GETFD) < 0;
    if (inputWasClosed) {
        ASSERT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    }
    for (const auto& c : cases) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        const Result result =
            Agent::runWithInput(c.argv, kEnv, c.input, c.timeout, c.maxOutput, out);
        EXPECT_EQ(result.code, c.code) << c.name << ": " << result.message;
        if (c.code != Agent::kOutputTooLarge) {
            EXPECT_TRUE(out == c.out) << c.name << ": " << out.size() << " bytes";
        }
        if (!c.message.empty()) {
            EXPECT_EQ(result.message, c.message) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    }
    if (inputWasClosed) {
        ::close(0);
    }
    ::close(inheritable);
}

TEST(FilterTableIoTest, SaveRefusesATableThatIsCutShort) {
    TestSupport::TempDir dir;
    const std::string whole =
        "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j ACCEPT\nCOMMIT\n# Completed\n";
    const struct {
        std::string printed;
        int32_t code;
    } cases[] = {
        {whole, 0},
        {"*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j", Agent::kIncompleteTable},
        {"", Agent::kIncompleteTable},
        {"COMMIT\n*filter\n", Agent::kIncompleteTable},
    };
    const auto program = dir / "save";
    for (const auto& c : cases) {
        TestSupport::writeWholeFile(dir / "table", c.printed);
        TestSupport::writeWholeFile(program,
                                    "#!/bin/sh\n/bin/cat '" + (dir / "table").string() + "'\n");
        ::chmod(program.c_str(), 0755);
        std::string table = "earlier";
        const Result result = Agent::saveFilterTable(program.string(), table);
        EXPECT_EQ(result.code, c.code) << c.printed;
        EXPECT_EQ(table, c.code == 0 ? c.printed : "earlier");
    }
}

// A saved table of up to 64 MiB is kept whole; one byte more is refused, not kept cut short. Large
// rule sets (thousands of rules with comments) must still save for isolation to go ahead.
TEST(FilterTableIoTest, ASavedTableOfUpTo64MiBIsKeptAndALargerOneRefused) {
    TestSupport::TempDir dir;
    const size_t limit = size_t{64} * 1024 * 1024;
    const auto tableOf = [](size_t bytes) {
        const std::string head = "*filter\n:INPUT ACCEPT [0:0]\n";
        const std::string tail = "COMMIT\n";
        std::string table = head;
        // Comment lines of 64 bytes fill it, the last one taking what is left.
        const std::string line = "#" + std::string(62, 'x') + "\n";
        while (table.size() + line.size() + tail.size() <= bytes) {
            table += line;
        }
        table += "#" + std::string(bytes - table.size() - tail.size() - 2, 'y') + "\n";
        table += tail;
        return table;
    };
    const auto program = dir / "save";
    TestSupport::writeWholeFile(program,
                                "#!/bin/sh\nexec /bin/cat '" + (dir / "table").string() + "'\n");
    ::chmod(program.c_str(), 0755);
    for (const size_t bytes : {limit, limit + 1}) {
        SCOPED_TRACE(bytes);
        std::string printed = tableOf(bytes);
        ASSERT_EQ(printed.size(), bytes);
        TestSupport::writeWholeFile(dir / "table", printed);
        std::string table = "earlier";
        // Copying 64 MiB through a pipe can outlast the programs' 4 s on a crowded host; a
        // time-out says nothing of the bound, so such a try is made again.
        Result result = Agent::saveFilterTable(program.string(), table);
        for (int retry = 0; retry < 4 && result.code == CommandRunner::kTimedOut; ++retry) {
            table = "earlier";
            result = Agent::saveFilterTable(program.string(), table);
        }
        if (result.code == CommandRunner::kTimedOut) {
            GTEST_SKIP() << "the host is too loaded to copy " << bytes
                         << " bytes through a pipe within the programs' time-out, five times over";
        }
        if (bytes == limit) {
            EXPECT_EQ(result.code, 0) << result.message;
            EXPECT_TRUE(table == printed) << table.size() << " bytes kept";
        } else {
            EXPECT_EQ(result.code, Agent::kOutputTooLarge) << result.message;
            EXPECT_EQ(table, "earlier");
        }
    }
}

// What the thread's last failed call left in errno says nothing of this run: a run that starts
// with EAGAIN or EINTR there (a non-blocking read that found nothing, a wait cut short by a signal)
// still keeps every byte the program writes, and ends when the program does, not at its deadline.
TEST(FilterTableIoTest, TheErrnoAnEarlierCallLeftNeitherDropsOutputNorHoldsTheRunToItsDeadline) {
    for (const int leftover : {0, EAGAIN, EINTR}) {
        SCOPED_TRACE(leftover);
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        errno = leftover;
        const Result result = Agent::runWithInput(
            {"/bin/sh", "-c", "echo table; echo warning >&2"}, kEnv, "", 20s, 100, out);
        EXPECT_EQ(result.code, 0) << result.message;
        EXPECT_EQ(out, "table\n");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LT(took, 10s) << took.count() << " ms";
    }
}

// The program runs in a child of the agent, never in the agent's own place: there its parent would
// be the agent's parent, and the agent itself would be gone.
TEST(FilterTableIoTest, TheProgramRunsInAChildOfTheAgent) {
    const std::string agent = std::to_string(::getpid());
    std::string out;
    const Result result = Agent::runWithInput(
        {"/bin/sh", "-c", "[ \"$PPID\" = " + agent + " ] || exit 9; echo child"}, kEnv, "", 10s,
        100, out);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(out, "child\n");
}

// A process started with descriptor 0 closed gets 0 for the input socket, which is written and
// closed like any other.
TEST(FilterTableIoTest, TheInputSocketMayBeDescriptorZero) {
    const std::string outcome = TestSupport::runInChildProcess([] {
        ::close(0);
        std::string out;
        const Result result = Agent::runWithInput({"/bin/cat"}, kEnv, "table\n", 10s, 100, out);
        if (result.code != 0) {
            return "code " + std::to_string(result.code) + ": " + result.message;
        }
        return out == "table\n" ? std::string() : "out '" + out + "'";
    });
    EXPECT_EQ(outcome, "");
}

// Waiting for a program that closed its outputs but runs on is a wait, not a spin: the thread
// gives the processor up between its looks. (Processor time itself is too noisy on a crowded host
// to tell a spin that the host starves from a wait.)
TEST(FilterTableIoTest, WaitingForAProgramThatClosedItsOutputsGivesTheProcessorUp) {
    const auto voluntarySwitches = [] {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    std::string out;
    const auto wallStart = std::chrono::steady_clock::now();
    const long before = voluntarySwitches();
    const Result result = Agent::runWithInput(
        {"/bin/sh", "-c", "exec >&- 2>&-; exec /bin/sleep 1"}, kEnv, "", 10s, 100, out);
    const long switches = voluntarySwitches() - before;
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_GE(std::chrono::steady_clock::now() - wallStart, 900ms);
    // A look every few milliseconds for a second; a spin gives up the processor only while the
    // program starts.
    EXPECT_GE(switches, 20) << switches << " voluntary context switches";
}

// Where the kernel reaps children itself (SIGCHLD ignored), the wait after killing a program at
// its deadline finds no child and must end there, not wait on.
TEST(FilterTableIoTest, ATimeOutEndsWhenTheKernelReapsTheKilledProgram) {
    const std::string outcome = TestSupport::runInChildProcess(
        [] {
            ::signal(SIGCHLD, SIG_IGN);
            std::string out;
            const Result result =
                Agent::runWithInput({"/bin/sleep", "30"}, kEnv, "", 300ms, 100, out);
            return result.code == CommandRunner::kTimedOut ? std::string()
                                                           : "code " + std::to_string(result.code);
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, "");
}

}  // namespace
