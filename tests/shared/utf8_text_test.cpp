/*
 * Checks isValidUtf8, toValidUtf8 and makeValidUtf8 on chosen and random byte strings, with a
 * protobuf round trip as the reference for what the receiver accepts. Each case's expected text
 * doubles as its validity answer: a case is valid exactly when repair leaves it unchanged. The
 * three functions must agree with one another and with the parser, and repaired text must be
 * accepted by it.
 */
#include "shared/utf8_text.h"

#include "dpi.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

// What the receiver does with the text: parse it as a protobuf string field.
bool receiverAccepts(const std::string& text) {
    std::string body;
    agentdpi::DnsAnswer answer;
    answer.set_name(text);
    {
        // Keeps protobuf's log messages about the text out of the test output during
        // serialization.
        google::protobuf::LogSilencer quiet;
        answer.SerializeToString(&body);
    }
    // A second silencer covers the parse, which logs on its own.
    google::protobuf::LogSilencer quiet;
    return agentdpi::DnsAnswer().ParseFromString(body);
}

struct Case {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(Utf8Text, RepairsEachIllFormedSubpartWithOneReplacement) {
    // Each byte that cannot start or continue the sequence at hand is its own subpart: in
    // "\xE0\x80\xAF" the 0x80 cannot follow 0xE0, so three replacements result. In "\xC3\xC3\xA9"
    // only the first 0xC3 is cut short, and the rest stays as a valid sequence.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "/usr/bin/ls -la", "/usr/bin/ls -la"},
        {"NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"neighbours of the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        {"replacement character itself", R, R},
        {"multibyte across an 8-byte boundary",
         "1234567\xC3\xA9"
         "abcdefgh",
         "1234567\xC3\xA9"
         "abcdefgh"},
        {"lone continuation byte", "a\x80z", "a" R "z"},
        {"bytes that never occur", "\xFE\xFF", R R},
        {"overlong two-byte NUL", "\xC0\x80", R R},
        {"overlong C1", "\xC1\xBF", R R},
        {"overlong three-byte", "\xE0\x80\xAF", R R R},
        {"overlong three-byte, top", "\xE0\x9F\xBF", R R R},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", R R R R},
        {"surrogate", "\xED\xA0\x80", R R R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
        {"lead F5", "\xF5\x80\x80\x80", R R R R},
        {"truncated at the end", "ok\xE2\x82", "ok" R},
        {"truncated before ASCII",
         "\xF0\x9F\x98"
         "x",
         R "x"},
        {"truncated before a valid sequence", "\xC3\xC3\xA9", R "\xC3\xA9"},
        {"bad byte after a long ASCII run",
         "0123456789abcdef\xFF"
         "0123456789",
         "0123456789abcdef" R "0123456789"},
        {"latin-1 path", "/home/J\xF6rg/f\xFCr.txt", "/home/J" R "rg/f" R "r.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Repair changes a text exactly when it is invalid, so equality gives the expected
        // validity.
        const bool valid = c.input == c.expected;
        EXPECT_EQ(Agent::isValidUtf8(c.input), valid);
        EXPECT_EQ(Agent::toValidUtf8(c.input), c.expected);
        std::string inPlace = c.input;
        // makeValidUtf8 returns true only when it changed the text.
        EXPECT_EQ(Agent::makeValidUtf8(inPlace), !valid);
        EXPECT_EQ(inPlace, c.expected);
        // The receiver rejects exactly what needs repair, and takes the repaired text.
        EXPECT_EQ(receiverAccepts(c.input), valid);
        EXPECT_TRUE(receiverAccepts(c.expected));
    }
}

TEST(Utf8Text, ValidTextIsLeftInPlace) {
    std::string text(1 << 20, 'a');
    text += "\xC3\xA9\xF0\x9F\x98\x80";
    text.append(100, 'z');
    const std::string original = text;
    const char* data = text.data();
    EXPECT_FALSE(Agent::makeValidUtf8(text));
    // An unchanged data pointer shows valid text is neither copied nor reallocated, even at over a
    // megabyte.
    EXPECT_EQ(text.data(), data);
    EXPECT_EQ(text, original);
}

// Random byte strings drawn from the bytes where the rules change: our check must agree with the
// receiver's parser on every one, and repair must always produce text it accepts.
TEST(Utf8Text, AgreesWithTheReceiverOnRandomBytes) {
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                   0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // The fixed seed makes every run draw the same 20000 strings, so a failure repeats.
    std::mt19937 rng(20240613);
    std::uniform_int_distribution<size_t> pick(0, sizeof edges - 1);
    std::uniform_int_distribution<size_t> length(0, 12);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (size_t n = length(rng); n > 0; --n)
            text += static_cast<char>(edges[pick(rng)]);
        const std::string repaired = Agent::toValidUtf8(text);
        ASSERT_EQ(Agent::isValidUtf8(text), receiverAccepts(text)) << testing::PrintToString(text);
        ASSERT_TRUE(receiverAccepts(repaired)) << testing::PrintToString(text);
        // Repairing a repaired text changes nothing.
        ASSERT_EQ(Agent::toValidUtf8(repaired), repaired);
        if (Agent::isValidUtf8(text)) {
            ASSERT_EQ(repaired, text);
        }
    }
}

#undef R

}  // namespace
