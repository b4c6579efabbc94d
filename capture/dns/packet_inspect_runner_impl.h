#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "capture/dns/dns_answer_sink.h"
#include "capture/dns/dns_frame_reader.h"
#include "capture/dns/helper_process.h"
#include "capture/packet_inspect_runner.h"
#include "shared/clock.h"

struct PacketInspectSettings {
    std::string program;  // <root>/bin/ombrel-dpi
    int startBudget = 20;
    std::chrono::milliseconds restartPause{30000};
};

// Starts the DNS inspection program, reads its frames and hands every IPv4 answer to the sink.
// The program is started again after it ends, `startBudget` times in all, `restartPause` apart.
// Threads: one worker, started by init() and joined by shutdown(); it alone touches the child.
class PacketInspectRunnerImpl final : public PacketInspectRunner {
public:
    // The child's whole environment.
    static constexpr const char* kHelperEnvironment = "TERM=VT100";
    static constexpr size_t kReadSize = 8192;
    // How often the worker looks at the stop flag while it waits.
    static constexpr int kStopLookMs = 100;

    PacketInspectRunnerImpl(PacketInspectSettings settings, DnsAnswerSink& sink,
                            const Agent::Clock& clock);
    ~PacketInspectRunnerImpl() override;

    std::string getName() override { return "DPI"; }
    bool init() override;
    bool shutdown() override;

private:
    void run();
    void startHelper();
    // Reads until the child's output ends, a read fails or a stop is requested.
    void readRecords();
    bool stopRequested() { return stopFlag().get(); }

    const PacketInspectSettings settings_;
    DnsFrameReader reader_;
    HelperProcess helper_;
    std::thread worker_;
};
