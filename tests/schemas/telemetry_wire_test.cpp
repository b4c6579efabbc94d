// The service decodes what the agent sends with its own copy of the telemetry schema, so the bytes
// on the wire (field numbers, wire types, packing, presence) must stay exactly as they are.
#include "telemetry/telemetry.pb.h"
#include "tests/schemas/wire_bytes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using WireTest::fromHex;
using WireTest::make;
using WireTest::MessagePtr;
using WireTest::toHex;

using WireTest::EncodeCase;

// Each case pairs a message built by make with the exact hex it must serialize to. Tags follow the
// protobuf rule tag = field number << 3 | wire type, so 08 is field 1 varint, 28 is field 5 varint
// and 0A is field 1 length-delimited. A case whose expected hex is empty means every field set
// there holds its zero value and has no explicit presence.
TEST(TelemetryWire, RecordsSerializeToTheExpectedBytesAndParseBackEqual) {
    const EncodeCase cases[] = {
        {"empty bundle header", [] { return make<telem::AgentBundleHeader>([](auto&) {}); }, ""},
        {"bundle header count 1",
         [] { return make<telem::AgentBundleHeader>([](auto& m) { m.set_telemetry_count(1); }); },
         "08 01"},
        {"bundle header all fields",
         [] {
             return make<telem::AgentBundleHeader>([](auto& m) {
                 // 5000 is 0x1388, so its varint is 88 (low seven bits 0x08 with the continuation
                 // bit) followed by 27 (5000 >> 7 = 39), giving 08 88 27.
                 m.set_telemetry_count(5000);
                 m.set_seqnum(1234567890123ULL);
                 // A 32-bit value above 28 bits needs five varint bytes, which is why field 3
                 // carries EF FD B6 F5 0D.
                 m.set_next_frame_checksum(0xDEADBEEF);
             });
         },
         "08 88 27 10 CB 89 EC 8F F7 23 18 EF FD B6 F5 0D"},
        {"meta platform LINUX",
         [] { return make<telem::EventMeta>([](auto& m) { m.set_platform(telem::LINUX); }); },
         "28 03"},
        {"meta platform EPNONE",
         [] { return make<telem::EventMeta>([](auto& m) { m.set_platform(telem::EPNONE); }); }, ""},
        {"meta empty technique still written",
         [] { return make<telem::EventMeta>([](auto& m) { m.add_mitre_techniques(""); }); },
         "42 00"},
        {"meta as the encoder fills it",
         [] {
             // Fields come out in field-number order: 08 (field 1), 28 (field 5), 32 (field 6),
             // then one 42 (field 8) entry per technique, in the order they were added.
             return make<telem::EventMeta>([](auto& m) {
                 m.set_unix_timestamp_nsec(1700000000123456789ULL);
                 m.set_platform(telem::LINUX);
                 m.set_endpoint_version("1.2.27");
                 m.add_mitre_techniques("T1059");
                 // Each repeated string becomes its own tag-length-value entry, never a packed
                 // block.
                 m.add_mitre_techniques("T1548.001");
             });
         },
         "08 95 9A 97 EC E3 9F E7 CB 17 28 03 32 06 31 2E 32 2E 32 37 42 05 54 31 30 35 39 42 09 "
         "54 31 35 34 38 2E 30 30 31"},
        {"process event ancestor chain packed",
         [] {
             return make<telem::ProcessEvent>([](auto& m) {
                 // Field 23 is a packed varint list: tag BA 01 (186 = 23 << 3 | 2), length 02,
                 // then the values 01 02.
                 m.add_ancestor_chain(1);
                 m.add_ancestor_chain(2);
             });
         },
         "BA 01 02 01 02"},
        {"process event child pids packed",
         [] {
             // 300 is the two-byte varint AC 02: 0x2C plus 0x80 for continuation, then 300 >> 7 =
             // 2. Tag CA 01 (202) is field 25 packed, and 02 is the byte length, not the element
             // count.
             return make<telem::ProcessEvent>([](auto& m) { m.add_exit_child_uniquepids(300); });
         },
         "CA 01 02 AC 02"},
        {"process with empty executable",
         [] { return make<telem::Process>([](auto& m) { m.mutable_executable(); }); }, "1A 00"},
        {"fd of unknown type",
         [] {
             // The empty expected output shows that Uknown is the zero value of fd_type, so it is
             // never written.
             return make<telem::ProcessFd>(
                 [](auto& m) { m.set_fd_type(telem::ProcessFd::Uknown); });
         },
         ""},
        {"pipe fd",
         [] {
             return make<telem::ProcessFd>([](auto& m) {
                 m.set_fd(3);
                 m.set_fd_type(telem::ProcessFd::Pipe);
                 m.set_path("p");
                 // The bool true is written as a single 01 under tag 20 (field 4).
                 m.set_is_write_mode(true);
             });
         },
         "08 03 10 02 1A 01 70 20 01"},
        {"file create record",
         [] {
             // The meta submessage is field 9 (4A), and its own bytes 28 03 are nested inside the
             // length prefix 02.
             return make<telem::FileModEvent>([](auto& m) {
                 m.set_event_type(telem::FileModEvent::CREATE);
                 m.set_filepath("/a");
                 m.mutable_meta()->set_platform(telem::LINUX);
             });
         },
         "08 01 22 02 2F 61 4A 02 28 03"},
        {"file record batch nests itself",
         [] { return make<telem::FileModEvent>([](auto& m) { m.add_batch()->add_batch(); }); },
         "52 02 52 00"},
        {"netflow end time behind two-byte tag",
         [] { return make<telem::Netflow>([](auto& m) { m.set_end_time(1); }); }, "80 01 01"},
        {"netflow coalesced behind two-byte tag",
         [] { return make<telem::Netflow>([](auto& m) { m.set_num_coalesced(1); }); }, "B8 01 01"},
        {"report with one empty flow",
         [] { return make<telem::NetflowReport>([](auto& m) { m.add_flows(); }); }, "0A 00"},
        {"auth has_userid with userid 0",
         [] {
             // has_userid is field 9 (48 01). userid set to 0 writes nothing, so the receiver can
             // only tell 0 apart from unset through has_userid.
             return make<telem::AuthEvent>([](auto& m) {
                 m.set_has_userid(true);
                 m.set_userid(0);
             });
         },
         "48 01"},
        {"ptrace actions packed",
         [] {
             return make<telem::PTraceEvent>([](auto& m) {
                 // An enum list is packed like integers: 2A is field 5 length-delimited, followed
                 // by the two enum numbers.
                 m.add_actions_taken(telem::PTraceEvent::TraceMe);
                 m.add_actions_taken(telem::PTraceEvent::Attach);
             });
         },
         "2A 02 01 0B"},
        {"negative enum takes ten bytes",
         [] {
             // A negative int32 enum is sign-extended to 64 bits before varint encoding, so it
             // always takes ten bytes: nine FF and a final 01.
             return make<telem::PTraceEvent>(
                 [](auto& m) { m.set_action(static_cast<telem::PTraceEvent::RequestType>(-1)); });
         },
         "20 FF FF FF FF FF FF FF FF FF 01"},
        {"raw socket sniff is the zero value",
         [] {
             // RawSocket serializing to nothing shows that it is the zero enum value of
             // sniff_type.
             return make<telem::NetSniffEvent>(
                 [](auto& m) { m.set_sniff_type(telem::NetSniffEvent::RawSocket); });
         },
         ""},
        {"successful isolate is all zero",
         [] {
             // ISOLATE and SUCCESS are both zero values, so this record is empty on the wire, the
             // same as an unset one.
             return make<telem::IsolationStatusEvent>([](auto& m) {
                 m.set_requested_mode(telem::IsolationStatusEvent::ISOLATE);
                 m.set_status(telem::SUCCESS);
             });
         },
         ""},
        {"failed deisolate",
         [] {
             return make<telem::IsolationStatusEvent>([](auto& m) {
                 m.set_requested_mode(telem::IsolationStatusEvent::DEISOLATE);
                 m.set_status(telem::FAILED);
             });
         },
         "10 01 28 02"},
        {"upgrade status",
         [] {
             // Tag 10 (field 2) carries the status number 0x1F, and 1A (field 3) carries the
             // version string.
             return make<telem::UpgradeStatusEvent>([](auto& m) {
                 m.set_status(telem::PKG_VERIFY_FAILED);
                 m.set_requested_version("1.2");
             });
         },
         "10 1F 1A 03 31 2E 32"},
        {"file upload status",
         [] {
             return make<telem::FileUploadStatusEvent>([](auto& m) {
                 m.set_status(telem::FILEUP_TOO_LARGE);
                 m.set_path("/p");
                 m.set_error("e");
             });
         },
         "10 38 22 02 2F 70 2A 01 65"},
        {"log lines in order, empty one included",
         [] {
             // mutable_meta alone writes an empty field 1 (0A 00). Each log line, including the
             // empty one, becomes a separate field 2 entry in the order added.
             return make<telem::LogMessage>([](auto& m) {
                 m.mutable_meta();
                 m.add_logs()->set_log_message("a");
                 m.add_logs();
                 m.add_logs()->set_log_message("b");
             });
         },
         "0A 00 12 03 0A 01 61 12 00 12 03 0A 01 62"},
        {"stats with empty meta",
         [] {
             // Field 8 (40) holds 2 and field 11 (58) holds 60 (0x3C). The empty meta is still
             // written because submessages have presence.
             return make<telem::AgentStatsEvent>([](auto& m) {
                 m.mutable_meta();
                 m.set_num_bundles_sent(2);
                 m.set_uptime_sec(60);
             });
         },
         "0A 00 40 02 58 3C"},
        {"volume size is signed",
         [] {
             return make<telem::VolumeActivityEvent>([](auto& m) {
                 m.set_mntfrom("a");
                 // size is a signed 64-bit integer without zigzag, so -1 takes ten bytes under tag
                 // 40 (field 8).
                 m.set_size(-1);
             });
         },
         "32 01 61 40 FF FF FF FF FF FF FF FF FF 01"},
        {"console optional zero is written",
         [] {
             // stub_pid and type have explicit presence, so setting them to zero still writes 10
             // 00 and 28 00. An implicit-presence field would write nothing here.
             return make<telem::ConsoleEvent>([](auto& m) {
                 m.set_stub_pid(0);
                 m.set_type(telem::ConsoleEvent::DATA);
             });
         },
         "10 00 28 00"},
        {"console id and empty line",
         [] {
             return make<telem::ConsoleEvent>([](auto& m) {
                 // The id submessage 0A 02 contains 12 00: console_id is explicitly present even
                 // when empty. response_line uses the two-byte tag F2 01 (242 = 30 << 3 | 2).
                 m.mutable_id()->set_console_id("");
                 m.add_response_line("");
             });
         },
         "0A 02 12 00 F2 01 00"},
        {"query rows written although empty",
         [] {
             return make<telem::QueryDataValues>([](auto& m) {
                 m.add_values("");
                 m.add_values("");
             });
         },
         "0A 00 0A 00"},
        {"etw event two-byte tags",
         [] {
             // Fields 16, 20 and 21 all need two-byte tags (82 01, A2 01, AA 01) because their
             // numbers are above 15.
             return make<telem::EtwEvent_Event>([](auto& m) {
                 m.mutable_process();
                 m.add_event_data();
                 m.set_user_sid("S");
             });
         },
         "82 01 00 A2 01 00 AA 01 01 53"},
        {"register memory last on the wire",
         [] {
             // memory is field 10 (52), so it follows name (field 1) on the wire whatever order
             // the setters ran in.
             return make<telem::CPUContext_Register>([](auto& m) {
                 m.set_name("rax");
                 m.set_memory("\x90");
             });
         },
         "0A 03 72 61 78 52 01 90"},
        {"injected thread by number order",
         [] {
             return make<telem::InjectedThread>([](auto& m) {
                 m.set_thread_id(5);
                 m.set_start_bytes("\xCC");
             });
         },
         "30 05 3A 01 CC"},
        {"amsi thread id signed and content in order",
         [] {
             return make<telem::AMSIScanEvent>([](auto& m) {
                 // thread_id is a plain signed integer without zigzag, so -1 costs ten bytes. The
                 // empty scan_content entry is still written as 2A 00.
                 m.set_thread_id(-1);
                 m.add_scan_content("");
                 m.add_scan_content("a");
             });
         },
         "18 FF FF FF FF FF FF FF FF FF 01 2A 00 2A 01 61"},
        {"log line at LLNONE carries no level",
         [] {
             return make<telem::SingleLogMessage>([](auto& m) {
                 m.set_log_message("a");
                 // LLNONE is the zero level, so only the message string remains.
                 m.set_level(telem::SingleLogMessage::LLNONE);
             });
         },
         "0A 01 61"},
        {"console empty id still written",
         [] { return make<telem::ConsoleEvent>([](auto& m) { m.mutable_id(); }); }, "0A 00"},
        {"console negative shell and type take ten bytes",
         [] {
             return make<telem::ConsoleEvent>([](auto& m) {
                 // Both out-of-range negative numbers are written as ten-byte varints. The open
                 // enums store whatever number they are given.
                 m.set_shell(static_cast<telem::ConsoleShell>(-1));
                 m.set_type(static_cast<telem::ConsoleEvent::EventType>(-1));
             });
         },
         "20 FF FF FF FF FF FF FF FF FF 01 28 FF FF FF FF FF FF FF FF FF 01"},
        {"shell closed",
         [] { return make<telem::ShellOutput>([](auto& m) { m.set_close(true); }); }, "18 01"},
        {"query result with one empty row",
         [] { return make<telem::QueryResult>([](auto& m) { m.add_snapshot(); }); }, "1A 00"},
        {"registry flags alone",
         [] {
             return make<telem::RegEvent>(
                 [](auto& m) { m.set_flags(telem::RegEvent::PROTECTEDREADWRITE); });
         },
         "20 02"},
        {"etw event version signed",
         [] { return make<telem::EtwEvent_Event>([](auto& m) { m.set_ver(-1); }); },
         "38 FF FF FF FF FF FF FF FF FF 01"},
        {"deprecated register field written like any string",
         [] {
             return make<telem::CPUContext_Register>([](auto& m) {
                 m.set_name("rax");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                 m.set_dereference("a");
#pragma GCC diagnostic pop
             });
         },
         "0A 03 72 61 78 1A 01 61"},
        {"reporting cap fulfilled",
         [] {
             return make<telem::ReportingCapLimit>(
                 [](auto& m) { m.set_is_reporting_cap_fulfilled(true); });
         },
         "08 01"},
        {"container flags",
         [] {
             // Field 14 (70) and field 15 (7A) use one-byte tags. Field 16 needs 80 01, the first
             // two-byte tag.
             return make<telem::ContainerInfo>([](auto& m) {
                 m.set_privileged(true);
                 m.add_env("");
                 m.set_is_pod_sandbox(true);
             });
         },
         "70 01 7A 00 80 01 01"},
        {"xattr size full range",
         [] {
             // The largest uint64 fills all 64 bits, so the varint is ten bytes, the maximum
             // length of a varint.
             return make<telem::FileXattr>(
                 [](auto& m) { m.set_size(std::numeric_limits<uint64_t>::max()); });
         },
         "18 FF FF FF FF FF FF FF FF FF 01"},
    };
    // The whole table goes to the shared helper from wire_bytes.h, which the test name ties to a
    // serialize check and a parse-back equality check for each case.
    WireTest::expectEncodings(cases);
}

