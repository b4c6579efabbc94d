// The running daemon turns logins, failed logins and sudo entries into authentication records in
// its bundles: records appended to wtmp and btmp and lines appended to the authentication log of
// a private /var/log, each reported once across a restart of the agent and a rotation of the log.

#include <signal.h>
#include <time.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/file_read_watch.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/private_var_log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A reader reads a file it follows at least once a pass (its last bytes, to see it was not
// rewritten, and what was appended): a pass under way when the files changed counts at most two
// reads, so a third comes from a pass that began after the change and reads all of it. A pass in
// progress ends before the reader stops, and the readers stop before the bundler.
constexpr int kReadsAfterAChange = 3;
// Generous: the readers look every 3 s, later on a loaded machine.
constexpr auto kReadersDeadline = 120s;
// No process has this id, so the records name no program of their own.
constexpr pid_t kUnknownPid = 2'000'000'000;

void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
}

void appendLogin(const fs::path& file, const char* user, const char* line, const char* host,
                 uint32_t address) {
    struct utmp record {};
    record.ut_type = USER_PROCESS;
    record.ut_pid = kUnknownPid;
    std::strncpy(record.ut_line, line, sizeof(record.ut_line));
    std::strncpy(record.ut_user, user, sizeof(record.ut_user));
    std::strncpy(record.ut_host, host, sizeof(record.ut_host));
    record.ut_tv.tv_sec = static_cast<int32_t>(::time(nullptr));
    record.ut_addr_v6[0] = static_cast<int32_t>(address);
    updwtmp(file.c_str(), &record);
}

// The start of a line of sudo's process `pid` stamped `ago` seconds before now, in the local time
// that syslog writes.
std::string sudoLinePrefix(pid_t pid, time_t ago = 0) {
    const time_t when = ::time(nullptr) - ago;
    struct tm local {};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    return std::string(stamp) + " web1 sudo[" + std::to_string(pid) + "]: ";
}

// A sudo entry of process `pid` stamped `ago` seconds before now.
std::string sudoLine(const std::string& user, pid_t pid = kUnknownPid, time_t ago = 0,
                     const std::string& command = "/usr/bin/id") {
    return sudoLinePrefix(pid, ago) + " " + user + " : TTY=pts/0 ; PWD=/home/" + user +
           " ; USER=root ; COMMAND=" + command + "\n";
}

// user|success|program|hostname of one record.
std::string summary(const telem::AuthEvent& event) {
    return event.username() + "|" + (event.success() ? "1" : "0") + "|" + event.program() + "|" +
           event.hostname();
}

class LoginRecordsEndToEnd : public TestSupport::PrivateAgentTest {
protected:
    LoginRecordsEndToEnd() : PrivateAgentTest("{}") {}

    void SetUp() override {
        PrivateAgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!varLog_.ok()) {
            GTEST_SKIP() << "no tmpfs over /var/log in a private mount namespace can be made here";
        }
    }

    TestSupport::AgentOptions agentOptions() const {
        TestSupport::AgentOptions result = options();
        result.varLog = &varLog_;
        return result;
    }

    // Starts the agent, lets `act` change the logs once every module has started, waits until
    // the readers have read all of the `changed` files (named after the act) and stops the agent.
    template <typename Act>
    void runAgent(Act act, const std::vector<std::string>& changed) {
        TestSupport::AgentProcess agent(root_, agentOptions());
        ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err() << root_.logText();
        act();
        stopOnceRead(agent, changed);
    }

    void stopOnceRead(TestSupport::AgentProcess& agent, const std::vector<std::string>& changed) {
        std::vector<fs::path> files;
        for (const std::string& name : changed) {
            files.push_back(log(name));
        }
        TestSupport::FileReadWatch reads(files);
        EXPECT_TRUE(reads.ok());
        EXPECT_TRUE(reads.waitForReads(kReadsAfterAChange, kReadersDeadline)) << root_.logText();
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.waitExit(30s), 0) << agent.err();
    }

    fs::path log(const std::string& name) const { return varLog_.dir() / name; }

    TestSupport::PrivateVarLog varLog_;
};

