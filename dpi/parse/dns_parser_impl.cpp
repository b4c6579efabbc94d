/*
 * Reads a DNS response with a bounds check at each step: the 12-byte header, then the question
 * names, then the answers. A and AAAA answers become DnsRecords named after the first question.
 * decodeName walks labels and compression pointers recursively, limited by kMaxDepth. It gives
 * both the text length and the wire bytes the name takes at its offset, by which parseQuestions
 * and parseAnswers advance. Any exception turns the result into kRejected, and a set listener
 * still gets the records gathered so far.
 */
#include "dpi/parse/dns_parser_impl.h"

#include <algorithm>
#include <exception>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxQuestions = 4;
constexpr size_t kMaxAnswers = 20;
// Decoding depth at which a name fails: at most two pointers inside names are followed.
constexpr int kMaxDepth = 3;
// TYPE, CLASS, TTL and RDLENGTH behind an answer's owner name.
constexpr size_t kAnswerFixedSize = 10;
// QTYPE and QCLASS behind a question's name.
constexpr size_t kQuestionFixedSize = 4;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;

// Network byte order, high byte first: 0x01 0x1C gives 284.
uint16_t readBe16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Only both top bits set mark a pointer; other patterns are read as label lengths.
bool isPointer(uint8_t lengthByte) { return (lengthByte & 0xC0) == 0xC0; }

// The low 14 bits are the offset: 0xC0 0x0C gives 12, the first byte behind the header.
size_t pointerTarget(const uint8_t* at) { return readBe16(at) & 0x3FFF; }

// Returns the text length (0 for the root name) or -1. wireSize is the name's size at offset,
// counting a final pointer as two bytes.
int decodeName(std::string& out, size_t offset, const uint8_t* message, size_t length, int depth,
               size_t& wireSize) {
    // With kMaxDepth 3 only depths 0 to 2 decode, which also ends pointer loops.
    if (depth >= kMaxDepth || offset >= length) {
        return -1;
    }
    size_t at = offset;
    for (;;) {
        // Invariant: at < length.
        const uint8_t lengthByte = message[at];
        if (isPointer(lengthByte)) {
            // Both pointer bytes must lie inside the message.
            if (at + 1 >= length) {
                return -1;
            }
            const size_t target = pointerTarget(message + at);
            if (target < kHeaderSize) {
                return -1;
            }
            std::string tail;
            size_t tailWireSize = 0;
            const int tailLength =
                decodeName(tail, target, message, length, depth + 1, tailWireSize);
            // A tail result of -1 or 0 is passed up unchanged.
            if (tailLength <= 0) {
                return tailLength;
            }
            if (!out.empty()) {
                out.push_back('.');
            }
            out += tail;
            // The pointer ends the name on the wire. For example, a 3-byte label at offset 20 then
            // a pointer at 24 gives wireSize 24 + 2 - 20 = 6.
            wireSize = at + 2 - offset;
            return static_cast<int>(out.size());
        }
        // The byte behind the label (for the root label, the byte behind the zero) must exist.
        if (at + lengthByte + 1 >= length) {
            return -1;
        }
        if (lengthByte == 0) {
            // For example, labels of 3 and 7 bytes from offset 12 put the zero at 24, giving
            // wireSize 25 - 12 = 13.
            wireSize = at + 1 - offset;
            return static_cast<int>(out.size());
        }
        if (!out.empty()) {
            out.push_back('.');
        }
        // Label bytes are copied as they are, without escaping.
        out.append(reinterpret_cast<const char*>(message + at + 1), lengthByte);
        // The check above keeps the new position inside the message, which is the loop's
        // invariant.
        at += size_t{lengthByte} + 1;
    }
}

}  // namespace

// out is replaced by whatever was decoded, also when decoding fails.
int DnsParserImpl::readName(std::string& out, size_t offset, const uint8_t* message, size_t length,
                            size_t& wireSize) {
    std::string text;
    const int result = decodeName(text, offset, message, length, 0, wireSize);
    out = std::move(text);
    return result;
}

// Same checks without keeping the records; a set listener still receives them.
int DnsParserImpl::parse(const uint8_t* message, size_t length) {
    DnsRecords scratch;
    return parse(message, length, scratch);
}