// A parse case: the bytes are parsed into a fresh instance of type, serialized again, and compared
// against reserialized. After that, check, when not null, inspects the parsed message.
struct ParseCase {
    const char* what;
    // A prototype, normally a default_instance, used only to create a new message of the right
    // concrete type.
    const Message& type;
    const char* input;
    const char* reserialized;
    std::function<void(const Message&)> check;
};

TEST(TelemetryWire, ParseKeepsUnknownNumbersAndAcceptsUnpackedForms) {
    // Parsers must accept both packed and unpacked forms of repeated scalars, keep enum numbers
    // that have no name, and hold on to unknown field numbers so that reserializing loses nothing.
    const ParseCase cases[] = {
        {"unpacked ancestor chain", telem::ProcessEvent::default_instance(), "B8 01 01 B8 01 02",
         "BA 01 02 01 02",
         [](const Message& m) {
             // B8 01 is field 23 written unpacked, one varint per entry. The reserialized form is
             // the packed BA 01, so the encoder always packs whatever form it read.
             const auto& e = static_cast<const telem::ProcessEvent&>(m);
             EXPECT_EQ(std::vector<uint64_t>(e.ancestor_chain().begin(), e.ancestor_chain().end()),
                       (std::vector<uint64_t>{1, 2}));
         }},
        {"packed and unpacked mixed", telem::PTraceEvent::default_instance(), "28 01 2A 01 0B",
         "2A 02 01 0B",
         [](const Message& m) {
             // An unpacked 28 01 followed by a packed 2A 01 0B merges into a single list in wire
             // order.
             const auto& e = static_cast<const telem::PTraceEvent&>(m);
             ASSERT_EQ(e.actions_taken_size(), 2);
             EXPECT_EQ(e.actions_taken(0), telem::PTraceEvent::TraceMe);
             EXPECT_EQ(e.actions_taken(1), telem::PTraceEvent::Attach);
         }},
        {"platform number not named", telem::EventMeta::default_instance(), "28 09", "28 09",
         [](const Message& m) {
             EXPECT_EQ(static_cast<const telem::EventMeta&>(m).platform(), 9);
         }},
        {"detection type not named", telem::AgentDetection::default_instance(), "18 1E", "18 1E",
         [](const Message& m) {
             // The number 30 is stored even though it is not a valid DetectionType, while 100 is
             // valid. The valid numbers of this enum are therefore not contiguous.
             EXPECT_EQ(static_cast<const telem::AgentDetection&>(m).detection_type(), 30);
             EXPECT_FALSE(telem::AgentDetection::DetectionType_IsValid(30));
             EXPECT_TRUE(telem::AgentDetection::DetectionType_IsValid(100));
         }},
        {"enum numbers not named stay in their fields",
         telem::IsolationStatusEvent::default_instance(), "10 02 28 03", "10 02 28 03",
         [](const Message& m) {
             const auto& e = static_cast<const telem::IsolationStatusEvent&>(m);
             EXPECT_EQ(e.requested_mode(), 2);
             EXPECT_EQ(e.status(), 3);
         }},
        {"log level not named", telem::SingleLogMessage::default_instance(), "18 07", "18 07",
         [](const Message& m) {
             EXPECT_EQ(static_cast<const telem::SingleLogMessage&>(m).level(), 7);
         }},
        {"ptrace request not named", telem::PTraceEvent::default_instance(), "20 02", "20 02",
         [](const Message& m) {
             EXPECT_EQ(static_cast<const telem::PTraceEvent&>(m).action(), 2);
         }},
        {"auth action not named", telem::AuthEvent::default_instance(), "58 0A", "58 0A",
         [](const Message& m) { EXPECT_EQ(static_cast<const telem::AuthEvent&>(m).action(), 10); }},
        {"unknown field written after known ones", telem::EventMeta::default_instance(),
         "38 05 28 03", "28 03 38 05",
         [](const Message& m) {
             // An unknown field 7 read before the known field 5 comes back after it, because known
             // fields are serialized first and unknown fields are appended at the end.
             EXPECT_EQ(static_cast<const telem::EventMeta&>(m).platform(), telem::LINUX);
         }},
        {"volume gap number kept", telem::VolumeActivityEvent::default_instance(), "18 01", "18 01",
         nullptr},
        {"module load reserved number kept", telem::ModuleLoadEvent::default_instance(), "18 01",
         "18 01", nullptr},
        {"etw reserved numbers kept", telem::EtwEvent_Event::default_instance(), "18 01 78 01",
         "18 01 78 01", nullptr},
        {"amsi reserved number kept", telem::AMSIScanEvent::default_instance(), "48 01", "48 01",
         nullptr},
        {"console gap number kept", telem::ConsoleEvent::default_instance(), "30 01", "30 01",
         nullptr},
        {"console id gap number kept", telem::ConsoleEvent_Id::default_instance(), "08 01", "08 01",
         [](const Message& m) {
             // Field 1 of ConsoleEvent.Id is not declared, so it lands in the unknown set and is
             // written back unchanged.
             EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
         }},
        {"console optional set to zero", telem::ConsoleEvent::default_instance(), "10 00", "10 00",
         [](const Message& m) {
             const auto& e = static_cast<const telem::ConsoleEvent&>(m);
             // A zero read from the wire still sets presence for an explicit-presence field.
             // timestamp was absent from the input and stays unset.
             EXPECT_TRUE(e.has_stub_pid());
             EXPECT_FALSE(e.has_timestamp());
         }},
        {"unknown field inside container carried through", telem::ProcessEvent::default_instance(),
         "D2 01 06 32 01 61 A0 01 01", "D2 01 06 32 01 61 A0 01 01",
         [](const Message& m) {
             // Unknown field 20 (A0 01) inside the container submessage is kept at that nesting
             // level. The outer length 06 stays correct on output.
             EXPECT_EQ(static_cast<const telem::ProcessEvent&>(m).container().name(), "a");
         }},
        {"xattr value is raw bytes", telem::FileInfo::default_instance(),
         "8A 01 06 0A 01 6E 12 01 FF", "8A 01 06 0A 01 6E 12 01 FF",
         [](const Message& m) {
             // A bytes field keeps 0xFF exactly as read. A string field would reject it.
             EXPECT_EQ(static_cast<const telem::FileInfo&>(m).xattrs(0).value(), "\xFF");
         }},
    };
    // The expected hex is passed through fromHex and toHex so that both sides share one spacing
    // and case, and a mismatch prints readable hex.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New() on the prototype gives an empty message of the same type, held by MessagePtr for
        // the length of the iteration.
        const MessagePtr msg(c.type.New());
        // ASSERT stops this case at once, because reserializing a failed parse would say nothing.
        ASSERT_TRUE(msg->ParseFromString(fromHex(c.input)));
        EXPECT_EQ(toHex(msg->SerializeAsString()), toHex(fromHex(c.reserialized)));
        if (c.check)
            c.check(*msg);
    }
}