TEST_F(LoginRecordsEndToEnd, LoginsFailedLoginsAndSudoEntriesReachBundlesOnceAcrossARestart) {
    const fs::path wtmp = log("wtmp");
    const fs::path btmp = log("btmp");
    const fs::path authLog = log("auth.log");
    append(wtmp, "");  // login programs append only to files that exist
    append(btmp, "");
    appendLogin(wtmp, "before-start", "pts/9", "192.0.2.1", 0x010200c0);
    append(authLog, sudoLine("before-start"));
    const int64_t begin = ::time(nullptr);

    runAgent([&] {
        appendLogin(wtmp, "alice", "pts/1", "198.51.100.4", 0x046433c6);
        appendLogin(btmp, "mallory", "ssh:notty", "203.0.113.9", 0x097100cb);
        append(authLog, sudoLine("alice"));
        append(authLog, "Jan  5 10:00:00 web1 sshd[7]: Invalid user sudo: x : COMMAND=/bin/ls\n");
        append(authLog, "Jan  5 10:00:00 web1 sudo[8]: pam_unix(sudo:session): session opened\n");
    }, {"wtmp", "btmp", "auth.log"});
    // Restarted, the agent reports none of that again; rotation loses no entry.
    runAgent([&] {
        appendLogin(wtmp, "bob", "pts/2", "198.51.100.5", 0x056433c6);
        append(authLog, sudoLine("carol"));
        fs::rename(authLog, log("auth.log.1"));
        append(authLog, sudoLine("bob"));
    }, {"wtmp", "auth.log"});

    const std::vector<telem::AuthEvent> events = TestSupport::messagesOfKind<telem::AuthEvent>(
        TestSupport::decodeBundleDirectory(root_.path("var/telemcache")), Wire::RecordKind::kAuth);
    std::vector<std::string> seen;
    for (const telem::AuthEvent& event : events) {
        seen.push_back(summary(event));
        const auto seconds =
            static_cast<int64_t>(event.meta().unix_timestamp_nsec() / 1'000'000'000);
        EXPECT_LE(std::abs(seconds - begin), 300) << summary(event);
        if (event.username() == "alice" && event.hostname() != "web1") {
            EXPECT_EQ(event.address(), std::string("\xc6\x33\x64\x04", 4));
            EXPECT_EQ(event.terminal(), "pts/1");
        }
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected{
        "alice|1||198.51.100.4", "mallory|0|ssh|203.0.113.9",     "alice|1|sudo /usr/bin/id|web1",
        "bob|1||198.51.100.5",   "carol|1|sudo /usr/bin/id|web1", "bob|1|sudo /usr/bin/id|web1",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << root_.logText();
}

// Anyone who can write to the log can name any pid. A line names the process of its pid only when
// that process is sudo (here a copy of sleep of that name, running before the agent starts) and
// already ran at the line's time; a line naming a process of root's that runs another program
// (the agent itself) names no process, a forged authentication failure included.
TEST_F(LoginRecordsEndToEnd, ForgedSudoLineNamesOnlyASudoProcessOfItsTime) {
    const fs::path authLog = log("auth.log");
    append(authLog, "");
    const fs::path sudoCopy = root_.base() / "sudo";
    fs::copy_file("/bin/sleep", sudoCopy);
    const TestSupport::Sleeper sudo(sudoCopy);
    ASSERT_GT(sudo.pid(), 0);
    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_TRUE(TestSupport::waitForMainLoopPass(root_)) << agent.err() << root_.logText();
    // The processes that ran before the agent are in its cache once the capture has scanned them,
    // before its first attempt to open the capture: a slow start can finish that after the main
    // loop's first passes.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            (void)TestSupport::waitForMainLoopPass(root_);  // flushes the info lines
            const std::string text = root_.logText();
            return text.find("32fa8:430 ") != std::string::npos ||
                   text.find(TestSupport::kCaptureOpenLine) != std::string::npos;
        },
        120s))
        << root_.logText();
    append(authLog, sudoLine("nobody", sudo.pid(), 3600, "/bin/FORGED"));
    append(authLog, sudoLine("ops", sudo.pid(), 0, "/bin/GENUINE"));
    append(authLog, sudoLine("alice", agent.pid(), 0, "/bin/PINNED"));
    append(authLog, sudoLinePrefix(agent.pid()) +
                        "pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 "
                        "euid=0 tty=/dev/pts/9 ruser=alice rhost=  user=alice\n");
    stopOnceRead(agent, {"auth.log"});

    const std::vector<telem::AuthEvent> events = TestSupport::messagesOfKind<telem::AuthEvent>(
        TestSupport::decodeBundleDirectory(root_.path("var/telemcache")), Wire::RecordKind::kAuth);
    ASSERT_EQ(events.size(), 4u) << root_.logText();
    for (const telem::AuthEvent& event : events) {
        SCOPED_TRACE(summary(event));
        if (event.username() == "alice") {
            EXPECT_EQ(event.process().pid(), 0u);
            EXPECT_EQ(event.process().uniquepid(), 0u);
            EXPECT_EQ(event.process().create_time(), 0u);
            continue;
        }
        EXPECT_EQ(event.process().pid(), static_cast<uint32_t>(sudo.pid()));
        if (event.program() == "sudo /bin/FORGED") {
            EXPECT_EQ(event.process().uniquepid(), 0u);
            EXPECT_EQ(event.process().create_time(), 0u);
        } else {
            EXPECT_NE(event.process().uniquepid(), 0u) << "sudo is in the process cache";
        }
    }
}

// rsyslog's high-precision format: a sudo entry stamped to the nanosecond with an offset is
// reported with that time, beside an entry in the traditional format; the key of an enrolment run
// through a shell stays hidden in its command.
TEST_F(LoginRecordsEndToEnd, SudoEntriesWithRfc3339TimeStampsAreReportedToTheNanosecond) {
    const fs::path authLog = log("auth.log");
    append(authLog, "");
    const time_t when = ::time(nullptr) - 5;
    const time_t behind = when - (5 * 3600 + 30 * 60);  // written in a zone 5 h 30 min behind UTC
    struct tm broken {};
    ::gmtime_r(&behind, &broken);
    char stamp[64];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S.123456789-05:30", &broken);

    runAgent([&] {
        append(authLog, std::string(stamp) + " web1 sudo[" + std::to_string(kUnknownPid) +
                            "]:  dave : TTY=pts/3 ; PWD=/ ; USER=root ; "
                            "COMMAND=/bin/sh -c ombrel -K 'K3y' -H reg\n");
        append(authLog, sudoLine("erin"));
    }, {"auth.log"});

    const std::vector<telem::AuthEvent> events = TestSupport::messagesOfKind<telem::AuthEvent>(
        TestSupport::decodeBundleDirectory(root_.path("var/telemcache")), Wire::RecordKind::kAuth);
    std::vector<std::string> seen;
    for (const telem::AuthEvent& event : events) {
        seen.push_back(summary(event));
        if (event.username() == "dave") {
            EXPECT_EQ(event.meta().unix_timestamp_nsec(),
                      static_cast<uint64_t>(when) * 1'000'000'000 + 123'456'789);
            EXPECT_EQ(event.terminal(), "pts/3");
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"dave|1|sudo /bin/sh -c ombrel -K **** -H reg|web1",
                                              "erin|1|sudo /usr/bin/id|web1"}))
        << root_.logText();
}

}  // namespace
