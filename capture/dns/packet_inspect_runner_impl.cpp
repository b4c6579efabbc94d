#include "capture/dns/packet_inspect_runner_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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
    const std::chrono::milliseconds longest = settings_.restartPause;
    const std::chrono::milliseconds first = std::min(settings_.firstRestartPause, longest);
    std::chrono::milliseconds pause = first;
    while (!stopRequested()) {
        startHelper();
        const auto started = std::chrono::steady_clock::now();
        const ReadEnd why = helper_.running() ? readRecords() : ReadEnd::OutputEnded;
        if (why == ReadEnd::Stop) {
            break;
        }
        endHelper(why);
        // A helper that ran a good while ended by chance, not in a loop: back to a short pause.
        if (std::chrono::steady_clock::now() - started >= longest) {
            pause = first;
        }
        const bool stopped = settings_.waitBeforeRestart
                                 ? settings_.waitBeforeRestart(pause)
                                 : stopFlag().waitFor(true, static_cast<int>(pause.count()));
        if (stopped) {
            break;
        }
        pause = std::min(pause * 2, longest);
    }
    (void)helper_.stop(0);                      // a stop request ends the helper; that is no news
    OMBREL_LOG('D', kLog, "{:02d} {:x}:283 ");  // the runner ends
}

void PacketInspectRunnerImpl::startHelper() {
    reader_.reset();
    const Result started = helper_.start(settings_.program, {kHelperEnvironment});
    if (!started.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:102 {}", started.code);  // no helper: the code
        return;
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:106 ");  // the helper started
    const int fd = helper_.outputFd();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:113 {}", errno);  // its output stays blocking
    }
}

PacketInspectRunnerImpl::ReadEnd PacketInspectRunnerImpl::readRecords() {
    using Steady = std::chrono::steady_clock;
    // A helper held stopped reads nothing while it looks alive; its state tells.
    const auto stateLook =
        std::min(std::chrono::milliseconds(kStateLookMs), settings_.stoppedLimit);
    auto nextStateLook = Steady::now() + stateLook;
    std::optional<Steady::time_point> stoppedSince;

    std::vector<uint8_t> buffer(kReadSize);
    while (!stopRequested()) {
        const auto now = Steady::now();
        if (now >= nextStateLook) {
            nextStateLook = now + stateLook;
            if (!helper_.isStopped()) {
                stoppedSince.reset();
            } else if (!stoppedSince) {
                stoppedSince = now;
            } else if (now - *stoppedSince >= settings_.stoppedLimit) {
                return ReadEnd::HelperStopped;
            }
        }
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
            OMBREL_LOG('D', kLog, "{:02d} {:x}:142 {}", code);  // the read's error
        }
        // Bytes of a frame that the child never finished, and the read's code.
        OMBREL_LOG('W', kLog, "{:02d} {:x}:184 {} {}", reader_.pending(), code);
        return ReadEnd::OutputEnded;
    }
    return ReadEnd::Stop;
}

void PacketInspectRunnerImpl::endHelper(ReadEnd why) {
    const pid_t pid = helper_.pid();
    if (pid <= 0) {
        return;  // it never started; the start failure is logged
    }
    if (why == ReadEnd::HelperStopped) {
        (void)helper_.stop(0);  // the end is ours; the stop is the news
        const uint64_t ends = ++unexpectedEnds_;
        OMBREL_LOG('W', kLog,
                   "{:02d} {:x}:188 DNS helper {} was held stopped for {} ms and no longer read; "
                   "it is replaced ({} unexpected ends so far)",
                   pid, settings_.stoppedLimit.count(), ends);
        return;
    }
    const HelperEnd end = helper_.stop(kEndWaitMs);
    const uint64_t ends = ++unexpectedEnds_;
    if (end.requested) {
        OMBREL_LOG('W', kLog,
                   "{:02d} {:x}:192 DNS helper {} closed its output without ending and was ended: "
                   "{} ({} unexpected ends so far)",
                   pid, end.describe(), ends);
    } else {
        OMBREL_LOG('W', kLog,
                   "{:02d} {:x}:196 DNS helper {} ended unexpectedly: {} ({} unexpected ends so "
                   "far)",
                   pid, end.describe(), ends);
    }
}
