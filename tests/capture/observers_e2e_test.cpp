// The running daemon's observers from end to end, with the modern BPF probe: file changes, flows,
// packet sockets, ptrace and mounts made by this test reach the bundle files as their records.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/scoped_socket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::AgentProcess;

// Unique to this test process, so that parallel runs do not see each other's activity.
std::string scratchName() { return "ombrel-obs-e2e-" + std::to_string(getpid()); }

// Fixture for these tests: each test calls startCapture once to start a daemon on its own
// configuration, acts, and then calls stopAndDecode to read what the daemon wrote; agent_ stays
// empty until startCapture, so stopAndDecode must not run before it.
class ObserversEndToEnd : public TestSupport::ModernBpfAgentTest {
protected:
    // The base fixture's configuration uses the same logging levels that every startCapture call
    // in this file passes.
    ObserversEndToEnd() : ModernBpfAgentTest(R"({"logging.levels": "4:I,9:I"})") {}

    // Starts the agent on `config` and waits until its capture is open; `tickMs` 0 keeps the
    // real one-second tick.
    void startCapture(const std::string& config, int tickMs = 20) {
        // The configuration is written before the agent is constructed, so the process reads it
        // when it starts.
        root_.writeConfig(config);
        // Starts from the base fixture's options and overrides only the tick.
        TestSupport::AgentOptions agentOptions = options();
        agentOptions.tickMs = tickMs;
        agent_.emplace(root_, agentOptions);
        // On timeout FAIL() records the failure with the full log and returns from this helper.
        if (!TestSupport::waitForLogLine(root_, TestSupport::kCaptureOpenLine,
                                         TestSupport::kCaptureOpenWait)) {
            FAIL() << "the capture did not open: " << root_.logText();
        }
    }

    // Waits until the capture has read what the test did, stops the agent (the sinks hand over
    // what they hold) and decodes the bundles. Every configuration logs at
    // TestSupport::kLoaderRunsLogged ("9:I") for the wait.
    std::vector<TestSupport::DecodedBundle> stopAndDecode() {
        // EXPECT rather than ASSERT, so the agent is still stopped and the bundles decoded when
        // the wait times out.
        EXPECT_TRUE(TestSupport::waitForCaptureToCatchUp(root_)) << root_.logText();
        agent_->signal(SIGTERM);
        // A nonzero exit code or no exit within 60 s fails the test; decoding still runs
        // afterwards.
        EXPECT_EQ(agent_->waitExit(60s), 0) << agent_->err();
        // Bundles are read from the agent root's var/telemcache directory after the process has
        // exited.
        return TestSupport::decodeBundleDirectory(root_.path("var/telemcache"));
    }

    // Empty until startCapture emplaces the running agent.
    std::optional<AgentProcess> agent_;
};

// Every file record of the bundles, out of their batches.
std::vector<telem::FileModEvent> fileRecords(
    const std::vector<TestSupport::DecodedBundle>& bundles) {
    // Each kFileMod message is a batch whose repeated batch field holds the records; they are
    // appended in the order the decoder returns the messages.
    std::vector<telem::FileModEvent> files;
    for (const auto& batch :
         TestSupport::messagesOfKind<telem::FileModEvent>(bundles, Wire::RecordKind::kFileMod)) {
        files.insert(files.end(), batch.batch().begin(), batch.batch().end());
    }
    return files;
}

// Returns the first record with this event type and path, or nullptr; the pointer points into
// `files`, so it is valid only while that vector lives and is not changed.
const telem::FileModEvent* findFile(const std::vector<telem::FileModEvent>& files, int type,
                                    const std::string& path) {
    for (const auto& file : files) {
        if (file.event_type() == type && file.filepath() == path) {
            return &file;
        }
    }
    return nullptr;
}

// Copies the repeated technique field into a vector so that whole lists can be compared with
// EXPECT_EQ.
std::vector<std::string> techniques(const telem::FileModEvent& file) {
    return {file.meta().mitre_techniques().begin(), file.meta().mitre_techniques().end()};
}

