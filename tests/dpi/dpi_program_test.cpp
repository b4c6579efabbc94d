// The real ombrel-dpi, each run in a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dpi.pb.h"
#include "shared/dns_frame.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/dns_message.h"
#include "tests/support/dpi_process.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_install_root.h"

namespace {

using namespace TestSupport;
using std::chrono::seconds;
using Answer = std::pair<std::string, std::string>;  // name, address bytes

// The answers of the whole frames in `stream`.
std::vector<Answer> answersIn(const std::string& stream) {
    std::vector<Answer> answers;
    size_t at = 0;
    while (stream.size() - at >= DnsFrame::kHeadSize) {
        const auto* head = reinterpret_cast<const uint8_t*>(stream.data() + at);
        const size_t size = DnsFrame::bodySize(head);
        if (!DnsFrame::hasMagic(head) || stream.size() - at - DnsFrame::kHeadSize < size) {
            break;
        }
        agentdpi::DnsData data;
        if (data.ParseFromArray(head + DnsFrame::kHeadSize, static_cast<int>(size))) {
            for (const auto& answer : data.answers()) {
                answers.emplace_back(answer.name(), answer.addr());
            }
        }
        at += DnsFrame::kHeadSize + size;
    }
    return answers;
}

bool contains(const std::vector<Answer>& answers, const std::string& name) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const Answer& answer) { return answer.first == name; });
}

class DpiProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "ombrel-dpi needs root for its packet socket";
        }
    }

    // Starts the helper as the agent does and waits until it captures as "nobody".
    void startCapturing(DpiProcess& dpi) {
        ASSERT_TRUE(dpi.waitUntilRunningAs(nobodyUid(), seconds(10))) << dpi.err();
    }
};

