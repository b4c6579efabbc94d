#include "dpi/output/dns_handler_thread_impl.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dpi/output/dns_frame_builder.h"
#include "shared/file_utils.h"

DnsHandlerThreadImpl::DnsHandlerThreadImpl(DnsPayloadQueue& queue, DnsParser& parser,
                                           RepeatFilter& repeats, const Agent::Clock& clock,
                                           const std::atomic<bool>& running, int outputFd)
    : queue_(queue),
      parser_(parser),
      repeats_(repeats),
      clock_(clock),
      running_(running),
      outputFd_(outputFd) {}

void DnsHandlerThreadImpl::run() {
    while (running_.load()) {
        // Woken by the next message: a worker that slept through a burst let the queue overflow.
        const std::shared_ptr<DnsPayload> payload = queue_.waitPop(kIdleWaitMs);
        if (payload) {
            handle(*payload);
        }
    }
}

void DnsHandlerThreadImpl::handle(const DnsPayload& payload) {
    DnsRecords records;
    if (parser_.parse(payload.bytes.data(), payload.bytes.size(), records) != DnsParser::kParsed) {
        std::fprintf(stderr, "parse failed - %zu\n", payload.bytes.size());
        return;
    }
    // One reading serves every record of the message.
    const int64_t now = clock_.monotonicNs();
    DnsRecords reported;
    for (DnsRecord& record : records) {
        if (!record.isIpv6) {
            uint32_t address = 0;
            std::memcpy(&address, record.addr.data(), sizeof address);
            if (repeats_.isRepeat(address, record.name, now)) {
                continue;
            }
        }
        reported.push_back(std::move(record));
    }
    if (reported.empty()) {
        return;
    }

    std::vector<std::string> frames;
    size_t oversized = 0;
    buildDnsFrames(reported, frames, oversized);
    if (oversized > 0) {
        std::fprintf(stderr, "answers too long - %zu\n", oversized);
    }
    for (const std::string& frame : frames) {
        // A frame goes out whole or not at all as far as this program can tell: a partial write
        // is continued, so the reader never sees half a frame followed by the next one.
        const int error = FSUtils::writeAll(outputFd_, frame);
        if (error != 0) {
            std::fprintf(stderr, "write to stdout failed:%d", error);
            return;
        }
    }
}
