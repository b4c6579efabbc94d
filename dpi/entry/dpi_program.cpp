#include "dpi/entry/dpi_program.h"

#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dpi/capture/frame_classifier.h"
#include "dpi/capture/packet_socket.h"
#include "dpi/entry/parent_tie.h"
#include "dpi/entry/privilege_drop.h"
#include "dpi/output/dns_cache_repeat_filter.h"
#include "dpi/output/dns_handler_thread_impl.h"
#include "dpi/output/dns_payload_queue.h"
#include "dpi/parse/dns_parser_impl.h"
#include "shared/clock.h"
#include "shared/dns_cache.h"
#include "shared/file_utils.h"

namespace {

constexpr size_t kReceiveBufferSize = 16384;
// The longest wait for a frame before the running flag is looked at again.
constexpr int kIdleWaitMs = 15;
constexpr const char* kAgentProgramText = "ombrel-agent/bin/ombrel";
constexpr size_t kMaxCmdlineBytes = 2048;

// Cleared by the stop signals, read by the capture loop and the worker.
std::atomic<bool> gRunning{false};
static_assert(std::atomic<bool>::is_always_lock_free, "cleared from a signal handler");

void handleSignal(int /*signal*/) { gRunning.store(false); }

// Restarting interrupted calls, as BSD signal() does; SIGTERM keeps its default action.
void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = handleSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGPIPE, SIGHUP}) {
        ::sigaction(sig, &action, nullptr);
    }
}

// False with the exit status in `status` when the program must end.
bool readOptions(int argc, char** argv, int& status) {
    static const option kLongOptions[] = {
        {"mode", required_argument, nullptr, 'm'},
        {"filter", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    int option = 0;
    while ((option = ::getopt_long(argc, argv, "m:f:o:i:z:", kLongOptions, nullptr)) != -1) {
        switch (option) {
            case 'm':  // only the DNS mode exists; any argument leaves it selected
            case 'f':
            case 'o': break;
            default:
                std::fprintf(stderr, "invalid argument: '%c'\n", option);
                std::fprintf(stderr, "usage: %s <options>\n", argc > 0 ? argv[0] : "ombrel-dpi");
                status = 255;
                return false;
        }
    }
    return true;
}

}  // namespace

bool isStartedByAgent() {
    const std::string parent = "/proc/" + std::to_string(::getppid());
    const std::string_view wanted(kAgentProgramText);
    std::string cmdline;
    if (FSUtils::readFile(parent + "/cmdline", kMaxCmdlineBytes, cmdline).ok() &&
        cmdline.size() >= wanted.size() && cmdline.find(wanted) != std::string::npos) {
        return true;
    }
    // The agent starts this program itself, without a shell in between, so an agent started
    // through a relative path is still known by its executable.
    std::string executable;
    return FSUtils::readSymlink(parent + "/exe", executable).ok() &&
           executable.find(wanted) != std::string::npos;
}

int runDpiProgram(int argc, char** argv) {
    if (::geteuid() != 0) {
        return 3;
    }
    // The agent as it was at the start: checked below, and again once this process is tied to it.
    const pid_t agentPid = ::getppid();
    if (!isStartedByAgent()) {
        return 0;
    }
    // Running from before the handlers exist: a stop signal that arrives while the program sets
    // itself up then still ends it, instead of being overwritten when the capture starts.
    gRunning.store(true);
    installSignalHandlers();
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    int status = 0;
    if (!readOptions(argc, argv, status)) {
        return status;
    }

    const int socketFd = openPacketSocket();
    if (socketFd < 0) {
        std::fputs("Socket Error\n", stderr);
        return 1;
    }
    (void)attachDnsFilter(socketFd);  // without it the classification below still decides
    if (!dropRootRights("nobody")) {
        ::close(socketFd);
        return 1;
    }
    // A helper that outlives the agent would hold its packet socket with no one reading.
    if (!tieLifeToParent(agentPid)) {
        ::close(socketFd);
        return 1;
    }

    DnsPayloadQueue queue;
    DnsParserImpl parser;
    DnsCacheRepeatFilter repeats(DnsCache::instance());
    DnsHandlerThreadImpl handler(queue, parser, repeats, Agent::Clock::system(), gRunning,
                                 STDOUT_FILENO);
    std::thread worker([&handler] { handler.run(); });

    int exitStatus = 0;
    while (gRunning.load()) {
        const ssize_t received = ::recv(socketFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // Waits for the next frame rather than sleeping through it: while this loop
                // slept, a burst of responses overflowed the socket's buffer and was lost.
                pollfd watched{socketFd, POLLIN, 0};
                (void)::poll(&watched, 1, kIdleWaitMs);
                continue;
            }
            std::fprintf(stderr, "Recvfrom error %d\n", errno);
            exitStatus = 1;
            break;
        }
        const size_t length = static_cast<size_t>(received);
        if (length < kMinClassifiedFrameSize) {
            continue;
        }
        const std::optional<DnsMessageSpan> span = findDnsMessage(buffer.data(), length, AF_PACKET);
        if (!span) {
            continue;
        }
        auto payload = std::make_shared<DnsPayload>();
        payload->bytes.assign(buffer.data() + span->offset,
                              buffer.data() + span->offset + span->length);
        queue.push(std::move(payload));
    }

    ::close(socketFd);
    gRunning.store(false);
    worker.join();
    if (queue.dropped() > 0) {
        std::fprintf(stderr, "dropped %llu DNS messages\n",
                     static_cast<unsigned long long>(queue.dropped()));
    }
    return exitStatus;
}
