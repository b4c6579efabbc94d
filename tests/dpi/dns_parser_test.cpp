/*
 * Checks the DNS response parser against handmade messages built from the support helpers. Each
 * message is copied into a GuardedBytes buffer and parsed by a fresh DnsParserImpl. Each Case
 * pairs a message with the value parse must return (0 or -1) and the records it must yield,
 * compared in order by name, address bytes and IPv6 flag. Three table-driven tests cover, in turn,
 * the header limits, which answers are reported and under which name, and how names and
 * compression pointers are bounded. A last test checks that the listener form of parse delivers
 * only non-empty record batches.
 */
#include "dpi/parse/dns_parser_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/dns_message.h"
#include "tests/support/guarded_bytes.h"

namespace {

using namespace TestSupport;

// One record the parser must yield. The address is given as text and turned into bytes by
// addressBytes before comparison.
struct Expected {
    std::string name;
    std::string address;  // text form
};

// `result` is what parse must return. `records` is checked even when that is -1, so a refused
// message must also leave the list empty.
struct Case {
    const char* what;
    std::string message;
    int result;
    std::vector<Expected> records;
};

// A response header with the given question and answer counts, to which the cases append the
// sections themselves.
std::string response(uint16_t questions, uint16_t answers) {
    return dnsHeader(kDnsResponseFlags, questions, answers);
}

// An A answer whose owner is passed in already encoded, either as labels or as a pointer.
std::string a(const std::string& owner, const char* address) {
    return dnsAnswer(owner, kDnsTypeA, addressBytes(address));
}

// The question's name starts at offset 12, just behind the header, so kToQuestion is a pointer
// that names it.
const std::string kQuestion = dnsQuestion(dnsName("example.com"));
const std::string kToQuestion = dnsPointer(12);

// The record's first 4 or 16 address bytes as a string, in the same form addressBytes returns.
std::string addressText(const DnsRecord& record) {
    const size_t size = record.isIpv6 ? 16 : 4;
    return std::string(reinterpret_cast<const char*>(record.addr.data()), size);
}

// The size is asserted first so that the loop can never index past `expected`. SCOPED_TRACE names
// the record that failed.
void expectRecords(const DnsRecords& records, const std::vector<Expected>& expected) {
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].name, expected[i].name);
        EXPECT_EQ(addressText(records[i]), addressBytes(expected[i].address));
        // A colon in the expected text is what marks an IPv6 address.
        EXPECT_EQ(records[i].isIpv6, expected[i].address.find(':') != std::string::npos);
    }
}

// Parses the case's message and checks its result and records.
void expectCase(const Case& c) {
    SCOPED_TRACE(c.what);
    // A new parser for each case, so no state from one message carries over to the next.
    DnsParserImpl parser;
    DnsRecords records;
    const GuardedBytes message(c.message);
    // The length comes from the case's string, so a message cut with substr is parsed only up to
    // its cut.
    EXPECT_EQ(parser.parse(message.data(), c.message.size(), records), c.result);
    expectRecords(records, c.records);
}