TEST_F(ObserversEndToEnd, FileChangesUnderReportedPathsBecomeFileRecordsAndFailuresDoNot) {
    // Only the /tmp directory matches the configured file_events.ingress pattern; the /root
    // directory is used for activity that is checked without that pattern.
    const fs::path dir = fs::path("/root") / scratchName();
    const fs::path tmpDir = fs::path("/tmp") / scratchName();
    startCapture(R"({"logging.levels": "4:I,9:I", "file_events": {"ingress": ["+^/tmp/)" +
                 scratchName() + R"(/"]}})");
    // Clears leftovers from an earlier run that had the same pid before anything is recorded.
    fs::remove_all(dir);
    fs::remove_all(tmpDir);
    fs::create_directories(dir);
    fs::create_directories(tmpDir);

    const fs::path created = dir / "created";
    const fs::path renamed = dir / "renamed";
    // The create, write, rename, chmod and unlink below each leave one record that the checks
    // further down look up by path: OPEN_FOR_WRITE and RENAME under `created`, CHMOD and UNLINK
    // under `renamed`.
    const int fd = ::open(created.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    ASSERT_EQ(::rename(created.c_str(), renamed.c_str()), 0);
    ASSERT_EQ(::chmod(renamed.c_str(), 0600), 0);
    ASSERT_EQ(::unlink(renamed.c_str()), 0);
    // Calls that fail change nothing and are not reported.
    const fs::path missing = dir / "missing";
    // The ASSERT_NEs make sure these calls really fail, since `missing` was never created; without
    // them, the later check for absent "missing" records would prove nothing.
    ASSERT_NE(::rename(missing.c_str(), (dir / "never").c_str()), 0);
    ASSERT_NE(::chmod(missing.c_str(), 0600), 0);
    ASSERT_NE(::unlink(missing.c_str()), 0);

    // The tagger's rules about the acting program look at its executable, not at argv[0]: rm run
    // by its name deletes under /tmp untagged, another program deleting there is tagged, and a
    // program deleting its own executable is tagged.
    const fs::path byRm = tmpDir / "by-rm";
    const fs::path byUnlink = tmpDir / "by-unlink";
    const fs::path ownCopy = dir / "own-rm";  // outside /tmp: only the own-executable rule tags it
    TestSupport::writeWholeFile(byRm, "x");
    TestSupport::writeWholeFile(byUnlink, "x");
    // The copy is given the owner execute bit explicitly so that it can be run below.
    fs::copy_file("/usr/bin/rm", ownCopy);
    fs::permissions(ownCopy, fs::perms::owner_exec, fs::perm_options::add);
    int status = -1;
    // runProgram returns a positive value when the program was started and puts its status in
    // `status`; the status must be 0 for the deletion to have happened.
    ASSERT_GT(TestSupport::runProgram({"rm", byRm.string()}, &status), 0);
    ASSERT_EQ(status, 0);
    ASSERT_GT(TestSupport::runProgram({"unlink", byUnlink.string()}, &status), 0);
    ASSERT_EQ(status, 0);
    // Called by a bare name, as a shell finds programs in PATH: argv[0] is not the path.
    ASSERT_GT(
        TestSupport::runProgram(
            {"bash", "-c", "exec -a own-rm " + ownCopy.string() + " " + ownCopy.string()}, &status),
        0);
    ASSERT_EQ(status, 0);
    // A file written by a process of another user names that user.
    const fs::path byNobody = tmpDir / "by-nobody";
    // Opens the directory to every user so that the process running as nobody can create a file in
    // it.
    fs::permissions(tmpDir, fs::perms::all);
    ASSERT_GT(
        TestSupport::runProgramAsNobody({"sh", "-c", "echo x > " + byNobody.string()}, &status), 0);
    ASSERT_EQ(status, 0);

    // Clean-up runs only after the agent has stopped, so the removals are not among the decoded
    // records.
    const auto files = fileRecords(stopAndDecode());
    fs::remove_all(dir);
    fs::remove_all(tmpDir);

    const telem::FileModEvent* open =
        findFile(files, telem::FileModEvent::OPEN_FOR_WRITE, created.string());
    ASSERT_NE(open, nullptr) << files.size() << " file records, none for the creating open";
    EXPECT_NE(open->create_mode_flags() & 0x4, 0) << "a creating open";
    // The open ran in this test process itself, so the record must carry this pid and root's uid.
    EXPECT_EQ(open->process().pid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(open->process().user().userid(), 0u) << "root's own file";
    EXPECT_NE(open->fileuid().inode(), 0u);
    const telem::FileModEvent* nobodyOpen =
        findFile(files, telem::FileModEvent::OPEN_FOR_WRITE, byNobody.string());
    ASSERT_NE(nobodyOpen, nullptr);
    // The writer ran through runProgramAsNobody, so uid, euid and gid must all be 65534.
    EXPECT_EQ(nobodyOpen->process().user().userid(), 65534u);
    EXPECT_EQ(nobodyOpen->process().user().euid(), 65534u);
    EXPECT_EQ(nobodyOpen->process().user().groupid(), 65534u);
    // A rename record is found by its source path; the destination is carried in rename_dest_path.
    const telem::FileModEvent* rename =
        findFile(files, telem::FileModEvent::RENAME, created.string());
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->rename_dest_path(), renamed.string());
    const telem::FileModEvent* chmod =
        findFile(files, telem::FileModEvent::CHMOD, renamed.string());
    ASSERT_NE(chmod, nullptr);
    // Matches the mode passed to chmod above.
    EXPECT_EQ(chmod->permissions(), 0600);
    EXPECT_NE(findFile(files, telem::FileModEvent::UNLINK, renamed.string()), nullptr);
    // Checks every record, so a report of any of the three failed calls is caught.
    for (const auto& file : files) {
        EXPECT_EQ(file.filepath().find("missing"), std::string::npos)
            << "a failed call reported: " << file.ShortDebugString();
    }

    const telem::FileModEvent* rmDeletion =
        findFile(files, telem::FileModEvent::UNLINK, byRm.string());
    ASSERT_NE(rmDeletion, nullptr);
    // The process path keeps argv[0], yet the tagging below differs by executable, which shows the
    // tagger does not rely on this field.
    EXPECT_EQ(rmDeletion->process().executable().path(), "rm") << "the record keeps argv[0]";
    EXPECT_TRUE(techniques(*rmDeletion).empty()) << "rm deleting files is its job";
    const telem::FileModEvent* otherDeletion =
        findFile(files, telem::FileModEvent::UNLINK, byUnlink.string());
    ASSERT_NE(otherDeletion, nullptr);
    // The unlink program deleting under the configured /tmp directory gets exactly this one
    // technique.
    EXPECT_EQ(techniques(*otherDeletion), std::vector<std::string>{"T1070.004"});
    const telem::FileModEvent* ownDeletion =
        findFile(files, telem::FileModEvent::UNLINK, ownCopy.string());
    // ownCopy lies under /root, so its tag can come only from deleting its own executable.
    ASSERT_NE(ownDeletion, nullptr);
    EXPECT_EQ(techniques(*ownDeletion), std::vector<std::string>{"T1070.004"})
        << "its own executable";
}

