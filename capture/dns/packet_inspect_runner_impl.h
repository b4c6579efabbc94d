#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "capture/dns/dns_answer_sink.h"
#include "capture/dns/dns_frame_reader.h"
#include "capture/dns/helper_process.h"
#include "capture/packet_inspect_runner.h"
#include "shared/clock.h"

struct PacketInspectSettings {
    std::string program;  // <root>/bin/ombrel-dpi
    // The pause before the helper is started again after an end: it starts at firstRestartPause
    // and doubles with every end that follows a short run (shorter than restartPause), up to
    // restartPause.
    std::chrono::milliseconds restartPause{30000};
    std::chrono::milliseconds firstRestartPause{1000};
    // How long the helper may stay held stopped (by a stop signal or a tracer) before it is
    // replaced.
    std::chrono::milliseconds stoppedLimit{20000};
    // Test seam: waits out the pause before a restart, or less when a stop is requested, and
    // answers whether one was. Unset: the wait on the module's stop flag.
    std::function<bool(std::chrono::milliseconds pause)> waitBeforeRestart;
};

// Starts the DNS inspection program, reads its frames and hands every IPv4 answer to the sink.
// The program runs under a user that other processes share, so they can signal it: however often
// it ends or is held stopped, it is started again, with pauses that grow to restartPause, and
// every such end is logged in words.
// Threads: one worker, started by init() and joined by shutdown(); it alone touches the child.
// unexpectedEnds from any thread.
class PacketInspectRunnerImpl final : public PacketInspectRunner {
public:
    // The child's whole environment.
    static constexpr const char* kHelperEnvironment = "TERM=VT100";
    static constexpr size_t kReadSize = 8192;
    // How often the worker looks at the stop flag while it waits for the helper's output.
    static constexpr int kStopLookMs = 100;
    // How often a running helper's state is looked at.
    static constexpr int kStateLookMs = 1000;
    // How long a helper whose output ended gets to end by itself before it is ended.
    static constexpr int kEndWaitMs = 500;

    PacketInspectRunnerImpl(PacketInspectSettings settings, DnsAnswerSink& sink,
                            const Agent::Clock& clock);
    ~PacketInspectRunnerImpl() override;

    std::string getName() override { return "DPI"; }
    bool init() override;
    bool shutdown() override;

    // How often the helper ended, or was found stopped, without the runner asking it to.
    uint64_t unexpectedEnds() const { return unexpectedEnds_.load(); }

private:
    // Why readRecords returned.
    enum class ReadEnd { Stop, OutputEnded, HelperStopped };

    void run();
    void startHelper();
    // Reads until the child's output ends, a read fails, the child stays stopped too long or a
    // stop is requested.
    ReadEnd readRecords();
    // Ends the helper after it left readRecords other than by a stop request, and logs how it
    // ended.
    void endHelper(ReadEnd why);
    bool stopRequested() { return stopFlag().get(); }

    const PacketInspectSettings settings_;
    DnsFrameReader reader_;
    HelperProcess helper_;
    std::atomic<uint64_t> unexpectedEnds_{0};
    std::thread worker_;
};