TEST_F(DpiProgramTest, StartUpChecksEndTheProgramBeforeItCaptures) {
    const std::string usage = std::string("usage: ") + dpiBinary() + " <options>\n";
    // Only the first 2048 bytes of the parent's command line are searched. The shell's command
    // line is "sh", "-c", the command and then the arguments that the test adds: the agent's
    // program text is placed so that its last byte is the 2049th.
    const std::string shellArgs =
        std::string("sh") + '\0' + "-c" + '\0' + dpiBinary() + "; exit $?" + '\0';
    const std::string agentText = "ombrel-agent/bin/ombrel";
    const std::string beyond =
        std::string(2049 - shellArgs.size() - agentText.size(), 'x') + agentText;
    struct Case {
        const char* what;
        DpiOptions options;
        int status;
        std::string err;  // "*" accepts any text that ends with the usage line
    };
    const Case cases[] = {
        {"not root, even with a bad option",
         {{"-i", "x"}, DpiParent::AgentCommandLine, nobodyUid()},
         3,
         ""},
        {"parent is not the agent", {{}, DpiParent::TestProcess}, 0, ""},
        // Its command line holds the helper's own name, not the agent's program.
        {"started from a shell", {{}, DpiParent::Shell}, 0, ""},
        {"agent's program beyond the bytes read", {{beyond}, DpiParent::Shell}, 0, ""},
        {"option -i", {{"-i", "x"}}, 255, "invalid argument: 'i'\n" + usage},
        {"option -z", {{"-z", "1"}}, 255, "invalid argument: 'z'\n" + usage},
        {"unknown option", {{"-q"}}, 255, "*"},
        {"option without its argument", {{"-m"}}, 255, "*"},
        {"packet socket refused",
         {{}, DpiParent::AgentCommandLine, std::nullopt, {CAP_NET_RAW}},
         1,
         "Socket Error\n"},
        {"rights cannot be given up",
         {{}, DpiParent::AgentCommandLine, std::nullopt, {CAP_SETGID}},
         1,
         "setgroups failed (" + std::to_string(EPERM) + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DpiProcess dpi(c.options);
        ASSERT_EQ(dpi.waitExit(seconds(10)), c.status) << dpi.err();
        if (c.err == "*") {
            EXPECT_NE(dpi.err().find("\ninvalid argument: '?'\n" + usage), std::string::npos)
                << dpi.err();
        } else {
            EXPECT_EQ(dpi.err(), c.err);
        }
    }
}

TEST_F(DpiProgramTest, AgentStartedThroughARelativePathIsKnownByItsExecutable) {
    DpiProcess dpi({{}, DpiParent::AgentExecutable});
    startCapturing(dpi);
    dpi.signal(SIGINT);
    EXPECT_EQ(dpi.waitExit(seconds(10)), 0) << dpi.err();
}

// Descriptor 0 is a descriptor like any other: started without standard input, the helper gets
// its packet socket there and captures.
TEST_F(DpiProgramTest, CapturesWithItsSocketOnDescriptorZero) {
    DpiOptions options;
    options.withoutStandardInput = true;
    DpiProcess dpi(options);
    startCapturing(dpi);
    std::error_code error;
    const std::string zero =
        std::filesystem::read_symlink("/proc/" + std::to_string(dpi.helperPid()) + "/fd/0", error)
            .string();
    EXPECT_EQ(zero.rfind("socket:", 0), 0u) << zero;
    dpi.signal(SIGINT);
    EXPECT_EQ(dpi.waitExit(seconds(10)), 0) << dpi.err();
}

// With no frame to read, the capture loop sleeps between its looks at the socket: an idle helper
// goes to sleep of its own accord again and again and costs next to no CPU doing so.
TEST_F(DpiProgramTest, AnIdleCaptureLoopSleepsBetweenItsLooks) {
    DpiProcess dpi;
    startCapturing(dpi);
    // The capture loop runs on the helper's main thread, whose task id is the process id.
    const std::string task = "/proc/" + std::to_string(dpi.helperPid()) + "/task/" +
                             std::to_string(dpi.helperPid());
    const auto sleeps = [&task] {
        const std::string status = TestSupport::readWholeFile(task + "/status");
        const std::string key = "\nvoluntary_ctxt_switches:";
        const size_t at = status.find(key);
        return at == std::string::npos ? 0ull : std::stoull(status.substr(at + key.size()));
    };
    const auto cpuNs = [&task] {
        const std::string schedstat = TestSupport::readWholeFile(task + "/schedstat");
        return schedstat.empty() ? 0ull : std::stoull(schedstat);
    };
    const unsigned long long sleptBefore = sleeps();
    const unsigned long long cpuBefore = cpuNs();
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (sleeps() < sleptBefore + 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const unsigned long long slept = sleeps() - sleptBefore;
    ASSERT_GE(slept, 20u) << "the idle capture loop does not sleep";
    // A look is a poll and a receive: microseconds. A loop that spins between sleeps costs more.
    EXPECT_LT((cpuNs() - cpuBefore) / slept, 1000000u) << "ns of CPU per look";

    // Each sleep is a wait of 15 ms for the one socket, as the call the thread sleeps in tells:
    // "7 <fds> 0x1 0xf ..." (poll, one descriptor, the time-out in milliseconds).
    std::string call;
    const bool polling = TestSupport::waitUntil(
        [&] {
            call = TestSupport::readWholeFile(task + "/syscall");
            return call.rfind("7 ", 0) == 0;
        },
        seconds(10));
    ASSERT_TRUE(polling) << call;
    std::istringstream fields(call);
    std::string number, descriptors, count, timeout;
    fields >> number >> descriptors >> count >> timeout;
    EXPECT_EQ(count, "0x1") << call;
    EXPECT_EQ(timeout, "0xf") << call;
}

TEST_F(DpiProgramTest, ReportsDnsAnswersFromPort53AfterGivingUpRoot) {
    DpiProcess dpi({{"-m", "x", "--filter", "ignored", "-o", "ignored"}});
    startCapturing(dpi);
    const std::string status =
        readWholeFile("/proc/" + std::to_string(dpi.helperPid()) + "/status");
    EXPECT_NE(status.find("\nGroups:\t \n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;

    // Frames of 91 and 92 bytes: the shorter one is not looked at.
    struct Query {
        std::string name;
        std::string address;
        bool tcp;
        uint16_t port;
        bool reported;
    };
    const Query queries[] = {
        {"mdns.test", "192.0.2.1", false, 5353, false},
        {"abcdefghij.test", "192.0.2.2", false, 53, false},
        {"abcdefghijk.test", "192.0.2.3", false, 53, true},
        {"tcp.test", "192.0.2.4", true, 53, true},
    };
    ASSERT_TRUE(runInNetworkOf(dpi.helperPid(), [&] {
        for (const Query& q : queries) {
            EXPECT_FALSE(askLoopbackDns(q.name, {q.address}, q.tcp, q.port).empty()) << q.name;
        }
    }));

    std::vector<Answer> answers;
    for (int i = 0; i < 100 && !contains(answers, "tcp.test"); ++i) {
        answers = answersIn(dpi.readOutput(SIZE_MAX, std::chrono::milliseconds(100)));
    }
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        EXPECT_EQ(contains(answers, q.name), q.reported);
        if (q.reported) {
            EXPECT_NE(
                std::find(answers.begin(), answers.end(), Answer{q.name, addressBytes(q.address)}),
                answers.end());
        }
    }
}

TEST_F(DpiProgramTest, OtherProcessesOfItsUserCannotTraceItOrReachItsPacketSocket) {
    DpiProcess dpi;
    startCapturing(dpi);
    const pid_t helper = dpi.helperPid();
    const uid_t nobody = nobodyUid();
    const passwd* entry = ::getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    const gid_t group = entry->pw_gid;
    const std::string outcome = runInChildProcess([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            return "could not become nobody";
        }
        const std::string proc = "/proc/" + std::to_string(helper);
        if (::open((proc + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0) {
            return "its descriptors can be listed";
        }
        if (::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC) >= 0) {
            return "its memory can be read";
        }
        if (::ptrace(PTRACE_ATTACH, helper, nullptr, nullptr) == 0) {
            return "it can be traced";
        }
        return "";
    });
    EXPECT_EQ(outcome, "");
    dpi.signal(SIGINT);
    EXPECT_EQ(dpi.waitExit(seconds(10)), 0) << dpi.err();
}

TEST_F(DpiProgramTest, BurstOfResponsesIsReportedWhole) {
    DpiProcess dpi;
    startCapturing(dpi);
    // On loopback the capture sees each frame twice, going out and coming in: 4,000 messages,
    // within the queue's bound of 4,096, so that the burst is whole however slowly the agent
    // reads (a busy host may leave the reader unscheduled for a while).
    constexpr int kResponses = 2000;
    std::set<std::string> sent;
    std::set<std::string> seen;
    // The agent reads while the burst arrives.
    std::thread reader([&] {
        for (int i = 0; i < 100 && seen.size() < kResponses; ++i) {
            for (const Answer& answer :
                 answersIn(dpi.readOutput(SIZE_MAX, std::chrono::milliseconds(100)))) {
                seen.insert(answer.second);
            }
        }
    });
    ASSERT_TRUE(runInNetworkOf(dpi.helperPid(), [&] {
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{AF_INET, htons(53), {htonl(0x7F000035)}, {}};
        sockaddr_in to{AF_INET, htons(40053), {htonl(0x7F000001)}, {}};
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        for (int i = 0; i < kResponses; ++i) {
            const std::string address =
                "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200);
            sent.insert(addressBytes(address));
            const std::string response = dnsResponse("burst.example.test", {address});
            ::sendto(server, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
        }
        ::close(server);
    }));
    reader.join();
    EXPECT_EQ(seen, sent);
    dpi.signal(SIGINT);
    EXPECT_EQ(dpi.waitExit(seconds(10)), 0);
    EXPECT_EQ(dpi.err(), "") << "nothing dropped";
}

// A frame is taken into a buffer of 16384 bytes: a longer one arrives cut, and an answer that
// ended in its lost bytes is not reported.
TEST_F(DpiProgramTest, AFrameLongerThanTheReceiveBufferIsCut) {
    DpiProcess dpi;
    startCapturing(dpi);
    // An answer of padding, then the A answer as the message's last 16 bytes; the frame adds 42
    // bytes of Ethernet, IPv4 and UDP headers.
    const auto endingAt = [](const std::string& name, const std::string& address,
                             size_t frameSize) {
        const std::string head = dnsHeader(kDnsResponseFlags, 1, 2) + dnsQuestion(dnsName(name));
        const std::string last = dnsAnswer(dnsPointer(12), kDnsTypeA, addressBytes(address));
        const size_t padding = frameSize - 42 - head.size() - last.size() - 12;
        const std::string message =
            head + dnsAnswer(dnsPointer(12), 16 /* TXT */, std::string(padding, 'p')) + last;
        EXPECT_EQ(message.size() + 42, frameSize);
        return message;
    };
    const std::string after = "after-the-long-ones.test";
    const std::vector<std::string> responses{endingAt("whole.test", "192.0.2.7", 16384),
                                             endingAt("cut.test", "192.0.2.8", 16385),
                                             dnsResponse(after, {"192.0.2.9"})};
    ASSERT_TRUE(runInNetworkOf(dpi.helperPid(), [&] {
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{AF_INET, htons(53), {htonl(0x7F000035)}, {}};
        sockaddr_in to{AF_INET, htons(40053), {htonl(0x7F000001)}, {}};
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        for (const std::string& response : responses) {
            EXPECT_EQ(::sendto(server, response.data(), response.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(response.size()));
        }
        ::close(server);
    }));
    // The frames are taken in order: once the last one is reported, the others were looked at.
    std::vector<Answer> answers;
    for (int i = 0; i < 300 && !contains(answers, after); ++i) {
        answers = answersIn(dpi.readOutput(SIZE_MAX, std::chrono::milliseconds(100)));
    }
    ASSERT_TRUE(contains(answers, after));
    EXPECT_TRUE(contains(answers, "whole.test"));
    EXPECT_FALSE(contains(answers, "cut.test"));
    dpi.signal(SIGINT);
    EXPECT_EQ(dpi.waitExit(seconds(10)), 0) << dpi.err();
}

// A capture that fails is not an orderly stop: the agent sees status 1 and the error number.
TEST_F(DpiProgramTest, AReceiveErrorEndsTheProgramWithStatusOne) {
    DpiProcess dpi;
    startCapturing(dpi);
    const pid_t helper = dpi.helperPid();
    // The capture socket listens on every interface. Bound to the loopback interface instead
    // (through a copy of its descriptor: the same socket), it fails with ENETDOWN once that
    // interface goes down, as a capture does whose interface goes away.
    int socketFd = -1;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(helper) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) {
            socketFd = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GE(socketFd, 0) << "no socket among the helper's descriptors";
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    const int capture =
        pidFd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidFd, socketFd, 0));
    const int copyError = errno;
    if (pidFd >= 0) {
        ::close(pidFd);
    }
    if (capture < 0 && copyError == ENOSYS) {
        GTEST_SKIP() << "this kernel cannot copy another process's descriptor (pidfd_getfd)";
    }
    ASSERT_GE(capture, 0) << std::strerror(copyError);
    ASSERT_TRUE(runInNetworkOf(helper, [&] {
        sockaddr_ll loopback{};
        loopback.sll_family = AF_PACKET;
        loopback.sll_protocol = htons(ETH_P_ALL);
        loopback.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        ASSERT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0)
            << std::strerror(errno);
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(control, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
        request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        EXPECT_EQ(::ioctl(control, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
        ::close(control);
    }));
    ::close(capture);
    EXPECT_EQ(dpi.waitExit(seconds(10)), 1) << dpi.err();
    EXPECT_EQ(dpi.err(), "Recvfrom error " + std::to_string(ENETDOWN) + "\n");
}

TEST_F(DpiProgramTest, StopsInOrderOnItsSignalsAndWhenTheAgentClosesThePipe) {
    struct Case {
        const char* what;
        int signal;  // 0: close the pipe and let an answer arrive
        int status;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, 0},
        {"SIGHUP", SIGHUP, 0},
        {"SIGTERM keeps its default action", SIGTERM, 128 + SIGTERM},
        {"closed pipe", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DpiProcess dpi;
        startCapturing(dpi);
        if (c.signal != 0) {
            dpi.signal(c.signal);
        } else {
            dpi.closeOutput();
            ASSERT_TRUE(runInNetworkOf(dpi.helperPid(), [] {
                EXPECT_FALSE(
                    askLoopbackDns("closed-pipe.example.test", {"192.0.2.8"}, false).empty());
            }));
        }
        EXPECT_EQ(dpi.waitExit(seconds(10)), c.status) << dpi.err();
    }
}

}  // namespace
