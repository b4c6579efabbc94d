// The channel's bundle header frame and the checks and decoding of service frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comms/channel/frame_codec.h"
#include "server/server.pb.h"
#include "shared/string_utils.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/child_log_capture.h"

namespace {

using Agent::Comms::ServerCommand;

// Builds a service frame by hand: a four-byte little-endian length, a two-byte little-endian type,
// a version byte and a flags byte, then the body. The length defaults to the body's size but can
// be given to announce a wrong one. Type 300, for example, is written as the bytes 0x2c then 0x01.
std::vector<char> frameOf(uint16_t type, const std::string& body, uint8_t version = 1,
                          uint8_t flags = 0, std::optional<uint32_t> length = std::nullopt) {
    const uint32_t announced = length.value_or(static_cast<uint32_t>(body.size()));
    std::string frame;
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>((announced >> shift) & 0xff));
    }
    frame.push_back(static_cast<char>(type & 0xff));
    frame.push_back(static_cast<char>(type >> 8));
    frame.push_back(static_cast<char>(version));
    frame.push_back(static_cast<char>(flags));
    frame += body;
    return std::vector<char>(frame.begin(), frame.end());
}

// Renders bytes as two-digit hex separated by spaces, the form in which the expected header frames
// are written.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    return Agent::toHex(bytes.data(), bytes.size(), true, ' ');
}

// Whether the frame parses, decided in a child whose log lines land in `log`. Only the child
// parses: lines of outside frames are limited per line, and a parse here would spend the budget
// that the next child inherits.
bool parseLogged(const std::vector<char>& frame, std::string& log) {
    const auto run = TestSupport::logLinesAndResultOf([&frame] {
        return std::string(Agent::Comms::parseServerFrame(frame) ? "parsed" : "refused");
    });
    log = run ? run->log : "<no log>";
    // A child that yields no result counts as parsed, so a crash or lost run fails the caller's
    // EXPECT_FALSE instead of passing as a refusal.
    return !run || run->result != "refused";
}

TEST(FrameCodec, BuildsTheBundleHeaderFrameByteForByte) {
    // Each header frame starts with the same eight-byte prefix that frameOf builds, here with type
    // 9 and version 1, and its first four bytes announce the body length. The second case is 13
    // bytes: the 8-byte prefix plus the 5 bytes announced.
    EXPECT_EQ(hexOf(Agent::Comms::buildBundleHeaderFrame(1, 0, 0)),
              "02 00 00 00 09 00 01 00 08 01");
    EXPECT_EQ(hexOf(Agent::Comms::buildBundleHeaderFrame(12, 0, 300)),
              "05 00 00 00 09 00 01 00 08 0c 18 ac 02");
    EXPECT_EQ(hexOf(Agent::Comms::buildBundleHeaderFrame(5000, 41, 1)),
              "07 00 00 00 09 00 01 00 08 88 27 10 29 18 01");
    // With all three values zero the encoded header message is empty, so only the prefix remains,
    // and it announces a length of 0.
    EXPECT_EQ(hexOf(Agent::Comms::buildBundleHeaderFrame(0, 0, 0)), "00 00 00 00 09 00 01 00");

    // Maximal values show that no field is narrowed: the 31 bytes are the 8-byte prefix and a
    // 23-byte message, which is parsed back directly so each value can be checked.
    const std::vector<uint8_t> largest =
        Agent::Comms::buildBundleHeaderFrame(4294967295u, 18446744073709551615ull, 4294967295u);
    ASSERT_EQ(largest.size(), 31u);
    telem::AgentBundleHeader header;
    ASSERT_TRUE(header.ParseFromArray(largest.data() + 8, 23));
    EXPECT_EQ(header.telemetry_count(), 4294967295u);
    EXPECT_EQ(header.seqnum(), 18446744073709551615ull);
    EXPECT_EQ(header.next_frame_checksum(), 4294967295u);
}

