// DNS inspection throughput, run by hand as root:
//   build/tests/bench/dpi_bench [burst answers, default 10000]
// 1. answers per second through the parser alone;
// 2. answers per second through the worker (parse, repeat check, frames written to /dev/null);
// 3. the real ombrel-dpi in a network namespace of its own: CPU time it spends on a burst of DNS
//    responses sent over loopback, and how many of their answers it reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dpi/output/dns_handler_thread_impl.h"
#include "dpi/output/dns_payload_queue.h"
#include "dpi/output/repeat_filter.h"
#include "dpi/parse/dns_parser_impl.h"
#include "shared/clock.h"
#include "shared/dns_frame.h"
#include "tests/support/agent_process.h"
#include "tests/support/dns_message.h"
#include "tests/support/dpi_process.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_install_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::dnsResponse;

constexpr int kAnswersPerMessage = 4;

double secondsSince(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

std::string address(uint32_t n) {
    return std::to_string(10 + (n >> 16 & 0x3F)) + "." + std::to_string(n >> 8 & 0xFF) + "." +
           std::to_string(n & 0xFF) + ".1";
}

std::vector<std::string> messages(int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> addresses;
        for (int a = 0; a < kAnswersPerMessage; ++a) {
            addresses.push_back(address(static_cast<uint32_t>(i * kAnswersPerMessage + a)));
        }
        result.push_back(dnsResponse("host" + std::to_string(i) + ".bench.example.com", addresses));
    }
    return result;
}

class NoRepeats final : public RepeatFilter {
public:
    bool isRepeat(uint32_t, const std::string&, int64_t) override { return false; }
};

void benchParser() {
    const std::vector<std::string> input = messages(1000);
    DnsParserImpl parser;
    size_t answers = 0;
    const auto begin = Clock::now();
    for (int round = 0; round < 500; ++round) {
        for (const std::string& message : input) {
            DnsRecords records;
            if (parser.parse(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                             records) == DnsParser::kParsed) {
                answers += records.size();
            }
        }
    }
    const double seconds = secondsSince(begin);
    std::printf("parser: %zu answers in %.3f s: %.0f answers/s\n", answers, seconds,
                static_cast<double>(answers) / seconds);
}

void benchWorker() {
    const std::vector<std::string> input = messages(1000);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    DnsPayloadQueue queue;
    DnsParserImpl parser;
    NoRepeats repeats;
    std::atomic<bool> running{true};
    DnsHandlerThreadImpl worker(queue, parser, repeats, Agent::Clock::system(), running, sink);
    std::vector<DnsPayload> payloads;
    for (const std::string& message : input) {
        payloads.push_back(DnsPayload{{message.begin(), message.end()}});
    }
    const int rounds = 200;
    const auto begin = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const DnsPayload& payload : payloads) {
            worker.handle(payload);
        }
    }
    const double seconds = secondsSince(begin);
    const double answers = static_cast<double>(rounds) * input.size() * kAnswersPerMessage;
    std::printf("worker: %.0f answers in %.3f s: %.0f answers/s\n", answers, seconds,
                answers / seconds);
    ::close(sink);
}

// User plus system CPU time of a process in seconds.
double cpuSeconds(pid_t pid) {
    return std::chrono::duration<double>(TestSupport::cpuTime(pid)).count();
}

size_t answersIn(const std::string& stream) {
    size_t answers = 0;
    size_t at = 0;
    while (stream.size() - at >= DnsFrame::kHeadSize) {
        const auto* head = reinterpret_cast<const uint8_t*>(stream.data() + at);
        const size_t size = DnsFrame::bodySize(head);
        if (stream.size() - at - DnsFrame::kHeadSize < size) {
            break;
        }
        // Each answer of these bodies is one tag byte 0x0A at the start of its field.
        const std::string body = stream.substr(at + DnsFrame::kHeadSize, size);
        for (size_t i = 0; i < body.size();) {
            ++answers;
            i += 2 + static_cast<uint8_t>(body[i + 1]);
        }
        at += DnsFrame::kHeadSize + size;
    }
    return answers;
}

int benchHelper(int burstAnswers) {
    if (::geteuid() != 0) {
        std::printf("helper: skipped, needs root\n");
        return 0;
    }
    TestSupport::DpiProcess dpi;
    if (!dpi.waitUntilRunningAs(TestSupport::nobodyUid(), std::chrono::seconds(10))) {
        std::printf("helper: did not start: %s\n", dpi.err().c_str());
        return 1;
    }
    const pid_t helper = dpi.helperPid();
    const int count = burstAnswers / kAnswersPerMessage;
    const std::vector<std::string> burst = messages(count);
    // Loopback shows every packet twice (sent and received).
    const size_t expected = static_cast<size_t>(count) * kAnswersPerMessage * 2;
    const double cpuBefore = cpuSeconds(helper);
    const auto begin = Clock::now();
    // The agent reads the pipe while the burst arrives; a pipe left unread holds the worker up.
    size_t reported = 0;
    std::thread reader([&] {
        for (int i = 0; i < 100 && reported < expected; ++i) {
            reported = answersIn(dpi.readOutput(SIZE_MAX, std::chrono::milliseconds(100)));
        }
    });
    TestSupport::runInNetworkOf(helper, [&] {
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{AF_INET, htons(53), {htonl(0x7F000035)}, {}};
        sockaddr_in to{AF_INET, htons(40053), {htonl(0x7F000001)}, {}};
        ::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::bind(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (int i = 0; i < count; ++i) {
            ::sendto(server, burst[i].data(), burst[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
        }
        ::close(server);
        ::close(client);
    });
    const double sendSeconds = secondsSince(begin);
    reader.join();
    const double seconds = secondsSince(begin);
    const double cpu = cpuSeconds(helper) - cpuBefore;
    std::printf(
        "helper: burst of %d answers (%d responses) sent in %.3f s; %zu of %zu captured "
        "answers reported in %.3f s; helper CPU %.3f s (%.1f us per answer sent)\n",
        count * kAnswersPerMessage, count, sendSeconds, reported, expected, seconds, cpu,
        cpu * 1e6 / (count * kAnswersPerMessage));
    dpi.signal(SIGINT);
    dpi.waitExit(std::chrono::seconds(5));
    std::printf("helper: standard error: %s\n", dpi.err().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int burst = argc > 1 ? std::atoi(argv[1]) : 10000;
    benchParser();
    benchWorker();
    return benchHelper(burst);
}
