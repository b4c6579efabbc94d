/*
 * Packs parsed records into protobuf DnsData bodies, each prefixed with DnsFrame's head.
 * buildDnsFrames keeps a running body size, counting each answer as its field tag, length varint
 * and payload. It flushes the body through appendFrame before an answer would push it past
 * kMaxBodySize.
 */
#include "dpi/output/dns_frame_builder.h"

#include <utility>

#include "dpi.pb.h"
#include "shared/dns_frame.h"
#include "shared/utf8_text.h"

namespace {

// One byte per 7 bits of value. For example, 127 needs 1 byte; for 300 the loop shifts once to 2
// and gives 2 bytes.
size_t varintSize(size_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// The bytes an answer adds to its DnsData: the field's tag byte, its length, the answer.
size_t encodedAnswerSize(const agentdpi::DnsAnswer& answer) {
    const size_t size = answer.ByteSizeLong();
    return 1 + varintSize(size) + size;
}

void appendFrame(agentdpi::DnsData& data, std::vector<std::string>& frames) {
    // An empty body is never emitted, so the final call after the loop adds nothing when the last
    // flush left no answers.
    if (data.answers_size() == 0) {
        return;
    }
    const std::string body = data.SerializeAsString();
    std::string frame;
    frame.reserve(DnsFrame::kHeadSize + body.size());
    DnsFrame::appendHead(frame, body.size());
    frame += body;
    frames.push_back(std::move(frame));
    // Clearing lets the same DnsData collect the next frame's answers.
    data.Clear();
}

}  // namespace

void buildDnsFrames(const DnsRecords& records, std::vector<std::string>& frames,
                    size_t& oversized) {
    agentdpi::DnsData data;
    size_t bodySize = 0;
    for (const DnsRecord& record : records) {
        agentdpi::DnsAnswer answer;
        answer.set_name(Agent::toValidUtf8(record.name));
        answer.set_addr(record.addr.data(), record.isIpv6 ? 16 : 4);
        const size_t answerSize = encodedAnswerSize(answer);
        if (answerSize > DnsFrame::kMaxBodySize) {
            ++oversized;
            continue;
        }
        if (bodySize + answerSize > DnsFrame::kMaxBodySize) {
            appendFrame(data, frames);
            bodySize = 0;
        }
        *data.add_answers() = std::move(answer);
        bodySize += answerSize;
    }
    appendFrame(data, frames);
}
