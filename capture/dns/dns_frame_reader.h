#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/dns/dns_answer_sink.h"
#include "shared/clock.h"

// Reads the frames of the helper's output (shared/dns_frame.h) as the bytes arrive, whatever the
// pipe's read boundaries: a frame cut by a read is completed by the next. The IPv4 answers of
// every whole frame go to the sink. A body that does not parse costs only its own frame; a head
// that is not a frame's (no "DS", a length outside 1..8192) is logged and skipped up to the next
// "DS".
// Threads: the runner's worker only.
class DnsFrameReader {
public:
    DnsFrameReader(DnsAnswerSink& sink, const Agent::Clock& clock);

    void append(const uint8_t* data, size_t length);

    // Bytes held for a frame not yet whole.
    size_t pending() const { return buffer_.size(); }

    // Forgets held bytes: the next output starts a new stream.
    void reset() { buffer_.clear(); }

private:
    void handleBody(const uint8_t* body, size_t size, size_t remaining);
    // The first position at or after `from` where a head may start.
    size_t resync(size_t from) const;

    DnsAnswerSink& sink_;
    const Agent::Clock& clock_;
    std::vector<uint8_t> buffer_;
};