// Twenty answers and four questions are the most that are accepted. One more of either refuses the
// whole message from the header counts alone, before any answer is read. A query, or a response
// with no answers, yields 0 without looking further, even when the question bytes are missing.
TEST(DnsParser, HeaderRulesDecideBeforeAnyAnswerIsRead) {
    // One question followed by twenty A answers that all point at it: the largest answer count
    // that still parses.
    std::string twentyAnswers = response(1, 20) + kQuestion;
    std::vector<Expected> twenty;
    for (int i = 0; i < 20; ++i) {
        twentyAnswers += a(kToQuestion, "192.0.2.7");
        twenty.push_back({"example.com", "192.0.2.7"});
    }
    // "11 bytes" is one short of a header and fails. "five questions and an answer" fails even
    // though the message ends after its first question.
    const Case cases[] = {
        {"11 bytes", response(0, 0).substr(0, 11), -1, {}},
        {"bare response header", response(0, 0), 0, {}},
        {"query with counts", dnsHeader(kDnsQueryFlags, 9, 30) + kQuestion, 0, {}},
        // The opcode is the four bits 11 to 14; any of them set refuses the message.
        {"inverse query opcode", dnsHeader(kDnsResponseFlags | 0x0800, 1, 1) + kQuestion, -1, {}},
        {"status opcode", dnsHeader(kDnsResponseFlags | 0x1000, 1, 1) + kQuestion, -1, {}},
        {"opcode 8", dnsHeader(kDnsResponseFlags | 0x4000, 1, 1) + kQuestion, -1, {}},
        {"opcode 15", dnsHeader(kDnsResponseFlags | 0x7800, 1, 1) + kQuestion, -1, {}},
        {"four questions and an answer",
         response(4, 1) + kQuestion + kQuestion + kQuestion + kQuestion +
             a(kToQuestion, "192.0.2.7"),
         0,
         {{"example.com", "192.0.2.7"}}},
        {"five questions, no answer", response(5, 0), 0, {}},
        {"five questions and an answer", response(5, 1) + kQuestion, -1, {}},
        {"five whole questions and an answer",
         response(5, 1) + kQuestion + kQuestion + kQuestion + kQuestion + kQuestion +
             a(kToQuestion, "192.0.2.7"),
         -1,
         {}},
        {"21 answers", response(1, 21) + kQuestion, -1, {}},
        {"20 answers", twentyAnswers, 0, twenty},
    };
    // Each case runs under its own trace, so a failure names the case.
    for (const Case& c : cases) {
        expectCase(c);
    }
}

// Address answers are reported under the question's name, whatever owner they carry, and the walk
// over the answers stops at the first malformed one. Records found before that point are kept, and
// the result stays 0.
TEST(DnsParser, AddressAnswersAreReportedUnderTheNameAsked) {
    // "alias.example.net", the CNAME's data, stands behind the header, the question, the CNAME's
    // two-byte owner and its ten fixed bytes.
    const uint16_t aliasOffset = static_cast<uint16_t>(12 + kQuestion.size() + 2 + 10);
    const std::string cname = dnsAnswer(kToQuestion, kDnsTypeCname, dnsName("alias.example.net"));
    const std::string aaaa = dnsAnswer(kToQuestion, kDnsTypeAaaa, addressBytes("2001:db8::1"));
    // Two A answers. Cutting 3 bytes leaves the second one's address incomplete, so only the first
    // is reported.
    const std::string full =
        response(1, 2) + kQuestion + a(kToQuestion, "192.0.2.1") + a(kToQuestion, "192.0.2.2");
    // A 16-byte A answer is read as its first four bytes: 20 01 0d b8 give 32.1.13.184. A 4-byte
    // AAAA answer stops the walk, so the A answer behind it is lost too.
    const Case cases[] = {
        {"CNAME chain",
         response(1, 3) + kQuestion + cname + a(dnsPointer(aliasOffset), "192.0.2.1") +
             a(dnsPointer(aliasOffset), "192.0.2.2"),
         0,
         {{"example.com", "192.0.2.1"}, {"example.com", "192.0.2.2"}}},
        {"IPv6 beside IPv4",
         response(1, 2) + kQuestion + aaaa + a(kToQuestion, "192.0.2.3"),
         0,
         {{"example.com", "2001:db8::1"}, {"example.com", "192.0.2.3"}}},
        {"no question: the first owner names all, even a CNAME's",
         response(0, 2) + dnsAnswer(dnsName("first.test"), kDnsTypeCname, dnsName("b.test")) +
             a(dnsName("other.test"), "192.0.2.4"),
         0,
         {{"first.test", "192.0.2.4"}}},
        {"second answer cut short",
         full.substr(0, full.size() - 3),
         0,
         {{"example.com", "192.0.2.1"}}},
        {"A with three data bytes stops the walk",
         response(1, 3) + kQuestion + a(kToQuestion, "192.0.2.5") +
             dnsAnswer(kToQuestion, kDnsTypeA, "abc") + a(kToQuestion, "192.0.2.6"),
         0,
         {{"example.com", "192.0.2.5"}}},
        {"A with sixteen data bytes gives the first four",
         response(1, 1) + kQuestion +
             dnsAnswer(kToQuestion, kDnsTypeA, addressBytes("2001:db8::5")),
         0,
         {{"example.com", "32.1.13.184"}}},
        // The authority and additional sections are never read, whatever they hold.
        {"a record behind the answers counted",
         response(1, 1) + kQuestion + a(kToQuestion, "192.0.2.8") + a(kToQuestion, "192.0.2.9"),
         0,
         {{"example.com", "192.0.2.8"}}},
        {"AAAA with four data bytes stops the walk",
         response(1, 2) + kQuestion + dnsAnswer(kToQuestion, kDnsTypeAaaa, "abcd") +
             a(kToQuestion, "192.0.2.7"),
         0,
         {}},
    };
    // Each case runs under its own trace, so a failure names the case.
    for (const Case& c : cases) {
        expectCase(c);
    }
}