// Frame types 1, 4, 5, 6 and 8 decode into an acknowledgement, reconnect, isolate,
// end-of-isolation and fetch command, and each command carries over the fields its message sets.
TEST(FrameCodec, DecodesEveryAcceptedServiceFrame) {
    Schema::Server::BundleAck ack;
    ack.set_seqnum(77);
    ack.set_errcode(Schema::Server::BundleAck::BundleHeaderParseErr);
    ack.set_msg("bad header");
    auto command = Agent::Comms::parseServerFrame(frameOf(1, ack.SerializeAsString()));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kBundleAck);
    EXPECT_EQ(command->seqnum, 77u);
    EXPECT_EQ(command->errcode, 2);
    EXPECT_EQ(command->msg, "bad header");

    Schema::Server::Reconnect reconnect;
    reconnect.set_reason("maintenance");
    reconnect.set_request_id("r-1");
    command = Agent::Comms::parseServerFrame(frameOf(4, reconnect.SerializeAsString()));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kReconnect);
    EXPECT_EQ(command->reason, "maintenance");
    EXPECT_EQ(command->requestId, "r-1");

    Schema::Server::Isolate isolate;
    isolate.set_reason("incident");
    isolate.set_request_id("r-2");
    isolate.add_exclusion_rules()->add_values("10.0.0.0/8");
    auto* second = isolate.add_exclusion_rules();
    second->add_values("192.168.0.0/16");
    second->add_values("172.16.0.0/12");
    command = Agent::Comms::parseServerFrame(frameOf(5, isolate.SerializeAsString()));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kIsolate);
    EXPECT_EQ(command->reason, "incident");
    EXPECT_EQ(command->requestId, "r-2");
    // The values of all exclusion rules are flattened into one list in rule order, and in value
    // order within a rule.
    EXPECT_EQ(command->exclusionValues,
              (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"}));

    Schema::Server::DeIsolate deIsolate;
    deIsolate.set_reason("resolved");
    deIsolate.set_request_id("r-3");
    command = Agent::Comms::parseServerFrame(frameOf(6, deIsolate.SerializeAsString()));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kDeIsolate);
    EXPECT_EQ(command->reason, "resolved");
    EXPECT_EQ(command->requestId, "r-3");
    EXPECT_TRUE(command->exclusionValues.empty());

    Schema::Server::FetchRequestCmd fetch;
    fetch.set_path("/var/log/syslog");
    fetch.set_request_id("r-4");
    fetch.set_human_initiated(true);
    fetch.set_reason("triage");
    fetch.set_reason_code(Schema::Server::FetchRequestCmd::POSSIBLY_MALICIOUS);
    command = Agent::Comms::parseServerFrame(frameOf(8, fetch.SerializeAsString()));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kFetchRequest);
    EXPECT_EQ(command->path, "/var/log/syslog");
    EXPECT_EQ(command->requestId, "r-4");
    EXPECT_TRUE(command->humanInitiated);
    EXPECT_EQ(command->reason, "triage");
    // A fetch order whose type is unset reads as resource type 0, and fields that belong to other
    // kinds, such as msg, stay empty.
    EXPECT_EQ(command->resourceType, 0);
    EXPECT_TRUE(command->msg.empty());
}

TEST(FrameCodec, EmptyBodiesAreMessagesOfDefaults) {
    // A body of zero bytes is a valid protobuf message with every field at its default, so it is
    // decoded rather than refused.
    auto command = Agent::Comms::parseServerFrame(frameOf(4, ""));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kReconnect);
    EXPECT_TRUE(command->reason.empty());
    command = Agent::Comms::parseServerFrame(frameOf(1, ""));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->seqnum, 0u);
    // An empty isolation, end of isolation or fetch order is an order of defaults too, not a
    // refused frame.
    for (const uint16_t type : {5, 6, 8}) {
        command = Agent::Comms::parseServerFrame(frameOf(type, ""));
        ASSERT_TRUE(command) << type;
        // wireNumber maps the decoded kind back to its frame type, which checks that each type
        // number lands on its own kind.
        EXPECT_EQ(Wire::wireNumber(command->type), type);
        EXPECT_TRUE(command->requestId.empty());
        EXPECT_TRUE(command->reason.empty());
        EXPECT_TRUE(command->path.empty());
        EXPECT_TRUE(command->exclusionValues.empty());
        EXPECT_FALSE(command->humanInitiated);
        EXPECT_EQ(command->resourceType, 0);
    }
}

