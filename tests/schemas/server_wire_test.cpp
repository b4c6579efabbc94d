// The agent parses what the service sends with this schema; the service encodes with its own copy,
// so field numbers, presence and the frame kinds must match it byte for byte.
#include "server/server.pb.h"
#include "tests/schemas/wire_bytes.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using WireTest::fromHex;
using WireTest::make;
using WireTest::MessagePtr;
using WireTest::toHex;
namespace srv = Schema::Server;

using WireTest::EncodeCase;

// Each case builds a message through make and gives its expected bytes; seqnum 300 is tag 08 then
// varint AC 02 (low seven bits 0x2C with the continuation bit, then 300 >> 7 = 2), and errcode
// BundleHeaderParseErr, numbered 2, is written 10 02.
TEST(ServerWire, ServiceMessagesHaveTheExpectedBytesAndParseBackEqual) {
    const EncodeCase cases[] = {
        {"ack",
         [] {
             return make<srv::BundleAck>([](auto& m) {
                 m.set_seqnum(300);
                 m.set_errcode(srv::BundleAck::BundleHeaderParseErr);
                 m.set_msg("ok");
             });
         },
         "08 AC 02 10 02 1A 02 6F 6B"},
        {"zero ack", [] { return make<srv::BundleAck>([](auto&) {}); }, ""},
        {"isolate with two rules",
         [] {
             // Each exclusion rule is its own 1A entry; rule_type stays CIDR (0) and is not
             // written, so the first rule's body is just 12 01 41 12 01 42, six bytes.
             return make<srv::Isolate>([](auto& m) {
                 m.set_reason("r");
                 m.set_request_id("q");
                 auto* first = m.add_exclusion_rules();
                 first->add_values("A");
                 first->add_values("B");
                 m.add_exclusion_rules()->add_values("D");
             });
         },
         "0A 01 72 12 01 71 1A 06 12 01 41 12 01 42 1A 03 12 01 44"},
        {"deisolate",
         [] {
             return make<srv::DeIsolate>([](auto& m) {
                 m.set_reason("r");
                 m.set_request_id("q");
             });
         },
         "0A 01 72 12 01 71"},
        {"fetch request",
         [] {
             // type stays File (0) and is left out, so the bytes open at field 2; the nested hash
             // match writes only hash_type SHA256 = 3, as 3A 02 08 03.
             return make<srv::FetchRequestCmd>([](auto& m) {
                 m.set_path("/p");
                 m.set_request_id("q");
                 m.set_human_initiated(true);
                 m.set_reason("r");
                 m.set_reason_code(srv::FetchRequestCmd::POSSIBLY_MALICIOUS);
                 m.mutable_required_hash_match()->set_hash_type(srv::SHA256);
             });
         },
         "12 02 2F 70 1A 01 71 20 01 2A 01 72 30 01 3A 02 08 03"},
        {"fetch request with empty hash match",
         [] {
             // mutable_required_hash_match alone gives the field presence, so the empty submessage
             // is still written as 3A 00.
             return make<srv::FetchRequestCmd>([](auto& m) { m.mutable_required_hash_match(); });
         },
         "3A 00"},
        {"console optional id 0 is written",
         [] { return make<srv::ConsoleCommand>([](auto& m) { m.set_id(0); }); }, "08 00"},
        {"console command line behind two-byte tag",
         [] { return make<srv::ConsoleCommand>([](auto& m) { m.add_command_line("ls"); }); },
         "F2 01 02 6C 73"},
    };
    // Field 30 with wire type 2 gives (30 << 3) | 2 = 242, a varint of two bytes, F2 01; id 0 is
    // written as 08 00 because the field is declared optional.
    WireTest::expectEncodings(cases);
}

// type gives the message kind through its default instance, parses is the expected result of
// ParseFromString, and check, when set, inspects the parsed message.
struct ParseCase {
    const char* what;
    const Message& type;
    const char* input;
    bool parses;
    std::function<void(const Message&)> check;
};

