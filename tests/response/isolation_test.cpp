/*
 * Drives _IsolationImpl against /sbin/iptables and /sbin/ip6tables, and skips when SetUp cannot
 * enter a private network. SetUp adds rules of the host's own to both families and snapshots the
 * filter tables in before_, which every release must give back exactly. Each test builds an
 * isolation through make(), which shares one status-file writer and one observer registry. It then
 * calls setExclusionRules and requestState, and checks the rules with `-C` and `-S`, the status
 * file, the saved-tables file and the recorded notices. Failure paths swap single programs in
 * FirewallPrograms for shell wrappers that refuse on a trigger or hang. Child-process tests cover
 * a crash and an exit while isolated.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "response/isolation/isolation_impl.h"
#include "response/notify/isolation_observer_manager_impl.h"
#include "tests/response/private_network.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using Agent::IsolationState;
using TestSupport::filterTables;
using TestSupport::programOutput;

// Keeps every notice as "<state>:<reason>".
class RecordingObserver final : public Agent::IsolationStateObserver {
public:
    // Notices are kept in call order, so tests compare whole sequences, such as "1:incident 7" for
    // state 1 with its reason.
    void notify(int32_t state, std::string_view reason) override {
        notices.push_back(std::to_string(state) + ":" + std::string(reason));
    }
    std::vector<std::string> notices;
};

// Whether the rule is in its chain, as `iptables -C` finds it.
bool hasRule(const std::string& program, std::vector<std::string> rule) {
    // Puts the program and the check flags in front of the rule: {"OUTPUT","-p","tcp"} becomes
    // {"/sbin/iptables","-w","-C","OUTPUT","-p","tcp"}, and `-w` waits for the table lock instead
    // of failing.
    rule.insert(rule.begin(), {program, "-w", "-C"});
    // Starts at -1 so the rule counts as absent unless the run reports exit 0.
    int code = -1;
    programOutput(rule, &code);
    return code == 0;
}

std::vector<std::string> marked(std::vector<std::string> rule) {
    // Adds the jump and the marking comment that the isolation puts on every rule it adds, so
    // hasRule looks for the isolation's own rule, not a host rule with the same match.
    rule.insert(rule.end(), {"-j", "ACCEPT", "-m", "comment", "--comment", "ombrel-isolate"});
    return rule;
}

// How many lines of `iptables -S` mention the text.
int countRules(const std::string& program, const std::string& text) {
    const std::string rules = programOutput({program, "-w", "-S"});
    int count = 0;
    // Searching again from at + 1 counts every occurrence, not lines: a line that holds the text
    // twice counts twice.
    for (size_t at = rules.find(text); at != std::string::npos; at = rules.find(text, at + 1)) {
        ++count;
    }
    return count;
}

class IsolationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The rules below change the host's firewall, so the test runs only inside the private
        // network; otherwise it is skipped with the reason given.
        if (!TestSupport::enterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        TestSupport::prepareIsolationRoot(dir_.path(), "reg.example/secret");
        // Every isolation from make() shares registry_, so observer_ collects the notices of all
        // isolations made in one test.
        registry_.add(observer_);

        // Rules of the host's own, which a release must give back exactly: one with a comment
        // that neither a shell nor echo would pass on unchanged, and a stateful one as most hosts
        // have, so that connections are tracked from their start (a connection that the kernel
        // picks up only after isolation would count as new on loopback, where both of its ends
        // pass INPUT).
        int code = 0;
        // A stateful host rule, so conntrack tracks connections from their start, as the comment
        // above explains.
        programOutput({"/sbin/iptables", "-w", "-A", "INPUT", "-m", "conntrack", "--ctstate",
                       "INVALID", "-j", "DROP"},
                      &code);
        ASSERT_EQ(code, 0);
        // The comment text must come back from a release byte for byte, and before_ compares it
        // whole.
        programOutput({"/sbin/iptables", "-w", "-A", "INPUT", "-s", "192.0.2.0/24", "-m", "comment",
                       "--comment", "a \"q\" $HOME `id` \\x41", "-j", "ACCEPT"},
                      &code);
        programOutput(
            {"/sbin/ip6tables", "-w", "-A", "OUTPUT", "-d", "2001:db8::/32", "-j", "REJECT"},
            &code);
        ASSERT_EQ(code, 0);
        // Taken after the host rules exist, so an exact restore must include them both.
        before_ = filterTables();
    }

    // Fields left unset in programs keep their defaults: tests that replace one program still run
    // the real others.
    std::unique_ptr<Agent::_IsolationImpl> make(Agent::FirewallPrograms programs = {}) {
        auto isolation = std::make_unique<Agent::_IsolationImpl>(AgentPaths::instance(), files_,
                                                                 registry_, std::move(programs));
        // These hosts become the two TCP allow rules in IPv4 OUTPUT that the first test checks.
        isolation->setRegistrationHost("127.0.0.1");
        isolation->setSinkHost("127.0.0.2");
        return isolation;
    }

    // The isolation status file after its header line.
    std::string statusContent() const {
        const std::string text = TestSupport::readWholeFile(dir_ / "var/status/isolationstatus");
        // Drops everything up to and including the first newline. With no newline, the whole text
        // comes back.
        const size_t newline = text.find('\n');
        return newline == std::string::npos ? text : text.substr(newline + 1);
    }

    // This file exists only between isolating and a successful release, and tests check both that
    // it exists and that it is gone.
    fs::path savedTables() const { return dir_ / "var/isolation/saved_filter_tables"; }

    // A program that fails when its arguments hold `trigger`, else runs the real one.
    std::string failingWrapper(const std::string& name, const std::string& real,
                               const std::string& trigger, int code = 4,
                               const std::string& message = "refused") const {
        const fs::path path = dir_ / name;
        // The arguments are wrapped in spaces, " $* ", so a trigger at the first or last argument
        // still matches. The trigger " " matches every call, which is how the restore wrappers
        // below fail always. `exec` with "$@" hands the real program the arguments unchanged.
        TestSupport::writeWholeFile(path, "#!/bin/sh\ncase \" $* \" in *'" + trigger +
                                              "'*) echo " + message + " >&2; exit " +
                                              std::to_string(code) + ";; esac\nexec " + real +
                                              " \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        // The default code 4 and message "refused" reappear in the expected results as "[4]
        // refused".
        return path.string();
    }

    TestSupport::TempDir dir_;
    TestSupport::ManualClock clock_;
    Agent::StatusFiles files_{AgentPaths::instance(), clock_};
    Agent::_IsolationObserverManagerImpl registry_;
    // Held in a shared_ptr because the registry takes shared pointers, and the test keeps its own
    // handle to read notices.
    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
    std::string before_;

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(IsolationTest, IsolatingLocksBothFamiliesAndReleaseRestoresTheTablesExactly) {
    auto isolation = make();
    // Released before anything was applied: nothing saved, nothing to change, but recorded.
    ASSERT_EQ(isolation->requestState(IsolationState::Unisolated, "registration:de-isolate").code,
              0);
    EXPECT_EQ(filterTables(), before_);
    EXPECT_EQ(statusContent(), "state=unisolated\nreason=registration:de-isolate\n");

    // The valid values are kept, as the rules checked below show. The invalid value comes back in
    // the message followed by a comma, and the result carries -19.
    const Result excluded = isolation->setExclusionRules({"10.0.0.0/8", "bogus", "fd00::/8"});
    EXPECT_EQ(excluded.code, -19);
    EXPECT_EQ(excluded.message, "bogus,");
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "incident 7").code, 0);
    EXPECT_EQ(isolation->state(), IsolationState::Isolated);

    const std::string v4 = "/sbin/iptables";
    const std::string v6 = "/sbin/ip6tables";
    // Both families get DROP policies on INPUT and OUTPUT.
    for (const std::string& program : {v4, v6}) {
        const std::string rules = programOutput({program, "-w", "-S"});
        EXPECT_NE(rules.find("-P INPUT DROP"), std::string::npos) << program;
        EXPECT_NE(rules.find("-P OUTPUT DROP"), std::string::npos) << program;
    }
    // Allowed out: TCP to the registration and sink hosts and UDP to port 53. Allowed in:
    // established or related traffic.
    EXPECT_TRUE(hasRule(v4, marked({"OUTPUT", "-p", "tcp", "-d", "127.0.0.1"})));
    EXPECT_TRUE(hasRule(v4, marked({"OUTPUT", "-p", "tcp", "-d", "127.0.0.2"})));
    EXPECT_TRUE(hasRule(v4, marked({"OUTPUT", "-p", "udp", "--dport", "53"})));
    EXPECT_TRUE(
        hasRule(v4, marked({"INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED"})));
    // Each exclusion range opens both ways in its own family: INPUT from the range and OUTPUT to
    // it.
    EXPECT_TRUE(hasRule(v4, marked({"INPUT", "-s", "10.0.0.0/8"})));
    EXPECT_TRUE(hasRule(v4, marked({"OUTPUT", "-d", "10.0.0.0/8"})));
    EXPECT_TRUE(hasRule(v6, marked({"INPUT", "-s", "fd00::/8"})));
    EXPECT_TRUE(hasRule(v6, marked({"OUTPUT", "-d", "fd00::/8"})));
    // IPv6 holds only the two rules for fd00::/8. The host and DNS allow rules went to IPv4 alone.
    EXPECT_EQ(countRules(v6, "ombrel-isolate"), 2);
    // Each allow rule went to the head of its chain in turn: the last one inserted leads.
    std::string allowOrder;
    std::istringstream output(programOutput({v4, "-w", "-S", "OUTPUT"}));
    for (std::string line; std::getline(output, line);) {
        if (line.find(" -p ") != std::string::npos) {
            allowOrder += line.substr(0, line.find(" -m ")) + "\n";
        }
    }
    // Inserted as registration, sink, UDP, and each went to the head of the chain, so they read
    // back in reverse.
    EXPECT_EQ(allowOrder,
              "-A OUTPUT -p udp\n-A OUTPUT -d 127.0.0.2/32 -p tcp\n-A OUTPUT -d 127.0.0.1/32 -p tcp\n");
    EXPECT_EQ(statusContent(), "state=isolated\nreason=incident 7\n");

    // The saved tables wait on disk, readable by root alone, until the release.
    struct stat info {};
    ASSERT_EQ(::stat(savedTables().c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for anyone
    // else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Isolating while already isolated succeeds and sends no notice; the list below has three
    // entries, not four.
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "again").code, 0);
    ASSERT_EQ(isolation->requestState(IsolationState::Unisolated, "").code, 0);
    EXPECT_EQ(filterTables(), before_);
    // An empty reason writes no reason line, and the observer gets "2:".
    EXPECT_EQ(statusContent(), "state=unisolated\n");
    EXPECT_FALSE(fs::exists(savedTables()));
    EXPECT_EQ(observer_->notices,
              (std::vector<std::string>{"2:registration:de-isolate", "1:incident 7", "2:"}));
}

TEST_F(IsolationTest, AReasonFromTheServiceCannotAddAKeyToTheStatusFile) {
    using namespace std::string_literals;
    auto isolation = make();
    // The s suffix keeps the embedded NUL inside the std::string; a plain literal would end the
    // reason at it.
    ASSERT_TRUE(
        isolation->requestState(IsolationState::Unisolated, "done\nstate=isolated\r\0x"s).ok());
    // The newline, carriage return and NUL each become a space, so "isolated\r\0x" turns into
    // "isolated  x" with two spaces, and no line can start a new key.
    EXPECT_EQ(statusContent(), "state=unisolated\nreason=done state=isolated  x\n");
}

TEST_F(IsolationTest, ExclusionRulesFollowAChangeWhileIsolated) {
    auto isolation = make();
    ASSERT_EQ(isolation->setExclusionRules({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3"}).code,
              0);
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "").code, 0);
    EXPECT_EQ(countRules("/sbin/iptables", "10.0.0.3/32"), 4);

    ASSERT_EQ(isolation->setExclusionRules({"10.0.0.3", "10.0.0.2", "10.0.0.4", "fd00::1"}).code,
              0);
    const struct {
        std::string program;
        std::string value;
        int rules;
    } expected[] = {
        {"/sbin/iptables", "10.0.0.1/32", 0},  {"/sbin/iptables", "10.0.0.2/32", 2},
        {"/sbin/iptables", "10.0.0.3/32", 2},  {"/sbin/iptables", "10.0.0.4/32", 2},
        {"/sbin/ip6tables", "fd00::1/128", 2},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(countRules(e.program, e.value), e.rules) << e.value;
    }
    // The values come back in the order given, not sorted.
    EXPECT_EQ(isolation->exclusionValues(),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.4", "fd00::1"}));

    // An empty list removes every exclusion rule. IPv4 keeps its allow rules, which is why only
    // "-s 10.0.0." is counted there.
    ASSERT_EQ(isolation->setExclusionRules({}).code, 0);
    EXPECT_EQ(countRules("/sbin/iptables", "-s 10.0.0."), 0);
    EXPECT_EQ(countRules("/sbin/ip6tables", "ombrel-isolate"), 0);
    EXPECT_TRUE(isolation->exclusionValues().empty());
}

TEST_F(IsolationTest, AThousandRangesAreInForceWithinAMinuteAndTheReleaseGivesBothTablesBack) {
    std::vector<std::string> values;
    for (int i = 0; i < 1000; ++i) {
        values.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    }
    for (int i = 0; i < 100; ++i) {
        // fd00:0:: through fd00:99::, the last of which is checked below.
        values.push_back("fd00:" + std::to_string(i) + "::/64");
    }
    auto isolation = make();
    ASSERT_TRUE(isolation->setExclusionRules(values).ok());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(isolation->requestState(IsolationState::Isolated, "incident").ok());
    // One firewall program run per rule took minutes for this many.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // Four allow rules plus two rules for each of the 1000 IPv4 ranges; IPv6 gets two for each of
    // its 100.
    EXPECT_EQ(countRules("/sbin/iptables", "ombrel-isolate"), 4 + 2000);
    EXPECT_EQ(countRules("/sbin/ip6tables", "ombrel-isolate"), 200);
    EXPECT_TRUE(hasRule("/sbin/iptables", marked({"INPUT", "-s", "10.3.231.0/24"})));
    EXPECT_TRUE(hasRule("/sbin/ip6tables", marked({"OUTPUT", "-d", "fd00:99::/64"})));

    // Half of them go while isolated, in one batch per family as well.
    ASSERT_TRUE(
        isolation->setExclusionRules(std::vector<std::string>(values.begin() + 500, values.end()))
            .ok());
    EXPECT_EQ(countRules("/sbin/iptables", "ombrel-isolate"), 4 + 1000);
    EXPECT_FALSE(hasRule("/sbin/iptables", marked({"INPUT", "-s", "10.0.0.0/24"})));

    ASSERT_TRUE(isolation->requestState(IsolationState::Unisolated, "").ok());
    // Even after a thousand-rule change while isolated, the release gives back the snapshot
    // exactly.
    EXPECT_EQ(filterTables(), before_);
}

TEST_F(IsolationTest, OnlyWholeRangesReachTheFirewallAndEachRefusalNamesItsIndex) {
    // Runs the body while capturing its log lines, so the test can check what was logged for each
    // refused value.
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        auto isolation = make();
        if (!isolation->requestState(IsolationState::Isolated, "").ok()) {
            return "isolating failed";
        }
        const Result result = isolation->setExclusionRules(
            {"10.0.0.0/8", "10.1.1.1/8,10.2.2.2", "10.0.0.0/8x", "1.2.3.4/32\n", "fd00::/8"});
        const std::string tables = filterTables();
        if (!isolation->requestState(IsolationState::Unisolated, "").ok()) {
            return "release failed";
        }
        // The code and the tables travel in one string, split at the first '|'.
        return std::to_string(result.code) + "|" + tables;
    });
    ASSERT_TRUE(run.has_value());
    const size_t bar = run->result.find('|');
    ASSERT_NE(bar, std::string::npos) << run->result;
    EXPECT_EQ(run->result.substr(0, bar), "-19");
    const std::string tables = run->result.substr(bar + 1);
    EXPECT_NE(tables.find("-s 10.0.0.0/8"), std::string::npos) << tables;
    EXPECT_NE(tables.find("-s fd00::/8"), std::string::npos) << tables;
    for (const char* absent : {"10.1.1.1", "10.2.2.2", "1.2.3.4", "10.0.0.0/8x"}) {
        EXPECT_EQ(tables.find(absent), std::string::npos) << absent;
    }
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E',
                                        ":551 invalid address: '10.1.1.1/8,10.2.2.2' at index 1"))
        << run->log;
    EXPECT_TRUE(
        TestSupport::hasLogLine(run->log, 'E', ":551 invalid address: '10.0.0.0/8x' at index 2"));
    // In the log the newline appears escaped as the two characters backslash and n.
    EXPECT_TRUE(
        TestSupport::hasLogLine(run->log, 'E', ":551 invalid address: '1.2.3.4/32\\n' at index 3"))
        << run->log;
    // No firewall program was asked to read any of them, and each family's ranges went to its
    // own program at the first try.
    EXPECT_EQ(run->log.find(":222 "), std::string::npos) << run->log;
}

TEST_F(IsolationTest, ARangeRemovedByHandDoesNotKeepTheOthersOpen) {
    auto isolation = make();
    ASSERT_TRUE(
        isolation->setExclusionRules({"10.0.0.1", "10.0.0.2", "10.0.0.3", "fd00::1", "fd00::2"})
            .ok());
    ASSERT_TRUE(isolation->requestState(IsolationState::Isolated, "").ok());
    // Deletes only the INPUT rule of one IPv4 and one IPv6 range by hand. Their OUTPUT rules stay,
    // so the next change meets a half-missing pair.
    for (const auto& [program, value] :
         {std::pair<std::string, std::string>{"/sbin/iptables", "10.0.0.2"},
          {"/sbin/ip6tables", "fd00::1"}}) {
        int code = -1;
        programOutput({program, "-w", "-D", "INPUT", "-s", value, "-j", "ACCEPT", "-m", "comment",
                       "--comment", "ombrel-isolate"},
                      &code);
        ASSERT_EQ(code, 0) << value;
    }
    // The delete batch fails on the missing rule; the rules are then deleted one by one, each
    // family by its own program.
    ASSERT_TRUE(isolation->setExclusionRules({}).ok());
    // Every other rule of the ranges is still removed, in both directions.
    EXPECT_EQ(countRules("/sbin/iptables", "-s 10.0.0."), 0);
    EXPECT_EQ(countRules("/sbin/iptables", "-d 10.0.0."), 0);
    EXPECT_EQ(countRules("/sbin/ip6tables", "ombrel-isolate"), 0);
    ASSERT_TRUE(isolation->requestState(IsolationState::Unisolated, "").ok());
    // The hand deletion does not keep the release from giving back the snapshot.
    EXPECT_EQ(filterTables(), before_);
}

TEST_F(IsolationTest, ARangeTheFirewallRefusesDoesNotCloseTheOthers) {
    // The firewall refuses every rule of 10.0.0.2, alone or in a batch.
    const fs::path restore = dir_ / "iptables-restore";
    TestSupport::writeWholeFile(restore,
                                "#!/bin/sh\ninput=$(cat)\ncase \"$input\" in *10.0.0.2*) echo "
                                "refused >&2; exit 4;; esac\nprintf '%s\\n' \"$input\" | exec "
                                "/sbin/iptables-restore \"$@\"\n");
    ::chmod(restore.c_str(), 0755);
    Agent::FirewallPrograms programs;
    programs.iptablesRestore = restore.string();
    programs.iptables = failingWrapper("iptables", "/sbin/iptables", "10.0.0.2");

    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        auto isolation = make(programs);
        (void)isolation->setExclusionRules({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
        if (!isolation->requestState(IsolationState::Isolated, "").ok()) {
            return "isolating failed";
        }
        std::string counts;
        for (const char* value : {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"}) {
            // After isolating: 2, 0 and 2 rules for .1, .2 and .3, giving "202".
            counts += std::to_string(countRules("/sbin/iptables", value));
        }
        // The same while isolated: the ranges added beside the refused one are opened.
        (void)isolation->setExclusionRules({"10.0.0.2", "10.0.0.4", "10.0.0.5"});
        for (const char* value : {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.4/32", "10.0.0.5/32"}) {
            // After the change: .1 removed, .2 refused again, .4 and .5 opened, giving "0022".
            counts += std::to_string(countRules("/sbin/iptables", value));
        }
        if (!isolation->requestState(IsolationState::Unisolated, "").ok()) {
            return "release failed";
        }
        return counts;
    });
    ASSERT_TRUE(run.has_value());
    // Rules per range: 10.0.0.1 to 10.0.0.3 after isolating, then 10.0.0.1, .2, .4 and .5.
    EXPECT_EQ(run->result, "202" + std::string("0022"));
    // The batch with 10.0.0.2 once, then each of its two rules alone.
    EXPECT_EQ(TestSupport::countMatches(run->log, ":222 4 "), 3u) << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', ":222 4 refused")) << run->log;
    // The refused range leaves nothing behind after the release.
    EXPECT_EQ(filterTables(), before_);
}

// A non-blocking connect from `source` to `target`; true when it completes within the time.
bool connects(const char* source, const char* target, uint16_t port, int& fd) {
    // fd is set before any step can fail, so the caller closes it in every case.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, target, &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        return false;
    }
    // A non-blocking connect normally returns EINPROGRESS; any other error means no connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
        return false;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    // A dropped SYN leaves the socket unwritable, so poll times out after 700 ms. SO_ERROR of 0
    // means the connection completed.
    return ::poll(&pfd, 1, 700) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Sends a byte on `from` and sees it arrive on `to`.
bool carries(int from, int to) {
    const char byte = 'x';
    // MSG_NOSIGNAL turns a broken connection into a failed send instead of a SIGPIPE.
    if (::send(from, &byte, 1, MSG_NOSIGNAL) != 1) {
        return false;
    }
    pollfd pfd{to, POLLIN, 0};
    char got = 0;
    // The byte must arrive within 2 s and be the one sent.
    return ::poll(&pfd, 1, 2000) == 1 && ::recv(to, &got, 1, 0) == 1 && got == byte;
}

TEST_F(IsolationTest, EstablishedChannelKeepsWorkingWhileNewConnectionsAreCut) {
    // A zeroed address is port 0 on all addresses, so the kernel picks the port and any loopback
    // address reaches the listener.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof(any);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // Reads back the port the kernel picked.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);
    const uint16_t port = ntohs(any.sin_port);

    int channel = -1;
    // Opened before isolation, so conntrack tracks the channel from its first packet and
    // ESTABLISHED covers it.
    ASSERT_TRUE(connects("127.0.0.1", "127.0.0.1", port, channel));
    const int service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(service, 0);

    auto isolation = make();
    // The sink host becomes the channel's address, so IPv4 OUTPUT also allows TCP to 127.0.0.1.
    isolation->setSinkHost("127.0.0.1");
    ASSERT_EQ(isolation->setExclusionRules({"127.0.0.3/32"}).code, 0);
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "").code, 0);

    EXPECT_TRUE(carries(channel, service));
    EXPECT_TRUE(carries(service, channel));
    int cut = -1;
    EXPECT_FALSE(connects("127.0.0.5", "127.0.0.5", port, cut));
    int excluded = -1;
    EXPECT_TRUE(connects("127.0.0.3", "127.0.0.3", port, excluded));

    ASSERT_EQ(isolation->requestState(IsolationState::Unisolated, "").code, 0);
    int again = -1;
    // After the release the same new connection goes through again.
    EXPECT_TRUE(connects("127.0.0.5", "127.0.0.5", port, again));
    for (const int fd : {listener, channel, service, cut, excluded, again}) {
        ::close(fd);
    }
}

TEST_F(IsolationTest, RefusalsLeaveTheHostUntouched) {
    const struct {
        const char* name;
        std::string removeFile;
        Agent::FirewallPrograms programs;
        std::string registrationHost;
        std::string sinkHost;
        int32_t code;
        std::string message;
    } cases[] = {
        {"not registered",
         "etc/.device.tok",
         {},
         "127.0.0.1",
         "127.0.0.2",
         -16,
         "missing " + (dir_ / "etc/.device.tok").string() +
             "; register endpoint before isolating."},
        {"programs tested in order", "",
         [] {
             Agent::FirewallPrograms p;
             p.ip6tablesSave = "/nonexistent/ip6tables-save";
             p.iptablesRestore = "/nonexistent/iptables-restore";
             return p;
         }(),
         "127.0.0.1", "127.0.0.2", -13, "missing /nonexistent/ip6tables-save"},
        {"no hosts", "", {}, "", "", -17, ""},
        {"no registration host", "", {}, "", "127.0.0.2", -18, ""},
        {"a save fails", "",
         [this] {
             Agent::FirewallPrograms p;
             // The wrapper refuses any call whose arguments contain "filter", which the save of
             // that family hits.
             p.ip6tablesSave = failingWrapper("ip6tables-save", "/sbin/ip6tables-save", "filter");
             return p;
         }(),
         "127.0.0.1", "127.0.0.2", -20,
         "Unable to retrieve existing rules from the system: [4] refused"},
    };
    for (const auto& c : cases) {
        // Written again on every pass because the first case removes it.
        TestSupport::writeWholeFile(dir_ / "etc/.device.tok", "reg.example/secret");
        if (!c.removeFile.empty()) {
            fs::remove(dir_ / c.removeFile);
        }
        auto isolation = make(c.programs);
        isolation->setRegistrationHost(c.registrationHost);
        isolation->setSinkHost(c.sinkHost);
        const Result result = isolation->requestState(IsolationState::Isolated, "");
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        // A refused isolation never becomes Isolated, so a fresh object stays Unknown.
        EXPECT_EQ(isolation->state(), IsolationState::Unknown) << c.name;
        EXPECT_EQ(filterTables(), before_) << c.name;
        // No refusal leaves a saved-tables file behind.
        EXPECT_FALSE(fs::exists(savedTables())) << c.name;
    }
    // The programs are looked for in a fixed order, and the first one missing decides: with two
    // neighbours missing, the earlier one's code and path come back.
    using Programs = Agent::FirewallPrograms;
    const std::pair<std::string Programs::*, int32_t> order[] = {
        {&Programs::iptables, -6},         {&Programs::ip6tables, -7},
        {&Programs::iptablesSave, -12},    {&Programs::ip6tablesSave, -13},
        {&Programs::iptablesRestore, -14}, {&Programs::ip6tablesRestore, -15},
    };
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        Programs programs;
        // Example: at i = 2, iptablesSave and ip6tablesSave are missing, and the result is -12
        // with the first path.
        programs.*order[i].first = "/nonexistent/first";
        programs.*order[i + 1].first = "/nonexistent/second";
        const Result result = make(programs)->requestState(IsolationState::Isolated, "");
        EXPECT_EQ(result.code, order[i].second) << i;
        EXPECT_EQ(result.message, "missing /nonexistent/first") << i;
    }
    EXPECT_EQ(filterTables(), before_);

    auto isolation = make();
    // Asking for Unknown succeeds without changing anything.
    EXPECT_EQ(isolation->requestState(IsolationState::Unknown, "").code, 0);
    // A value outside the enum is refused with -5.
    EXPECT_EQ(isolation->requestState(static_cast<IsolationState>(3), "").code, -5);
    // None of the refused requests above, nor the request for Unknown, told an observer or wrote a
    // status file.
    EXPECT_TRUE(observer_->notices.empty());
    EXPECT_FALSE(fs::exists(dir_ / "var/status/isolationstatus"));
}

TEST_F(IsolationTest, AStatusFileThatCannotBeWrittenFailsNoChangeOfState) {
    // A folder in the status file's place: the file cannot be replaced, and isolation and
    // release go through all the same, observers told.
    fs::create_directories(dir_ / "var/status/isolationstatus/held");
    auto isolation = make();
    EXPECT_EQ(isolation->requestState(IsolationState::Isolated, "cut off").code, 0);
    EXPECT_EQ(isolation->state(), IsolationState::Isolated);
    EXPECT_EQ(isolation->requestState(IsolationState::Unisolated, "back").code, 0);
    EXPECT_EQ(isolation->state(), IsolationState::Unisolated);
    EXPECT_EQ(observer_->notices, (std::vector<std::string>{"1:cut off", "2:back"}));
    // The folder is left in place: the isolation does not remove what sits where the status file
    // should be.
    EXPECT_TRUE(fs::is_directory(dir_ / "var/status/isolationstatus"));
    EXPECT_EQ(filterTables(), before_);
}

TEST_F(IsolationTest, ASaveThatNeverEndsIsGivenUpOnAfterFourSeconds) {
    // The save program is killed once it has run its 4 s and the isolation refused: not sooner,
    // and well before the next step of a time-out would end it (the real save of the other
    // family and the kill take milliseconds; 8 s leaves a loaded host seconds of its own).
    const fs::path hanging = dir_ / "ip6tables-save";
    // `exec` makes sleep itself the process that gets killed, so no shell is left waiting on a
    // child.
    TestSupport::writeWholeFile(hanging, "#!/bin/sh\nexec sleep 60\n");
    ::chmod(hanging.c_str(), 0755);
    Agent::FirewallPrograms programs;
    programs.ip6tablesSave = hanging.string();
    auto isolation = make(programs);
    const auto start = std::chrono::steady_clock::now();
    const Result result = isolation->requestState(IsolationState::Isolated, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.code, -20);
    EXPECT_EQ(result.message, "Unable to retrieve existing rules from the system: [1000] timed out");
    // The lower bound sits slightly under 4 s to allow for clock granularity.
    EXPECT_GE(took, std::chrono::milliseconds(3900));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(isolation->state(), IsolationState::Unknown);
    EXPECT_EQ(filterTables(), before_);
}

TEST_F(IsolationTest, AFailedStepUndoesTheWholeIsolation) {
    const struct {
        const char* name;
        bool ipv6;
        std::string trigger;
        std::string message;
    } cases[] = {
        {"third allow rule", false, "udp", ""},
        {"IPv4 OUTPUT policy", false, "-P OUTPUT", ""},
        {"IPv6 OUTPUT policy", true, "-P OUTPUT", "could not insert IPv6 lockdown rules"},
    };
    for (const auto& c : cases) {
        Agent::FirewallPrograms programs;
        if (c.ipv6) {
            programs.ip6tables = failingWrapper("ip6tables", "/sbin/ip6tables", c.trigger);
        } else {
            programs.iptables = failingWrapper("iptables", "/sbin/iptables", c.trigger);
        }
        auto isolation = make(programs);
        ASSERT_EQ(isolation->setExclusionRules({"10.0.0.0/8"}).code, 0);
        const Result result = isolation->requestState(IsolationState::Isolated, "");
        // Every failed step returns -8, with the message shown for each case.
        EXPECT_EQ(result.code, -8) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(isolation->state(), IsolationState::Unknown) << c.name;
        EXPECT_EQ(filterTables(), before_) << c.name;
        EXPECT_FALSE(fs::exists(savedTables())) << c.name;
    }
    // A failed and undone isolation tells no observer.
    EXPECT_TRUE(observer_->notices.empty());
}

TEST_F(IsolationTest, AFailedReleaseKeepsTheIsolationAndStillRestoresTheOtherFamily) {
    Agent::FirewallPrograms programs;
    // The trigger " " matches every call, so each IPv4 restore fails.
    programs.iptablesRestore = failingWrapper("iptables-restore", "/sbin/iptables-restore", " ");
    auto isolation = make(programs);
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "").code, 0);
    const std::string isolated = filterTables();

    const Result result = isolation->requestState(IsolationState::Unisolated, "lift");
    EXPECT_EQ(result.code, -21);
    // The message keeps the wrapper's exit code and text, as in "[4] refused".
    EXPECT_EQ(result.message, "Unable to restore pre-isolation rules: [4] refused");
    EXPECT_EQ(isolation->state(), IsolationState::Isolated);
    // The status file still holds the isolation written with an empty reason; the refused release
    // did not replace it.
    EXPECT_EQ(statusContent(), "state=isolated\n");
    // The saved tables stay on disk so a later release can still restore them.
    EXPECT_TRUE(fs::exists(savedTables()));
    // IPv6 was restored even though IPv4 failed: no DROP policy remains there, while IPv4 keeps
    // its DROP policy.
    EXPECT_EQ(countRules("/sbin/ip6tables", "-P OUTPUT DROP"), 0);
    EXPECT_EQ(countRules("/sbin/iptables", "-P OUTPUT DROP"), 1);
    EXPECT_EQ(observer_->notices, (std::vector<std::string>{"1:"}));
}

TEST_F(IsolationTest, AReleaseWhoseRestoresBothFailAnswersWithTheIpv4Failure) {
    Agent::FirewallPrograms programs;
    programs.iptablesRestore = failingWrapper("iptables-restore", "/sbin/iptables-restore", " ");
    programs.ip6tablesRestore =
        failingWrapper("ip6tables-restore", "/sbin/ip6tables-restore", " ", 5, "refused-v6");
    auto isolation = make(programs);
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "").code, 0);

    const Result result = isolation->requestState(IsolationState::Unisolated, "lift");
    EXPECT_EQ(result.code, -21);
    // Both restores fail, and the answer reports the IPv4 failure.
    EXPECT_EQ(result.message, "Unable to restore pre-isolation rules: [4] refused");
    EXPECT_EQ(isolation->state(), IsolationState::Isolated);
}

// An isolation that fails half-way and whose undoing fails too leaves DROP policies in force while
// the state still reads as the earlier release left it: the next release must restore the tables,
// not answer that the host is already unisolated.
TEST_F(IsolationTest, AReleaseAfterAFailedIsolationAndRollbackRestoresTheTables) {
    // While the file exists, the IPv6 lockdown and every IPv4 restore fail.
    const fs::path failing = dir_ / "fail-now";
    // The wrapper checks for the marker file on every call, so one object can succeed first and
    // fail later without being rebuilt.
    const auto failingWhileMarked = [&](const std::string& real, const std::string& trigger) {
        const fs::path path = dir_ / fs::path(real).filename();
        TestSupport::writeWholeFile(path, "#!/bin/sh\ncase \" $* \" in *'" + trigger +
                                              "'*) [ -e '" + failing.string() +
                                              "' ] && { echo refused >&2; exit 4; };; esac\nexec " +
                                              real + " \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    Agent::FirewallPrograms programs;
    // The trigger " " makes every IPv4 restore fail while the marker exists.
    programs.iptablesRestore = failingWhileMarked("/sbin/iptables-restore", " ");
    programs.ip6tables = failingWhileMarked("/sbin/ip6tables", "-P OUTPUT");
    auto isolation = make(programs);
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "").code, 0);
    // A full cycle succeeds while no marker exists.
    ASSERT_EQ(isolation->requestState(IsolationState::Unisolated, "").code, 0);

    TestSupport::writeWholeFile(failing, "");
    // Isolation fails at the IPv6 OUTPUT policy, and its undo fails at the IPv4 restore.
    EXPECT_EQ(isolation->requestState(IsolationState::Isolated, "again").code, -8);
    // Checks that the undo really failed: the IPv4 DROP policy is still in force.
    ASSERT_EQ(countRules("/sbin/iptables", "-P OUTPUT DROP"), 1) << "the rollback did not fail";
    EXPECT_EQ(isolation->state(), IsolationState::Unisolated);

    fs::remove(failing);
    // The release must restore the tables even though the state still reads Unisolated.
    const Result released = isolation->requestState(IsolationState::Unisolated, "retry");
    EXPECT_EQ(released.code, 0) << released.message;
    EXPECT_EQ(filterTables(), before_);
    EXPECT_FALSE(fs::exists(savedTables()));
}

// Once released, the end of the isolation object (the end of the process) leaves the firewall,
// the status file and the observers alone: restoring the saved tables again would undo every
// change made to the firewall since the release.
TEST_F(IsolationTest, AnEndAfterAReleaseChangesNothing) {
    auto isolation = make();
    ASSERT_EQ(isolation->requestState(IsolationState::Isolated, "incident").code, 0);
    ASSERT_EQ(isolation->requestState(IsolationState::Unisolated, "done").code, 0);
    int code = -1;
    // A change made after the release, which a second restore at destruction would wipe out.
    programOutput({"/sbin/iptables", "-w", "-A", "OUTPUT", "-d", "198.51.100.0/24", "-j", "DROP"},
                  &code);
    ASSERT_EQ(code, 0);
    const std::string changed = filterTables();

    // Destroys the object that had isolated and then released.
    isolation.reset();
    EXPECT_EQ(filterTables(), changed);
    EXPECT_EQ(statusContent(), "state=unisolated\nreason=done\n");
    EXPECT_EQ(observer_->notices, (std::vector<std::string>{"1:incident", "2:done"}));
}

// The save and restore programs get one PATH entry as their whole environment: nothing of the
// agent's own environment reaches a program that runs as root with the firewall in its hands.
TEST_F(IsolationTest, SaveAndRestoreProgramsRunWithThePathAlone) {
    const fs::path log = dir_ / "environments";
    const auto recording = [&](const std::string& real) {
        const fs::path path = dir_ / fs::path(real).filename();
        // /proc/$$/environ is the environment the shell was started with, so variables the shell
        // sets itself do not show up. NUL separators become newlines, and "--" ends each run's
        // entry.
        TestSupport::writeWholeFile(path, "#!/bin/sh\n/usr/bin/tr '\\0' '\\n' </proc/$$/environ >>'" +
                                              log.string() + "'\necho -- >>'" + log.string() +
                                              "'\nexec " + real + " \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    Agent::FirewallPrograms programs;
    programs.iptablesSave = recording("/sbin/iptables-save");
    programs.ip6tablesSave = recording("/sbin/ip6tables-save");
    programs.iptablesRestore = recording("/sbin/iptables-restore");
    programs.ip6tablesRestore = recording("/sbin/ip6tables-restore");
    ::setenv("OMBREL_TEST_OWN_VARIABLE", "agent", 1);
    auto isolation = make(programs);
    ASSERT_TRUE(isolation->setExclusionRules({"10.0.0.0/8", "fd00::/8"}).ok());
    const Result isolated = isolation->requestState(IsolationState::Isolated, "");
    const Result released = isolation->requestState(IsolationState::Unisolated, "");
    ::unsetenv("OMBREL_TEST_OWN_VARIABLE");
    ASSERT_EQ(isolated.code, 0) << isolated.message;
    ASSERT_EQ(released.code, 0) << released.message;
    EXPECT_EQ(filterTables(), before_);

    // Two saves, one batch of exclusion rules per family, two restores.
    const std::string one = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n--\n";
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        expected += one;
    }
    // Every one of the six runs saw PATH alone and not the variable set above.
    EXPECT_EQ(TestSupport::readWholeFile(log), expected);
}

TEST_F(IsolationTest, TablesSavedBeforeACrashAreRestoredByTheNextProcess) {
    // The process ends while isolated, without its destructor.
    const auto crashIsolated = [this]() {
        // Runs the isolation in a child process so that its exit can skip every destructor.
        return TestSupport::runInChildProcess([this]() -> std::string {
            auto isolation = make();
            const Result result = isolation->requestState(IsolationState::Isolated, "");
            if (!result.ok()) {
                return "isolating failed: " + result.message;
            }
            ::_exit(0);
        });
    };

    // An empty string means the child reached _exit after isolating.
    ASSERT_EQ(crashIsolated(), "");
    ASSERT_NE(filterTables(), before_);
    // A new object, as in a new process, restores from the saved file on disk even though it never
    // isolated.
    EXPECT_EQ(make()->requestState(IsolationState::Unisolated, "registration:de-isolate").code, 0);
    EXPECT_EQ(filterTables(), before_);
    EXPECT_FALSE(fs::exists(savedTables()));

    // The next process isolates again before any release: it must not take the leftover
    // isolation for the host's own tables.
    ASSERT_EQ(crashIsolated(), "");
    auto next = make();
    ASSERT_EQ(next->requestState(IsolationState::Isolated, "registration:isolate").code, 0);
    // Four marked rules, the allow rules once, show that the leftover isolation was not saved as
    // the host's own tables.
    EXPECT_EQ(countRules("/sbin/iptables", "ombrel-isolate"), 4);
    ASSERT_EQ(next->requestState(IsolationState::Unisolated, "").code, 0);
    // The release gives back the tables from before the first crash.
    EXPECT_EQ(filterTables(), before_);
}

TEST_F(IsolationTest, ExitLiftsAnIsolationStillInForce) {
    const fs::path noticeFile = dir_ / "notices";
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        // Tells the test through a file: the child's memory is gone when the test looks.
        class FileObserver final : public Agent::IsolationStateObserver {
        public:
            explicit FileObserver(fs::path path) : path_(std::move(path)) {}
            // Reads the file, appends the notice, and writes it all back, so notices from the
            // child build up in the order they came.
            void notify(int32_t state, std::string_view reason) override {
                const std::string text = TestSupport::readWholeFile(path_);
                TestSupport::writeWholeFile(
                    path_, text + std::to_string(state) + ":" + std::string(reason) + "\n");
            }

        private:
            fs::path path_;
        };
        // The process-wide registry and isolation are used here, so only the exit path can end
        // this isolation.
        Agent::IsolationObserverManager::instance().add(std::make_shared<FileObserver>(noticeFile));
        Agent::Isolation& isolation = Agent::Isolation::instance();
        isolation.setRegistrationHost("127.0.0.1");
        isolation.setSinkHost("127.0.0.2");
        const Result result = isolation.requestState(IsolationState::Isolated, "incident");
        if (!result.ok()) {
            return "isolating failed: " + result.message;
        }
        // std::exit runs static destructors, which lift the isolation that is still in force.
        std::exit(0);
    });
    ASSERT_EQ(outcome, "");
    EXPECT_EQ(filterTables(), before_);
    // The lift on exit records "shutdown" as its reason.
    EXPECT_EQ(statusContent(), "state=unisolated\nreason=shutdown\n");
    // Both notices reached the file before the child ended.
    EXPECT_EQ(TestSupport::readWholeFile(noticeFile), "1:incident\n2:shutdown\n");
}

}  // namespace