// The service may send numbers that the schema's enums do not name: an acknowledgement's error
// code is judged by the channel, so it must reach it as sent (an unnamed code cut to a named one
// could read as success), a fetch order's resource type is read as the signed number it is, and
// an exclusion rule's values count whatever its rule type.
TEST(FrameCodec, NumbersTheEnumsDoNotNameReachTheCommandAsSent) {
    Schema::Server::Isolate isolate;
    auto* rule = isolate.add_exclusion_rules();
    // A rule with a non-default rule type still contributes its values, so the values of both
    // rules appear.
    rule->set_rule_type(static_cast<Schema::Server::IsolateExclusionRule::RuleType>(1));
    rule->add_values("10.0.0.0/8");
    isolate.add_exclusion_rules()->add_values("192.168.0.0/16");
    const auto isolation = Agent::Comms::parseServerFrame(frameOf(5, isolate.SerializeAsString()));
    ASSERT_TRUE(isolation);
    EXPECT_EQ(isolation->exclusionValues,
              (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));

    // Codes outside the named ones, up to 1000, reach errcode unchanged rather than being dropped
    // or mapped.
    for (const int code : {3, 4, 7, 1000}) {
        Schema::Server::BundleAck ack;
        ack.set_seqnum(5);
        ack.set_errcode(static_cast<Schema::Server::BundleAck::ErrorCode>(code));
        const auto command = Agent::Comms::parseServerFrame(frameOf(1, ack.SerializeAsString()));
        ASSERT_TRUE(command) << code;
        EXPECT_EQ(command->errcode, code);
    }
    // Resource type -1 checks that the field is read as a signed number, not as an unsigned one.
    for (const int type : {1, 2, -1}) {
        Schema::Server::FetchRequestCmd fetch;
        fetch.set_type(static_cast<Schema::Server::FetchRequestCmd::ResourceType>(type));
        fetch.set_path("/etc/hostname");
        const auto command = Agent::Comms::parseServerFrame(frameOf(8, fetch.SerializeAsString()));
        ASSERT_TRUE(command) << type;
        EXPECT_EQ(command->resourceType, type);
        EXPECT_EQ(command->path, "/etc/hostname");
    }
}

