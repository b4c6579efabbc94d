#pragma once

#include <atomic>

#include "dpi/output/dns_payload_queue.h"
#include "dpi/output/repeat_filter.h"
#include "dpi/parse/dns_parser.h"
#include "shared/clock.h"

// The worker of ombrel-dpi: parses the queued DNS messages, drops the IPv4 answers already
// reported, and writes the rest as frames to the output descriptor (the pipe the agent reads).
// Threads: run() on the worker thread that the program's entry starts and joins; handle() on the
// caller's thread.
class DnsHandlerThreadImpl {
public:
    // The longest wait for a message before the running flag is looked at again.
    static constexpr int kIdleWaitMs = 50;

    DnsHandlerThreadImpl(DnsPayloadQueue& queue, DnsParser& parser, RepeatFilter& repeats,
                         const Agent::Clock& clock, const std::atomic<bool>& running, int outputFd);

    // Handles queued messages until `running` is found clear between two messages; what is still
    // queued then stays in the queue.
    void run();

    // One message: parse, suppress repeats, write its frames whole. Failures are printed on
    // standard error (discarded when the agent runs the program) and end the message.
    void handle(const DnsPayload& payload);

private:
    DnsPayloadQueue& queue_;
    DnsParser& parser_;
    RepeatFilter& repeats_;
    const Agent::Clock& clock_;
    const std::atomic<bool>& running_;
    const int outputFd_;
};
