/*
 * Reassembles the helper's framed output across reads and turns each frame's IPv4 answers into
 * sink calls. append adds the new bytes to one buffer and walks whole frames from its front. A
 * head that fails the magic or size test makes it jump to the next possible head. Each complete
 * body goes to handleBody. The consumed prefix is then erased, so a partial frame waits for the
 * next append.
 */
#include "capture/dns/dns_frame_reader.h"

#include <cstring>
#include <string>

#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "dpi.pb.h"
#include "shared/dns_frame.h"
#include "shared/string_utils.h"

namespace {
constexpr Agent::LogSite kLog{Agent::LogComponent::Dpi, 0x18fa5};
constexpr size_t kIpv4AddressSize = 4;
}  // namespace

// Only references are kept: the sink and the clock must outlive the reader.
DnsFrameReader::DnsFrameReader(DnsAnswerSink& sink, const Agent::Clock& clock)
    : sink_(sink), clock_(clock) {}

void DnsFrameReader::append(const uint8_t* data, size_t length) {
    buffer_.insert(buffer_.end(), data, data + length);
    size_t at = 0;
    while (buffer_.size() - at >= DnsFrame::kHeadSize) {
        const uint8_t* head = buffer_.data() + at;
        if (!DnsFrame::hasMagic(head)) {
            OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:203 {}{}", static_cast<char>(head[0]),
                               static_cast<char>(head[1]));  // the two bytes in place of "DS"
            at = resync(at + 1);
            continue;
        }
        const size_t size = DnsFrame::bodySize(head);
        if (!DnsFrame::bodySizeAccepted(size)) {
            OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:208 {}", size);  // a body size out of bounds
            at = resync(at + 1);
            continue;
        }
        const size_t remaining = buffer_.size() - at;
        // The loop test guarantees remaining >= kHeadSize, so this subtraction cannot wrap.
        if (remaining - DnsFrame::kHeadSize < size) {
            break;  // the rest of the frame comes with a later read
        }
        handleBody(head + DnsFrame::kHeadSize, size, remaining);
        // A body that fails to parse is still skipped by its stated size, so one bad frame does
        // not throw the stream out of step.
        at += DnsFrame::kHeadSize + size;
    }
    // One erase per call rather than per frame. Bytes from at onward are a frame still arriving,
    // or a lone kMagic0 that resync kept.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

size_t DnsFrameReader::resync(size_t from) const {
    for (size_t i = from; i < buffer_.size(); ++i) {
        if (buffer_[i] == DnsFrame::kMagic0 &&
            (i + 1 == buffer_.size() || buffer_[i + 1] == DnsFrame::kMagic1)) {
            return i;
        }
    }
    return buffer_.size();
}

void DnsFrameReader::handleBody(const uint8_t* body, size_t size, size_t remaining) {
    agentdpi::DnsData data;
    if (!data.ParseFromArray(body, static_cast<int>(size))) {
        // The bytes left, and that they did not parse.
        OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:221 {} {}", remaining, false);
        return;
    }
    // Read once per frame, so every answer of the frame gets the same time.
    const int64_t now = clock_.monotonicNs();
    for (const agentdpi::DnsAnswer& answer : data.answers()) {
        // Only four-byte addresses pass. Answers of any other length, such as 16-byte IPv6
        // addresses, are dropped without a log.
        if (answer.addr().size() != kIpv4AddressSize) {
            continue;
        }
        uint32_t address = 0;
        std::memcpy(&address, answer.addr().data(), sizeof address);
        sink_.addDnsAnswer(address, answer.name(), now);
        OMBREL_LOG_LIMITED('T', kLog, "{:02d} {:x}:234 {} {}", address,
                           Agent::escapeForLog(answer.name()));  // address as a number, name
    }
}