// Each case is parsed in a child and must be refused with its own log line at the given level. The
// cases cover a short prefix, the version and flags checks, a length that disagrees with the body,
// unknown types, and a body that the decoder for its type cannot read.
TEST(FrameCodec, RefusesEachBadPrefixWithItsLogLine) {
    Schema::Server::Reconnect reconnect;
    reconnect.set_reason("x");
    const std::string valid = reconnect.SerializeAsString();
    std::string badUtf8Ack;
    {
        Schema::Server::BundleAck ack;
        ack.set_seqnum(1);
        // The appended bytes add a message text that is not valid UTF-8, and the decoder refuses
        // it like any other protobuf error.
        badUtf8Ack = ack.SerializeAsString() + std::string("\x1a\x02\xc3\x28", 4);  // msg
    }
    struct Case {
        const char* what;
        std::vector<char> frame;
        char level;
        const char* line;
    };
    // Frames under eight bytes are refused on size before any field is read. A frame with both a
    // bad version and bad flags logs only the version line, so the version is checked first.
    const Case cases[] = {
        {"empty", {}, 'W', "10 16e02:92 size:0"},
        {"seven bytes", std::vector<char>(7, 0), 'W', "10 16e02:92 size:7"},
        // Only version 1 is taken: a version on either side of it is refused.
        {"version 0", frameOf(4, valid, 0), 'E', "10 16e02:52 0"},
        {"version 2", frameOf(4, valid, 2), 'E', "10 16e02:52 2"},
        {"version 255", frameOf(4, valid, 255), 'E', "10 16e02:52 255"},
        {"version 2 and flags 1", frameOf(4, valid, 2, 1), 'E', "10 16e02:52 2"},
        {"flags 1", frameOf(4, valid, 1, 1), 'E', "10 16e02:59 1"},
        {"length short", frameOf(4, std::string(10, '\0'), 1, 0, 5), 'E',
         "10 16e02:68 Expected: 5, Got: 10"},
        {"length long", frameOf(4, std::string(5, '\0'), 1, 0, 10), 'E',
         "10 16e02:68 Expected: 10, Got: 5"},
        {"type 0", frameOf(0, valid), 'W', "10 16e02:187 [0]"},
        {"type 2", frameOf(2, valid), 'W', "10 16e02:187 [2]"},
        {"type 3", frameOf(3, valid), 'W', "10 16e02:187 [3]"},
        {"type 7", frameOf(7, valid), 'W', "10 16e02:187 [7]"},
        {"type 9", frameOf(9, valid), 'W', "10 16e02:187 [9]"},
        {"type 10", frameOf(10, valid), 'W', "10 16e02:187 [10]"},
        {"type 300", frameOf(300, valid), 'W', "10 16e02:187 [300]"},
        {"truncated varint", frameOf(1, "\x08\xff"), 'E', "10 16e02:113 protobuf error"},
        {"field past the end",
         frameOf(4, std::string("\x0a\x05"
                                "ab")),
         'E', "10 16e02:127 protobuf error"},
        {"isolate garbage", frameOf(5, "\x1a\x09\x12\x02"), 'E', "10 16e02:140 protobuf error"},
        {"deisolate garbage", frameOf(6, "\x12\x7f"), 'E', "10 16e02:163 protobuf error"},
        {"fetch garbage", frameOf(8, "\x20"), 'E', "10 16e02:176 protobuf error"},
        {"invalid utf-8", frameOf(1, badUtf8Ack), 'E', "10 16e02:113 protobuf error"},
    };
    // hasLogLine must find the case's line at its level; on failure the whole log is printed to
    // show what was logged instead.
    for (const Case& c : cases) {
        std::string log;
        EXPECT_FALSE(parseLogged(c.frame, log)) << c.what;
        EXPECT_TRUE(TestSupport::hasLogLine(log, c.level, c.line)) << c.what << "\n" << log;
    }
}