struct Utf8Case {
    const Message& type;
    const char* input;
    const char* failingField;  // nullptr: the bad byte sits in a bytes field and the parse succeeds
};

TEST(TelemetryWire, InvalidUtf8InAnyStringFieldFailsTheWholeParse) {
    // A bad UTF-8 byte in a string field must fail the parse wherever it sits, even several
    // submessages deep, and the protobuf log must name the full path of that field. The same byte
    // in a bytes field must parse.
    const Utf8Case cases[] = {
        {telem::EventMeta::default_instance(), "12 01 FF", "telem.EventMeta.name"},
        {telem::FileHashes::default_instance(), "0A 01 FF", "telem.FileHashes.sha256"},
        {telem::ProcessEvent::default_instance(), "12 05 1A 03 12 01 FF", "telem.FileInfo.path"},
        {telem::ProcessEvent::default_instance(), "D2 01 03 32 01 FF", "telem.ContainerInfo.name"},
        {telem::ProcessEvent::default_instance(), "D2 01 03 22 01 FF", nullptr},
        {telem::Netflow::default_instance(), "9A 01 01 FF", "telem.Netflow.laddr_str"},
        {telem::Netflow::default_instance(), "2A 01 FF", nullptr},
        {telem::LogMessage::default_instance(), "12 03 0A 01 FF",
         "telem.SingleLogMessage.log_message"},
        {telem::RegEvent::default_instance(), "2A 01 FF", "telem.RegEvent.key_name"},
        {telem::RegEvent::default_instance(), "4A 01 FF", nullptr},
        {telem::AMSIScanEvent::default_instance(), "0A 00 2A 01 FF",
         "telem.AMSIScanEvent.scan_content"},
        {telem::AMSIScanEvent::default_instance(), "5A 01 FF", nullptr},
        {telem::ConsoleEvent::default_instance(), "0A 03 12 01 FF",
         "telem.ConsoleEvent.Id.console_id"},
        {telem::ShellOutput::default_instance(), "12 01 FF", nullptr},
        {telem::CPUContext_Register::default_instance(), "52 01 FF", nullptr},
        {telem::RegistryContext::default_instance(), "3A 01 FF", nullptr},
        {telem::InjectedThread::default_instance(), "3A 01 FF", nullptr},
        {telem::APICallEvent_Parameter::default_instance(), "1A 01 FF", nullptr},
    };
    for (const auto& c : cases) {
        // The input hex joins the type name in the trace, because one type appears with several
        // inputs.
        SCOPED_TRACE(std::string(c.type.GetTypeName()) + " " + c.input);
        // The capture collects protobuf log output only while in scope, so each iteration sees
        // only its own parse messages.
        WireTest::ProtobufLogCapture log;
        const MessagePtr msg(c.type.New());
        const bool parsed = msg->ParseFromString(fromHex(c.input));
        if (c.failingField) {
            EXPECT_FALSE(parsed);
            // The log text is printed on failure, so an unexpected message is visible in the test
            // output.
            EXPECT_NE(log.text().find(c.failingField), std::string::npos) << log.text();
        } else {
            EXPECT_TRUE(parsed);
        }
    }

    // The sender's side writes the bytes anyway and only reports the field.
    WireTest::ProtobufLogCapture log;
    // Serializing does not check UTF-8 strictly. SerializeToString returns true, the raw FF is
    // written, and the field is only named in the log. The agent can therefore emit bytes the
    // service will refuse.
    telem::EventMeta meta;
    meta.set_name("\xFF");
    std::string bytes;
    ASSERT_TRUE(meta.SerializeToString(&bytes));
    EXPECT_EQ(toHex(bytes), "12 01 FF");
    EXPECT_NE(log.text().find("telem.EventMeta.name"), std::string::npos) << log.text();
}