// Names must stay inside the message and may not end in the root reached through a pointer. A
// pointer inside a name must lead past the header, and at most two pointers are followed. An owner
// name is stepped over only up to its first pointer.
TEST(DnsParser, NamesStayInsideTheMessageAndPointersCannotLoop) {
    // Offset 5 is QDCOUNT's low byte: with QDCOUNT 1 and NSCOUNT 0x4100 the bytes from there read
    // as the labels "\0" and "A".
    std::string headerName = response(1, 1);
    // Byte 8 is NSCOUNT's high byte, which makes the header bytes from offset 5 decode as a name.
    headerName[8] = 'A';
    const std::string q = kQuestion;
    // The offset just behind the first A answer: header, question, owner pointer, 10 fixed bytes
    // and 4 address bytes, which is 45 with a 17-byte question.
    const uint16_t behindOneAnswer = static_cast<uint16_t>(12 + q.size() + 2 + 10 + 4);
    // Placed at behindOneAnswer, the first pointer leads to the second, and the second leads back
    // to the first.
    const std::string loop = dnsPointer(behindOneAnswer + 2) + dnsPointer(behindOneAnswer);
    // The first owner is "www" followed by a pointer. The second answer is found only if the owner
    // is measured as 4 label bytes plus a 2-byte pointer.
    const std::string labelsThenPointer = response(1, 2) + q +
                                          a("\x03www" + dnsPointer(12), "192.0.2.1") +
                                          a(kToQuestion, "192.0.2.2");
    // The owner is 14 bytes long. Cutting 13 of the 14 bytes behind it leaves a single byte of the
    // fixed fields.
    const std::string longOwner = response(1, 1) + q + a(dnsName("abcdefghijkl"), "192.0.2.3");
    // Names chained by pointers, carried as a CNAME's data: "d", then "c" -> d, then "b" -> c.
    const uint16_t dAt = static_cast<uint16_t>(12 + q.size() + 2 + 10);
    const uint16_t cAt = static_cast<uint16_t>(dAt + 3);
    const uint16_t bAt = static_cast<uint16_t>(cAt + 4);
    const std::string chain = std::string("\x01" "d") + std::string(1, '\0') + "\x01" "c" +
                              dnsPointer(dAt) + "\x01" "b" + dnsPointer(cAt);
    // Two answers are counted, but only the CNAME is present: each case appends the second answer
    // itself.
    const std::string chained = response(1, 2) + q + dnsAnswer(kToQuestion, kDnsTypeCname, chain);
    // The zero byte that ends the question's name.
    const uint16_t questionZero = static_cast<uint16_t>(12 + dnsName("example.com").size() - 1);
    // 64 (0x40) and 191 (0xBF) each have only one of the two top bits set, so they are read as
    // label lengths.
    const std::string label64(64, 'a');
    const std::string label191(191, 'b');
    // ARCOUNT 13: from offset 11, the header's last byte, the bytes read as one label of 13 bytes
    // (the question's name) that ends where the question's type begins.
    std::string lastHeaderByte = response(1, 1);
    // Byte 11 is ARCOUNT's low byte.
    lastHeaderByte[11] = 13;
    // A failed owner name ends the walk with result 0 and no records. A failed question name
    // refuses the message with -1.
    const Case cases[] = {
        {"owner pointer into the header is read there",
         headerName + q + a(dnsPointer(5), "192.0.2.9"),
         0,
         {{"example.com", "192.0.2.9"}}},
        {"pointer inside a name may not point into the header",
         response(1, 1) + q + a("\x03www" + dnsPointer(5), "192.0.2.9"),
         0,
         {}},
        {"pointer inside a name may not point at the header's last byte",
         lastHeaderByte + q + a("\x03www" + dnsPointer(11), "192.0.2.9"),
         0,
         {}},
        {"owner of labels ending in a pointer is measured up to the pointer",
         labelsThenPointer,
         0,
         {{"example.com", "192.0.2.1"}, {"example.com", "192.0.2.2"}}},
        {"question ending in a pointer is measured up to the pointer",
         dnsHeader(kDnsResponseFlags, 2, 1) + q + dnsQuestion("\x03www" + dnsPointer(12)) +
             a(kToQuestion, "192.0.2.4"),
         0,
         {{"example.com", "192.0.2.4"}}},
        {"first question of labels and a pointer forward names the records, joined by a dot",
         dnsHeader(kDnsResponseFlags, 2, 1) +
             dnsQuestion("\x03www" + dnsPointer(static_cast<uint16_t>(12 + 10))) + q +
             a(kToQuestion, "192.0.2.7"),
         0,
         {{"www.example.com", "192.0.2.7"}}},
        {"question of one letter",
         response(1, 1) + dnsQuestion(dnsName("z")) + a(kToQuestion, "192.0.2.3"),
         0,
         {{"z", "192.0.2.3"}}},
        {"owner of one letter, no question",
         response(0, 1) + a(dnsName("y"), "192.0.2.4"),
         0,
         {{"y", "192.0.2.4"}}},
        // Only both top bits make a pointer: lengths 64 to 191 are labels.
        {"question label of 64 bytes",
         response(1, 1) + dnsQuestion(dnsName(label64)) + a(kToQuestion, "192.0.2.1"),
         0,
         {{label64, "192.0.2.1"}}},
        {"owner label of 191 bytes",
         response(0, 1) + a(dnsName(label191), "192.0.2.2"),
         0,
         {{label191, "192.0.2.2"}}},
        // A pointer to the root name fails the name, whatever labels stand before it ("www.").
        {"owner of labels ending in a pointer to the root name",
         response(1, 2) + q + a("\x03www" + dnsPointer(questionZero), "192.0.2.1") +
             a(kToQuestion, "192.0.2.2"),
         0,
         {}},
        // The pointer leads to the question's own type, whose first byte is zero.
        {"question of labels ending in a pointer to the root name",
         response(1, 1) + dnsQuestion("\x03www" + dnsPointer(12 + 6)) +
             a(kToQuestion, "192.0.2.1"),
         -1,
         {}},
        {"pointer whose second byte is the message's last",
         response(1, 1) + q + a(dnsPointer(behindOneAnswer), "192.0.2.8") + "\x01" "z" +
             dnsPointer(12),
         0,
         {{"example.com", "192.0.2.8"}}},
        {"pointer cut after its first byte",
         response(1, 1) + q + a(dnsPointer(behindOneAnswer), "192.0.2.8") + "\x01" "z" +
             dnsPointer(12).substr(0, 1),
         0,
         {}},
        {"question ending exactly at the message's end", response(1, 1) + q, 0, {}},
        {"question one byte short of its class",
         response(1, 1) + q.substr(0, q.size() - 1),
         -1,
         {}},
        {"two pointers inside a name are followed",
         chained + a("\x01" "x" + dnsPointer(cAt), "192.0.2.6"),
         0,
         {{"example.com", "192.0.2.6"}}},
        {"a third pointer inside a name fails",
         chained + a("\x01" "x" + dnsPointer(bAt), "192.0.2.6"),
         0,
         {}},
        {"two pointers at each other",
         response(1, 1) + q + a(dnsPointer(behindOneAnswer), "192.0.2.5") + loop,
         0,
         {}},
        {"pointer loop in a question",
         response(1, 1) + dnsQuestion(dnsPointer(12)) + a(kToQuestion, "192.0.2.5"),
         -1,
         {}},
        {"root question",
         response(1, 1) + dnsQuestion(dnsName("")) + a(kToQuestion, "192.0.2.5"),
         -1,
         {}},
        {"label running past the end",
         response(1, 1) + "\x20"
                          "abcdef",
         -1,
         {}},
        {"label reaching exactly to the end",
         response(1, 1) + "\x05"
                          "abcde",
         -1,
         {}},
        {"owner pointer to a name whose zero byte is the last byte",
         response(1, 1) + q + a(dnsPointer(static_cast<uint16_t>(12 + q.size() + 2 + 10 + 4)),
                                "192.0.2.8") +
             "\x01"
             "z" +
             std::string(1, '\0'),
         0,
         {}},
        {"owner pointer to a name whose zero byte has one byte behind it",
         response(1, 1) + q + a(dnsPointer(behindOneAnswer), "192.0.2.8") + "\x01" "z" +
             std::string(1, '\0') + "x",
         0,
         {{"example.com", "192.0.2.8"}}},
        {"zero byte as the last byte",
         response(1, 1) +
             "\x03"
             "abc" +
             std::string(1, '\0'),
         -1,
         {}},
        {"owner pointer to just behind the message",
         response(1, 1) + q +
             a(dnsPointer(static_cast<uint16_t>(12 + q.size() + 2 + 10 + 4)), "192.0.2.8"),
         0,
         {}},
        {"owner whose fixed fields lie past the end",
         longOwner.substr(0, longOwner.size() - 13),
         0,
         {}},
    };
    // Each case runs under its own trace, so a failure names the case.
    for (const Case& c : cases) {
        expectCase(c);
    }
    // Refused at every offset of the header, also where its bytes read as a name ("A" at 7).
    for (uint16_t offset = 0; offset < 12; ++offset) {
        // Every header offset from 0 to 11 is tried, including offset 7, where the header bytes
        // would read as a valid name.
        SCOPED_TRACE(offset);
        expectCase({"pointer inside a name into the header",
                    headerName + q + a("\x03www" + dnsPointer(offset), "192.0.2.9"), 0, {}});
    }
}

// The listener is called once per message that yields records, with the whole batch. The second
// response, which has no addresses, produces no call, so only the size 2 is seen.
TEST(DnsParser, ListenerSeesTheRecordsOfMessagesThatYieldSome) {
    struct Recorder final : DnsParser::Listener {
        void onRecords(DnsRecords& records) override { seen.push_back(records.size()); }
        std::vector<size_t> seen;
    } listener;
    // This parser is built with the listener and parsed through the two-argument overload, which
    // takes no record list.
    DnsParserImpl parser(listener);
    for (const std::string& message :
         {dnsResponse("a.test", {"192.0.2.1", "192.0.2.2"}), dnsResponse("b.test", {})}) {
        EXPECT_EQ(parser.parse(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                  0);
    }
    EXPECT_EQ(listener.seen, std::vector<size_t>{2});
}

}  // namespace
