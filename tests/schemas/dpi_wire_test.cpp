// ombrel-dpi serializes and the agent parses; both sides build from this one schema, and the bytes
// between them must stay the standard encoding.
#include "dpi.pb.h"
#include "tests/schemas/wire_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using WireTest::fromHex;
using WireTest::toHex;

// One expected answer: name is text and addr is raw bytes, both set on DnsAnswer as given.
struct Answer {
    std::string name;
    std::string addr;
};

struct DnsCase {
    const char* what;
    std::vector<Answer> answers;
    const char* hex;
};

TEST(DpiWire, DnsDataHasTheExpectedBytesAndParsesBack) {
    // Each hex string is the standard encoding: in "0A 09 0A 01 61 12 04 ...", 0A opens answers
    // with 9 bytes, holding name "a" as 0A 01 61 and four address bytes after 12 04; an answer
    // with both fields empty is still written, as 0A 00.
    const DnsCase cases[] = {
        {"no answers", {}, ""},
        {"one IPv4 answer", {{"a", "\x01\x02\x03\x04"}}, "0A 09 0A 01 61 12 04 01 02 03 04"},
        {"one empty answer", {{"", ""}}, "0A 00"},
        {"address of unusual length",
         {{"", std::string("\x00\x01\x02\x03\x04", 5)}},
         "0A 07 12 05 00 01 02 03 04"},
        {"answers keep their order, IPv6 too",
         {{"x", std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"},
          {"y", std::string("\x0a\x00\x00\x01", 4)}},
         "0A 15 0A 01 78 12 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 "
         "0A 09 0A 01 79 12 04 0A 00 00 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        agentdpi::DnsData data;
        for (const auto& a : c.answers) {
            auto* answer = data.add_answers();
            answer->set_name(a.name);
            answer->set_addr(a.addr);
        }
        const std::string bytes = data.SerializeAsString();
        // Both sides pass through toHex, so a mismatch prints as spaced hex and the expected
        // spelling is normalised by the fromHex round trip.
        EXPECT_EQ(toHex(bytes), toHex(fromHex(c.hex)));

        agentdpi::DnsData back;
        ASSERT_TRUE(back.ParseFromString(bytes));
        // Asserted first so the loop never indexes past either list.
        ASSERT_EQ(back.answers_size(), static_cast<int>(c.answers.size()));
        for (int i = 0; i < back.answers_size(); ++i) {
            EXPECT_EQ(back.answers(i).name(), c.answers[i].name);
            EXPECT_EQ(back.answers(i).addr(), c.answers[i].addr);
        }
    }
}

TEST(DpiWire, OneInvalidNameIsWrittenButFailsTheWholeParse) {
    agentdpi::DnsData data;
    for (const char* name : {"a.example", "\xFF", "b.example"}) {
        auto* answer = data.add_answers();
        answer->set_name(name);
        answer->set_addr("\x01\x02\x03\x04");
    }
    // Created before serialising so that the text checked below includes what serialisation logs.
    WireTest::ProtobufLogCapture log;
    std::string bytes;
    ASSERT_TRUE(data.SerializeToString(&bytes));
    EXPECT_NE(bytes.find('\xFF'), std::string::npos);
    EXPECT_NE(log.text().find("agentdpi.DnsAnswer.name"), std::string::npos) << log.text();

    agentdpi::DnsData back;
    EXPECT_FALSE(back.ParseFromString(bytes));

    // Address bytes are never checked.
    agentdpi::DnsData raw;
    // 0A 04 wraps one answer whose only field is 12 02 FF FE, two non-UTF-8 bytes accepted because
    // addr is bytes.
    EXPECT_TRUE(raw.ParseFromString(fromHex("0A 04 12 02 FF FE")));
    EXPECT_EQ(raw.answers(0).addr(), "\xFF\xFE");
}

}  // namespace