// Appends d and then, depth-first, every nested type beneath it, so parents always precede their
// children in out.
void collectMessages(const Descriptor* d, std::vector<const Descriptor*>& out) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collectMessages(d->nested_type(i), out);
}

// Pins the shape of the compiled schema: file name, package, its one import, the count and order
// of top-level messages, which fields carry options or explicit presence, and which field numbers
// are reserved.
TEST(TelemetrySchema, DescriptorHoldsTheWholeRecordSet) {
    const auto* file = telem::EventMeta::descriptor()->file();
    EXPECT_EQ(file->name(), "telemetry/telemetry.proto");
    EXPECT_EQ(file->package(), "telem");
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "telemetry/linux_defs.proto");
    EXPECT_EQ(file->public_dependency_count(), 0) << "the import is neither public";
    EXPECT_EQ(file->weak_dependency_count(), 0) << "nor weak";
    // The first and last names guard declaration order as well as the count.
    EXPECT_EQ(file->message_type_count(), 49);
    EXPECT_EQ(file->message_type(0)->name(), "AgentMessages");
    EXPECT_EQ(file->message_type(48)->name(), "AgentStatsEvent");

    std::vector<const Descriptor*> all;
    for (int i = 0; i < file->message_type_count(); ++i)
        collectMessages(file->message_type(i), all);
    const auto* defs = file->dependency(0);
    ASSERT_EQ(defs->message_type_count(), 4);
    for (int i = 0; i < defs->message_type_count(); ++i)
        collectMessages(defs->message_type(i), all);
    // 49 top-level messages plus their nested types make 54 in telemetry.proto. The 4 messages of
    // linux_defs.proto bring no nested types, giving 58.
    EXPECT_EQ(all.size(), 54u + 4u);

    int withMeta = 0;
    std::vector<std::string> withOptions;
    std::set<std::string> explicitPresence;
    for (const auto* d : all) {
        SCOPED_TRACE(d->full_name());
        // Every message parses from nothing: an empty record is a valid record.
        const MessagePtr msg(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
        // Any message must parse from zero bytes and measure zero bytes afterwards, so no field
        // has a default that gets written.
        EXPECT_TRUE(msg->ParseFromString(""));
        EXPECT_EQ(msg->ByteSizeLong(), 0u);
        const auto* meta = d->FindFieldByName("meta");
        // Only a singular field named meta whose type is EventMeta is counted. A repeated meta or
        // one of another type does not count.
        if (meta && !meta->is_repeated() && meta->message_type() == telem::EventMeta::descriptor())
            ++withMeta;
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->field(i);
            // A field's options message serializes to zero bytes when no option is set, so any
            // nonzero size means some option such as deprecated is present.
            if (f->options().ByteSizeLong() != 0)
                withOptions.push_back(f->full_name());
            // Scalar fields with presence come from proto3 optional or a oneof. Message fields
            // always have presence, so they are excluded.
            if (f->has_presence() && !f->message_type())
                explicitPresence.insert(d->full_name());
        }
    }
    EXPECT_EQ(withMeta, 23);
    EXPECT_EQ(withOptions, std::vector<std::string>{"telem.CPUContext.Register.dereference"});
    EXPECT_TRUE(telem::CPUContext_Register::descriptor()
                    ->FindFieldByName("dereference")
                    ->options()
                    .deprecated());
    // Only these two messages may hold presence-tracking scalars. Any other message gaining one
    // would change what the receiver sees for zero values.
    EXPECT_EQ(explicitPresence,
              (std::set<std::string>{"telem.ConsoleEvent", "telem.ConsoleEvent.Id"}));

    // The exact reserved numbers of each message. A message not listed here must reserve none.
    const std::map<std::string, std::vector<int>> reserved = {
        {"telem.EtwEvent.Event", {3, 15}},
        {"telem.ModuleLoadEvent", {3, 4, 5, 6}},
        {"telem.AMSIScanEvent", {9}}};
    for (const auto* d : all) {
        std::vector<int> numbers;
        for (int i = 0; i < d->reserved_range_count(); ++i) {
            const auto* r = d->reserved_range(i);
            // The range end is exclusive, so end == start + 1 means one number. A wider range
            // would reach this check and fail it.
            EXPECT_EQ(r->end, r->start + 1)
                << d->full_name() << " reserves single numbers, not ranges";
            numbers.push_back(r->start);
        }
        const auto it = reserved.find(d->full_name());
        EXPECT_EQ(numbers, it == reserved.end() ? std::vector<int>{} : it->second)
            << d->full_name();
    }
}

