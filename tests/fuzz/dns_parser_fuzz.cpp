// libFuzzer target: any bytes as a DNS message, and as a captured frame (with and without its
// Ethernet header) whose DNS message is then parsed. Built with clang and the address and
// undefined-behaviour sanitizers; a broken promise of the parser ends the run like a crash.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "dpi/capture/frame_classifier.h"
#include "dpi/parse/dns_parser_impl.h"
#include "tests/fuzz/support/fuzz_check.h"

namespace {

void parseMessage(const uint8_t* data, size_t size) {
    DnsParserImpl parser;
    DnsRecords records;
    const int result = parser.parse(data, size, records);
    check(result == DnsParser::kParsed || result == DnsParser::kRejected);
    check(records.size() <= 20);
    for (const DnsRecord& record : records) {
        check(!record.name.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    parseMessage(data, size);
    for (const int family : {AF_PACKET, AF_INET}) {
        if (const auto span = findDnsMessage(data, size, family)) {
            check(span->offset <= size && span->length <= size - span->offset);
            parseMessage(data + span->offset, span->length);
        }
    }
    return 0;
}