// Runs `body` in a forked child with its own network namespace (loopback up) and its own mount
// namespace, so that nothing it does reaches the host's network or mounts. The child's pid; its
// exit status (the body's result) in `status`.
pid_t runInPrivateNamespaces(const std::function<int()>& body, int& status) {
    // A fork failure returns a negative pid with `status` set to -1; callers check the pid with
    // ASSERT_GT.
    const pid_t child = ::fork();
    if (child == 0) {
        // The recursive private remount of / keeps mounts made in the child from propagating to
        // the host; exit codes 100 to 102 tell setup failures apart from the small codes the
        // bodies return.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(100);
        }
        // A new network namespace starts with loopback down: its flags are read with SIOCGIFFLAGS,
        // IFF_UP is added, and they are written back with SIOCSIFFLAGS.
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopback{};
        // Copying at most IFNAMSIZ-1 characters into the zero-initialized request keeps the name
        // terminated.
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) {
            ::_exit(101);
        }
        loopback.ifr_flags |= IFF_UP;
        if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
            ::_exit(102);
        }
        ::close(control);
        ::_exit(body());
    }
    status = -1;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    return child;
}

// Loops because send may accept fewer bytes than asked; an error or a zero return fails the whole
// transfer.
bool sendAll(int fd, std::size_t count) {
    const std::string data(count, 'x');
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(fd, data.data() + sent, count - sent, 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, std::size_t count) {
    char buffer[4096];
    std::size_t received = 0;
    while (received < count) {
        // Each read is capped at both the buffer size and the bytes still due, so no byte beyond
        // `count` is consumed; a closed peer (0) or an error returns false.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - received), 0);
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

// Used only inside the private network namespace, so it cannot clash with a server on the host.
constexpr uint16_t kServerPort = 8080;

// A TCP exchange from 127.0.0.2 to 127.0.0.3: 1000 bytes up, 2000 bytes down.
int tcpExchange() {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The two ends use different loopback addresses, so the checks can tell local from remote by
    // address.
    const sockaddr_in serverAddress = TestSupport::ipv4Address("127.0.0.3", kServerPort);
    // Port 0: the capture library takes a socket bound to a port of its own for a server.
    const sockaddr_in clientAddress = TestSupport::ipv4Address("127.0.0.2", 0);
    if (server < 0 || client < 0 ||
        ::bind(server, reinterpret_cast<const sockaddr*>(&serverAddress), sizeof(serverAddress)) !=
            0 ||
        ::listen(server, 1) != 0 ||
        ::bind(client, reinterpret_cast<const sockaddr*>(&clientAddress), sizeof(clientAddress)) !=
            0 ||
        ::connect(client, reinterpret_cast<const sockaddr*>(&serverAddress),
                  sizeof(serverAddress)) != 0) {
        // Codes 1 and 2 tell a setup failure from a transfer failure in the child's exit status.
        return 1;
    }
    // The connect above has already completed through the listen backlog, so this accept does not
    // block.
    const int accepted = ::accept(server, nullptr, nullptr);
    if (accepted < 0 || !sendAll(client, 1000) || !receiveAll(accepted, 1000) ||
        !sendAll(accepted, 2000) || !receiveAll(client, 2000)) {
        return 2;
    }
    ::close(client);
    ::close(accepted);
    ::close(server);
    return 0;
}

// The sums over every report of one flow.
struct FlowTotals {
    // reports counts the records summed into the totals; started and ended are true once any
    // report carries the flag, while local, remote and clientPort keep the last report's values.
    int reports = 0;
    uint64_t bytesTx = 0, bytesRx = 0, packetsTx = 0, packetsRx = 0;
    bool started = false, ended = false;
    std::string local, remote;
    uint32_t clientPort = 0;
};

TEST_F(ObserversEndToEnd, ATcpExchangeBetweenLoopbackAddressesIsReportedAsTwoFlowsWithTheirCounts) {
    startCapture(R"({"logging.levels": "4:I,9:I"})");
    int status = -1;
    const pid_t child = runInPrivateNamespaces(tcpExchange, status);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the exchange in the private namespace failed";
    const auto bundles = stopAndDecode();

    // false is the connecting side's flow and true the accepting side's; the child process owns
    // both sockets, so both flows carry its pid.
    std::map<bool, FlowTotals> flows;  // by is_remote_initiated
    for (const auto& report :
         TestSupport::messagesOfKind<telem::NetflowReport>(bundles, Wire::RecordKind::kNetflow)) {
        for (const auto& flow : report.flows()) {
            // Protocol 6 is TCP; flows of other processes and other protocols are skipped.
            if (flow.process().pid() != static_cast<uint32_t>(child) || flow.protocol() != 6) {
                continue;
            }
            FlowTotals& totals = flows[flow.is_remote_initiated()];
            ++totals.reports;
            totals.bytesTx += flow.bytes_tx();
            totals.bytesRx += flow.bytes_rx();
            totals.packetsTx += flow.packets_tx();
            totals.packetsRx += flow.packets_rx();
            totals.started = totals.started || flow.is_netflow_start();
            totals.ended = totals.ended || flow.is_netflow_end();
            totals.local = flow.laddr_str();
            totals.clientPort = flow.lport();
            totals.remote = flow.raddr_str() + ":" + std::to_string(flow.rport());
        }
    }
    // Both sides must have appeared, under exactly two distinct keys.
    ASSERT_EQ(flows.size(), 2u) << "the connecting side and the accepting side";
    for (const auto& [accepted, totals] : flows) {
        SCOPED_TRACE(accepted ? "accepting side" : "connecting side");
        // The tuple names the connecting side first, on both sides.
        EXPECT_EQ(totals.local, "127.0.0.2");
        // Both sides must report the same ephemeral client port, taken from the connecting side.
        EXPECT_EQ(totals.clientPort, flows.at(false).clientPort);
        EXPECT_NE(totals.clientPort, 0u);
        EXPECT_EQ(totals.remote, "127.0.0.3:" + std::to_string(kServerPort));
        EXPECT_TRUE(totals.started);
        EXPECT_TRUE(totals.ended);
        EXPECT_GE(totals.packetsTx, 1u);
        EXPECT_GE(totals.packetsRx, 1u);
    }
    // Worked numbers: the client sent 1000 bytes and read 2000, so the connecting side has tx 1000
    // and rx 2000, and the accepting side has the mirror image, rx 1000 and tx 2000.
    EXPECT_EQ(flows[false].bytesTx, 1000u);
    EXPECT_EQ(flows[false].bytesRx, 2000u);
    EXPECT_GE(flows[false].packetsTx, 2u) << "the connect and the send";
    EXPECT_EQ(flows[true].bytesRx, 1000u);
    EXPECT_EQ(flows[true].bytesTx, 2000u);
}

// 40 connections of 100 bytes each give 4000 bytes expected on each side.
constexpr int kBurstConnections = 40;
constexpr std::size_t kBurstBytes = 100;

// A burst of short TCP connections from 127.0.0.2 to 127.0.0.3, each sending kBurstBytes.
int tcpBurst() {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in serverAddress = TestSupport::ipv4Address("127.0.0.3", kServerPort);
    if (server < 0 ||
        ::bind(server, reinterpret_cast<const sockaddr*>(&serverAddress), sizeof(serverAddress)) !=
            0 ||
        ::listen(server, kBurstConnections) != 0) {
        return 1;
    }
    const sockaddr_in clientAddress = TestSupport::ipv4Address("127.0.0.2", 0);
    // Each client socket is bound to port 0 again, so each connection gets a new ephemeral port
    // and therefore a distinct flow.
    for (int i = 0; i < kBurstConnections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 ||
            ::bind(client, reinterpret_cast<const sockaddr*>(&clientAddress),
                   sizeof(clientAddress)) != 0 ||
            ::connect(client, reinterpret_cast<const sockaddr*>(&serverAddress),
                      sizeof(serverAddress)) != 0) {
            return 2;
        }
        const int accepted = ::accept(server, nullptr, nullptr);
        // Data goes in one direction only, client to accepted socket, so each connection is short.
        if (accepted < 0 || !sendAll(client, kBurstBytes) || !receiveAll(accepted, kBurstBytes)) {
            return 3;
        }
        ::close(client);
        ::close(accepted);
    }
    ::close(server);
    return 0;
}

TEST_F(ObserversEndToEnd, ConnectionsMadeShortlyBeforeAStopAreReported) {
    // With the real tick the first periodic flow report is 31 s away: only the report at the stop
    // can carry the burst.
    startCapture(R"({"logging.levels": "4:I,9:I"})", 0);
    int status = -1;
    const pid_t child = runInPrivateNamespaces(tcpBurst, status);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the burst in the private namespace failed";
    const auto bundles = stopAndDecode();

    std::map<bool, uint64_t> bytes;  // sent by the connecting side, received by the accepting one
    for (const auto& report :
         TestSupport::messagesOfKind<telem::NetflowReport>(bundles, Wire::RecordKind::kNetflow)) {
        for (const auto& flow : report.flows()) {
            if (flow.process().pid() == static_cast<uint32_t>(child) && flow.protocol() == 6) {
                // Adds the connecting side's sent bytes and the accepting side's received bytes
                // over every report, so a burst split across several records still sums to 4000.
                bytes[flow.is_remote_initiated()] +=
                    flow.is_remote_initiated() ? flow.bytes_rx() : flow.bytes_tx();
            }
        }
    }
    EXPECT_EQ(bytes[false], kBurstConnections * kBurstBytes);
    EXPECT_EQ(bytes[true], kBurstConnections * kBurstBytes);
}

TEST_F(ObserversEndToEnd, PacketSocketsPtraceAttachAndTmpfsMountsBecomeTheirRecords) {
    startCapture(R"({"logging.levels": "4:I,9:I"})");
    // Created on the host before the fork; the child's mount namespace is a copy of the host's, so
    // the directory exists there too.
    const fs::path mountPoint = fs::path("/tmp") / (scratchName() + "-mnt");
    fs::create_directories(mountPoint);
    int status = -1;
    const pid_t child = runInPrivateNamespaces(
        [&] {
            // Opens and closes two packet sockets, one with SOCK_CLOEXEC in the type, so two sniff
            // records are expected from the child.
            for (const int type : {int{SOCK_RAW | SOCK_CLOEXEC}, int{SOCK_RAW}}) {
                const int packet = ::socket(AF_PACKET, type, htons(ETH_P_ALL));
                if (packet < 0) {
                    return 1;
                }
                ::close(packet);
            }
            // The tmpfs mount and unmount happen in the child's private mount namespace, so the
            // host's /tmp is untouched.
            if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID, "size=1m") != 0) {
                return 2;
            }
            return ::umount2(mountPoint.c_str(), 0) == 0 ? 0 : 3;
        },
        status);
    // Removed only after the child has exited and its namespace has gone.
    fs::remove(mountPoint);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // This process attaches to a child of its own and lets it go again.
    const pid_t traced = ::fork();
    if (traced == 0) {
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(traced, 0);
    // PTRACE_ATTACH stops the target; waitpid waits for that stop before the detach.
    ASSERT_EQ(::ptrace(PTRACE_ATTACH, traced, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(traced, &status, 0), traced);
    ::ptrace(PTRACE_DETACH, traced, nullptr, nullptr);
    ::kill(traced, SIGKILL);
    ::waitpid(traced, &status, 0);

    const auto bundles = stopAndDecode();
    int sniffs = 0;
    for (const auto& sniff :
         TestSupport::messagesOfKind<telem::NetSniffEvent>(bundles, Wire::RecordKind::kNetSniff)) {
        // Only records made by the namespace child are counted, each of which must be of the
        // SockFilter type.
        if (sniff.actor().pid() == static_cast<uint32_t>(child)) {
            ++sniffs;
            EXPECT_EQ(sniff.sniff_type(), telem::NetSniffEvent::SockFilter);
        }
    }
    EXPECT_EQ(sniffs, 2) << "also the packet socket made with SOCK_CLOEXEC";

    std::vector<telem::VolumeActivityEvent> volumes;
    for (const auto& volume : TestSupport::messagesOfKind<telem::VolumeActivityEvent>(
             bundles, Wire::RecordKind::kVolumeActivity)) {
        // The child's own remount of / as private is a mount record too.
        if (volume.process().pid() == static_cast<uint32_t>(child) &&
            volume.mntto() == mountPoint.string()) {
            volumes.push_back(volume);
        }
    }
    // Exactly the mount followed by the unmount, in that order, at the scratch mount point.
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_FALSE(volumes[0].is_unmount());
    EXPECT_EQ(volumes[0].mntfrom(), "tmpfs");
    EXPECT_EQ(volumes[0].mntto(), mountPoint.string());
    EXPECT_EQ(volumes[0].fstypename(), "tmpfs");
    EXPECT_NE(volumes[0].flags() & 2, 0) << "MS_NOSUID from the enter event";
    EXPECT_EQ(volumes[0].error_code(), 0);
    EXPECT_TRUE(volumes[1].is_unmount());
    EXPECT_EQ(volumes[1].mntto(), mountPoint.string());

    const telem::PTraceEvent* attach = nullptr;
    const auto ptraces =
        TestSupport::messagesOfKind<telem::PTraceEvent>(bundles, Wire::RecordKind::kPtrace);
    // Scans every ptrace record and keeps the last one from this process to the traced child.
    for (const auto& ptrace : ptraces) {
        if (ptrace.actor().pid() == static_cast<uint32_t>(getpid()) &&
            ptrace.target().pid() == static_cast<uint32_t>(traced)) {
            attach = &ptrace;
        }
    }
    ASSERT_NE(attach, nullptr) << ptraces.size() << " ptrace records, none for the attach";
    EXPECT_EQ(attach->actions(), "PTRACE_ATTACH");
    // The attach must be mapped to exactly one action, AttachOld.
    ASSERT_EQ(attach->actions_taken_size(), 1);
    EXPECT_EQ(attach->actions_taken(0), telem::PTraceEvent::AttachOld);
    // The actor must carry a nonzero unique pid, not only its pid.
    EXPECT_NE(attach->actor().uniquepid(), 0u);
}

}  // namespace