// The numbers the service expects, written out by hand on purpose: wire_kinds.h is held to the
// generated enum, and this table holds the enum to the protocol.
TEST(TelemetrySchema, RecordKindNumbersAreFixed) {
    // Listed in declaration order with their numbers. The loop compares by index, so reordering
    // the enum also fails even if every number is unchanged.
    const std::vector<std::pair<const char*, int>> kinds = {
        {"Unknown", 0},
        {"Process", 1},
        {"Netflow", 2},
        {"Auth", 3},
        {"ETW", 4},
        {"FileMod", 5},
        {"QXCrossConnect", 6},
        {"OsqueryResults", 7},
        {"InjectedThread", 8},
        {"BundleHeader", 9},
        {"ShellOutput", 10},
        {"DirEnum", 11},
        {"WindowsTrace", 12},
        {"LogMessage", 13},
        {"WinRegistry", 14},
        {"PTrace", 15},
        {"IsolationStatus", 16},
        {"AgentStatusBundle", 17},
        {"UpgradeStatus", 18},
        {"AMSI", 19},
        {"CommandEvent", 20},
        {"NetSniff", 21},
        {"ModuleLoad", 22},
        {"VolumeActivity", 23},
        {"AgentDetection", 24},
        {"FileUploadStatus", 25},
        {"APICallEvent", 26},
        {"AgentStatsEvent", 27},
    };
    const auto* type = telem::AgentMessages::Type_descriptor();
    EXPECT_EQ(type->full_name(), "telem.AgentMessages.Type");
    // ASSERT, so a different count stops the test before index access can run past either list.
    ASSERT_EQ(type->value_count(), static_cast<int>(kinds.size()));
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(type->value(static_cast<int>(i))->name(), kinds[i].first);
        EXPECT_EQ(type->value(static_cast<int>(i))->number(), kinds[i].second);
    }
}

}  // namespace