TEST(ServerWire, ParseOfServiceFrameBodies) {
    // Invalid UTF-8 fails a string field even inside a nested message or a later repeated element,
    // while the same bytes pass in a bytes field; errcode 7, not named by the enum, is kept as 7;
    // "1A 05 6F 6B" promises five bytes but has two, and tag 00 names field 0.
    const ParseCase cases[] = {
        {"empty ack body", srv::BundleAck::default_instance(), "", true,
         [](const Message& m) {
             const auto& a = static_cast<const srv::BundleAck&>(m);
             EXPECT_EQ(a.seqnum(), 0u);
             EXPECT_EQ(a.errcode(), srv::BundleAck::None);
         }},
        {"empty reconnect body", srv::Reconnect::default_instance(), "", true, nullptr},
        {"empty isolate body", srv::Isolate::default_instance(), "", true,
         [](const Message& m) {
             EXPECT_EQ(static_cast<const srv::Isolate&>(m).exclusion_rules_size(), 0);
         }},
        {"empty deisolate body", srv::DeIsolate::default_instance(), "", true, nullptr},
        {"empty fetch body", srv::FetchRequestCmd::default_instance(), "", true,
         [](const Message& m) {
             const auto& f = static_cast<const srv::FetchRequestCmd&>(m);
             EXPECT_EQ(f.type(), srv::FetchRequestCmd::File);
             EXPECT_FALSE(f.human_initiated());
             EXPECT_FALSE(f.has_required_hash_match());
         }},
        {"error code the enum does not name", srv::BundleAck::default_instance(), "10 07", true,
         [](const Message& m) { EXPECT_EQ(static_cast<const srv::BundleAck&>(m).errcode(), 7); }},
        {"empty hash match is present", srv::FetchRequestCmd::default_instance(), "3A 00", true,
         [](const Message& m) {
             EXPECT_TRUE(static_cast<const srv::FetchRequestCmd&>(m).has_required_hash_match());
         }},
        {"console id present when zero", srv::ConsoleCommand::default_instance(), "08 00", true,
         [](const Message& m) {
             const auto& c = static_cast<const srv::ConsoleCommand&>(m);
             EXPECT_TRUE(c.has_id());
             EXPECT_FALSE(c.has_shell());
         }},
        {"unknown field beside reconnect", srv::Reconnect::default_instance(),
         "0A 01 78 48 05 12 01 79", true,
         [](const Message& m) {
             const auto& r = static_cast<const srv::Reconnect&>(m);
             EXPECT_EQ(r.reason(), "x");
             EXPECT_EQ(r.request_id(), "y");
             // Field 9 (48 05, varint 5) arrives between known fields, is kept as unknown and is
             // written after them, as this hex shows.
             EXPECT_EQ(toHex(r.SerializeAsString()), "0A 01 78 12 01 79 48 05");
         }},
        {"second rule holds invalid UTF-8", srv::Isolate::default_instance(),
         "1A 03 12 01 41 1A 03 12 01 FF", false, nullptr},
        {"reason holds invalid UTF-8", srv::Isolate::default_instance(), "0A 01 FF", false,
         nullptr},
        {"hash text inside fetch holds invalid UTF-8", srv::FetchRequestCmd::default_instance(),
         "3A 03 12 01 FF", false, nullptr},
        {"shell data is bytes", srv::ShellInput::default_instance(), "12 02 FF FE", true, nullptr},
        {"query text is a string", srv::OnDemandQuery::default_instance(), "12 02 FF FE", false,
         nullptr},
        {"truncated length", srv::BundleAck::default_instance(), "1A 05 6F 6B", false, nullptr},
        {"field number 0", srv::BundleAck::default_instance(), "00 01", false, nullptr},
    };
    // Keeps the errors protobuf logs for the failing parses out of the test output.
    google::protobuf::LogSilencer quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh message of the case's type, so no case sees fields parsed by another.
        const MessagePtr msg(c.type.New());
        // ASSERT so that a check never runs on a message whose parse went the wrong way.
        ASSERT_EQ(msg->ParseFromString(fromHex(c.input)), c.parses);
        if (c.check)
            c.check(*msg);
    }
}

// The numbers the service sends, written out by hand on purpose: wire_kinds.h is held to the
// generated enum, and this table holds the enum to the protocol.
TEST(ServerSchema, FrameKindNumbersAreFixed) {
    // value(i) below walks the enum in declaration order, so a reordering fails as well as a
    // renumbering or a rename.
    const std::vector<std::pair<const char*, int>> kinds = {
        {"Unknown", 0},      {"BundleAck", 1}, {"ShellInit", 2},    {"ShellInput", 3},
        {"Reconnect", 4},    {"Isolate", 5},   {"DeIsolate", 6},    {"ConsoleCommand", 7},
        {"FetchRequest", 8}, {"BlockUser", 9}, {"UnblockUser", 10},
    };
    const auto* type = srv::ServerMessages::Type_descriptor();
    // The full name and file are pinned too, so the enum cannot move to another message or schema
    // file.
    EXPECT_EQ(type->full_name(), "Schema.Server.ServerMessages.Type");
    EXPECT_EQ(type->file()->name(), "server/server.proto");
    // Keeps value(i) in range for the loop.
    ASSERT_EQ(type->value_count(), static_cast<int>(kinds.size()));
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(type->value(static_cast<int>(i))->name(), kinds[i].first);
        EXPECT_EQ(type->value(static_cast<int>(i))->number(), kinds[i].second);
    }
}

}  // namespace