int DnsParserImpl::parse(const uint8_t* message, size_t length, DnsRecords& records) {
    if (length < kHeaderSize) {
        return kRejected;
    }
    const uint16_t flags = readBe16(message + 2);
    // Any opcode but 0 is rejected. For example, flags 0x8180 give opcode 0 and the response bit.
    if (((flags >> 11) & 0xF) != 0) {
        return kRejected;
    }
    const bool isResponse = (flags & 0x8000) != 0;
    const size_t questionCount = readBe16(message + 4);
    const size_t answerCount = readBe16(message + 6);
    // Queries and answerless responses are accepted with no records and never reach the count
    // limits.
    if (!isResponse || answerCount == 0) {
        return kParsed;
    }
    // More than 4 questions or 20 answers is rejected before any name is read.
    if (questionCount > kMaxQuestions || answerCount > kMaxAnswers) {
        return kRejected;
    }

    int result = kParsed;
    try {
        std::vector<std::string> questions;
        size_t answerStart = kHeaderSize;
        if (parseQuestions(message, length, questionCount, questions, answerStart) < 0) {
            result = kRejected;
        } else {
            // Every record is named after the first question; with no question, the first answer's
            // owner stands in.
            std::string reportingName = questions.empty() ? std::string() : questions.front();
            parseAnswers(message, length, answerStart, answerCount, std::move(reportingName),
                         records);
        }
    } catch (const std::exception&) {
        result = kRejected;
    }
    // The listener also runs for a rejected message, with the records gathered before the failure.
    if (listener_ != nullptr && !records.empty()) {
        listener_->onRecords(records);
    }
    return result;
}

int DnsParserImpl::parseQuestions(const uint8_t* message, size_t length, size_t count,
                                  std::vector<std::string>& names, size_t& answerStart) {
    size_t at = kHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        // at never exceeds length, since each step is checked against the remaining bytes, so this
        // cannot wrap.
        const size_t remaining = length - at;
        // A question needs at least one name byte besides QTYPE and QCLASS.
        if (remaining <= kQuestionFixedSize) {
            return -1;
        }
        std::string name;
        size_t wireSize = 0;
        const int nameLength = readName(name, at, message, length, wireSize);
        // A root name fails, as does a name whose fixed fields would run past the end.
        if (nameLength < 1 || wireSize + kQuestionFixedSize > remaining) {
            return -1;
        }
        names.push_back(std::move(name));
        at += wireSize + kQuestionFixedSize;
    }
    answerStart = at;
    return static_cast<int>(at - kHeaderSize);
}

void DnsParserImpl::parseAnswers(const uint8_t* message, size_t length, size_t start, size_t count,
                                 std::string reportingName, DnsRecords& records) {
    // The smallest answer: a one-byte root owner, the fixed fields, no data; anything shorter
    // cannot hold a usable answer.
    constexpr size_t kMinAnswerSize = 13;
    size_t at = start;
    for (size_t i = 0; i < count; ++i) {
        const size_t remaining = length - at;
        if (remaining < kMinAnswerSize) {
            return;
        }
        std::string owner;
        size_t ownerSize = 0;
        int ownerLength = 0;
        // A pointer owner takes 2 bytes and is decoded from its target at depth 0.
        if (isPointer(message[at])) {
            // An owner pointer may point anywhere in the message, the header included.
            size_t unused = 0;
            ownerLength = readName(owner, pointerTarget(message + at), message, length, unused);
            ownerSize = 2;
        } else {
            ownerLength = readName(owner, at, message, length, ownerSize);
        }
        // A broken answer ends the section; the records already appended stay and the result
        // remains kParsed.
        if (ownerLength < 1 || ownerSize + kAnswerFixedSize > remaining) {
            return;
        }
        const uint8_t* fixed = message + at + ownerSize;
        const uint16_t type = readBe16(fixed);
        // RDLENGTH sits 8 bytes in, behind TYPE, CLASS and TTL.
        const size_t dataLength = readBe16(fixed + 8);
        // For example, a pointer owner, the fixed fields and 4 data bytes need 16 remaining bytes.
        if (ownerSize + kAnswerFixedSize + dataLength > remaining) {
            return;
        }
        if (reportingName.empty()) {
            reportingName = owner;
        }
        const uint8_t* data = fixed + kAnswerFixedSize;
        if (type == kTypeA || type == kTypeAaaa) {
            const bool isIpv6 = type == kTypeAaaa;
            const size_t addressSize = isIpv6 ? 16 : 4;
            // Longer data is taken up to the address size; shorter data ends the section.
            if (dataLength < addressSize) {
                return;
            }
            DnsRecord record;
            record.name = reportingName;
            record.isIpv6 = isIpv6;
            std::copy(data, data + addressSize, record.addr.begin());
            records.push_back(std::move(record));
        }
        // Every answer advances by its full size, so answers of other types are stepped over.
        at += ownerSize + kAnswerFixedSize + dataLength;
    }
}