// Every order's request id and reason, and a fetch order's path, are bounded: an order over a
// bound is still decoded, so that it can be answered, with its texts cut to their bounds (never
// inside a character) and the first text over its bound named.
TEST(FrameCodec, OrderTextsOverTheirBoundsAreCutAndTheOrderRefused) {
    // The bounds under test are 256 bytes for request_id and reason and 4095 for path. id256 and
    // path4095 sit exactly at them, and one more byte pushes a text over.
    const std::string id256(256, 'i');
    const std::string path4095 = "/" + std::string(4094, 'p');
    // 255 bytes, then a two-byte character across the bound of 256.
    const std::string split = std::string(255, 'a') + "\xc3\xa9";
    using Kind = Wire::ServerMessageKind;
    struct Case {
        const char* what;
        Kind kind;
        std::string requestId, reason, path;
        std::string refusal;  // empty: within every bound
        size_t idBytes, reasonBytes, pathBytes;
    };
    // The expected sizes are those after cutting: the 257-byte reason is cut to 255, not 256,
    // because a cut at 256 would fall inside the two-byte character.
    const Case cases[] = {
        {"every text at its bound", Kind::kFetchRequest, id256, id256, path4095, "", 256, 256,
         4095},
        {"fetch id", Kind::kFetchRequest, std::string(100000, 'i'), "r", "/p",
         "request_id of 100000 bytes over the bound of 256", 256, 1, 2},
        {"fetch path", Kind::kFetchRequest, "r-1", "r", path4095 + "p",
         "path of 4096 bytes over the bound of 4095", 3, 1, 4095},
        {"fetch reason cut before a character", Kind::kFetchRequest, "r-1", split, "/p",
         "reason of 257 bytes over the bound of 256", 3, 255, 2},
        {"two over: the first named", Kind::kFetchRequest, id256 + "i", id256 + "r", "/p",
         "request_id of 257 bytes over the bound of 256", 256, 256, 2},
        {"isolate id", Kind::kIsolate, id256 + "i", "r", "",
         "request_id of 257 bytes over the bound of 256", 256, 1, 0},
        {"deisolate reason", Kind::kDeIsolate, "r-1", id256 + "r", "",
         "reason of 257 bytes over the bound of 256", 3, 256, 0},
        {"reconnect id", Kind::kReconnect, id256 + "i", "r", "",
         "request_id of 257 bytes over the bound of 256", 256, 1, 0},
    };
    // Each case's texts are placed into the message of its kind, and the Isolate case also carries
    // an exclusion rule.
    for (const Case& c : cases) {
        std::string body;
        if (c.kind == Kind::kFetchRequest) {
            Schema::Server::FetchRequestCmd fetch;
            fetch.set_request_id(c.requestId);
            fetch.set_reason(c.reason);
            fetch.set_path(c.path);
            body = fetch.SerializeAsString();
        } else if (c.kind == Kind::kIsolate) {
            Schema::Server::Isolate isolate;
            isolate.set_request_id(c.requestId);
            isolate.set_reason(c.reason);
            isolate.add_exclusion_rules()->add_values("10.0.0.0/8");
            body = isolate.SerializeAsString();
        } else {
            // Reconnect and DeIsolate share their two fields.
            Schema::Server::DeIsolate order;
            order.set_request_id(c.requestId);
            order.set_reason(c.reason);
            body = order.SerializeAsString();
        }
        // Parsed in a child only, as above: the parent keeps the line budget whole for the next.
        const std::vector<char> frame =
            frameOf(static_cast<uint16_t>(Wire::wireNumber(c.kind)), body);
        // The child reports the refusal text, the three cut sizes and the cut request id, so one
        // comparison covers both what was named and what was kept.
        const auto run = TestSupport::logLinesAndResultOf([&frame] {
            const auto command = Agent::Comms::parseServerFrame(frame);
            if (!command) {
                return std::string("refused");
            }
            return command->refusal + "|" + std::to_string(command->requestId.size()) + "|" +
                   std::to_string(command->reason.size()) + "|" +
                   std::to_string(command->path.size()) + "|" + command->requestId;
        });
        ASSERT_TRUE(run) << c.what;
        const std::string& log = run->log;
        // substr on the expected id works as the cut because the ids are ASCII, where byte counts
        // and character bounds agree.
        EXPECT_EQ(run->result, c.refusal + "|" + std::to_string(c.idBytes) + "|" +
                                   std::to_string(c.reasonBytes) + "|" +
                                   std::to_string(c.pathBytes) + "|" +
                                   c.requestId.substr(0, c.idBytes))
            << c.what;
        // Within bounds no refusal line may appear at all. Over a bound the warning names the
        // first text that went over, and the two-over case shows that request_id is named before
        // reason.
        if (c.refusal.empty()) {
            EXPECT_EQ(log.find(":195 "), std::string::npos) << c.what << "\n" << log;
        } else {
            EXPECT_TRUE(TestSupport::hasLogLine(log, 'W', "10 16e02:195 " + c.refusal))
                << c.what << "\n"
                << log;
        }
    }
}

}  // namespace
