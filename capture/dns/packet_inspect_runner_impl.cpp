#include "capture/dns/packet_inspect_runner_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/logging/log.h"

namespace {
constexpr Agent::LogSite kLog{Agent::LogComponent::Dpi, 0x18fa5};
}  // namespace

PacketInspectRunnerImpl::PacketInspectRunnerImpl(PacketInspectSettings settings,
                                                 DnsAnswerSink& sink, const Agent::Clock& clock)
    : settings_(std::move(settings)), reader_(sink, clock) {}

PacketInspectRunnerImpl::~PacketInspectRunnerImpl() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool PacketInspectRunnerImpl::init() {
    worker_ = std::thread(&PacketInspectRunnerImpl::run, this);
    return true;
}

bool PacketInspectRunnerImpl::shutdown() {
    // The stop flag is set: the worker ends within about one look at it.
    if (worker_.joinable()) {
        worker_.join();
    }
    return true;
}

void PacketInspectRunnerImpl::run() {
    for (int budget = settings_.startBudget; budget > 0 && !stopRequested();) {
        startHelper();
        if (helper_.running()) {
            readRecords();
        }
        if (--budget == 0) {
            break;
        }
        const auto pauseEnd = std::chrono::steady_clock::now() + settings_.restartPause;
        while (!stopRequested() && std::chrono::steady_clock::now() < pauseEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopLookMs));
        }
    }
    helper_.stop();
    OMBREL_LOG('D', kLog, "{:02d} {:x}:283 ");
}

void PacketInspectRunnerImpl::startHelper() {
    reader_.reset();
    const Result started = helper_.start(settings_.program, {kHelperEnvironment});
    if (!started.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:102 {}", started.code);
        return;
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:106 ");
    const int fd = helper_.outputFd();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:113 {}", errno);
    }
}

void PacketInspectRunnerImpl::readRecords() {
    std::vector<uint8_t> buffer(kReadSize);
    while (helper_.running() && !stopRequested()) {
        pollfd watched{helper_.outputFd(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, kStopLookMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        const ssize_t count =
            ready < 0 ? -1 : ::read(helper_.outputFd(), buffer.data(), buffer.size());
        if (count > 0) {
            reader_.append(buffer.data(), static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        const int code = count == 0 ? -1 : errno;
        if (count < 0) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:142 {}", code);
        }
        // Bytes of a frame that the child never finished.
        OMBREL_LOG('W', kLog, "{:02d} {:x}:184 {} {}", reader_.pending(), code);
        helper_.stop();
    }
}
