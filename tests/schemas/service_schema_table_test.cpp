// The service's messages, the Linux definitions and the DNS results, written down field by field
// and held against the compiled descriptors. The service and ombrel-dpi build from their own copies
// of these schemas, so a renumbered field or a changed type breaks the wire although every test
// that takes its numbers from the generated code still passes.
#include "dpi.pb.h"
#include "server/server.pb.h"
#include "telemetry/linux_defs.pb.h"
#include "telemetry/telemetry.pb.h"
#include "tests/schemas/schema_table.h"
#include "tests/schemas/wire_bytes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SchemaTable {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Short names so that each table row stays one field a line.
constexpr auto kRepeated = Presence::Repeated;
constexpr auto kOptional = Presence::Optional;

// One schema file as documented: its place, and every message and enum it declares. Top-level
// messages and enums are listed in declaration order, and so are the enums nested in one message.
struct FileTable {
    std::string name;
    std::string package;
    // Imports as the schema lists them, compared in order.
    std::vector<std::string> dependencies;
    std::vector<Message> messages;
    std::vector<Enum> enums;
};

// "Schema.Server.FetchRequestCmd.ReasonCode" in package "Schema.Server" -> "FetchRequestCmd".
std::string parentOf(const std::string& fullName, const std::string& package) {
    // Drops the package and its dot, then keeps everything before the last dot:
    // "Schema.Server.BundleAck" yields "BundleAck", which has no dot, so "" marks a top-level
    // name. fullName must start with package followed by a dot.
    const std::string local = fullName.substr(package.size() + 1);
    const size_t dot = local.rfind('.');
    return dot == std::string::npos ? "" : local.substr(0, dot);
}

// Keeps the names whose parent is exactly parent, in table order, which the order checks in
// expectFile compare with declaration order.
std::vector<std::string> namesIn(const std::vector<std::string>& all, const std::string& parent,
                                 const std::string& package) {
    std::vector<std::string> out;
    for (const std::string& name : all) {
        if (parentOf(name, package) == parent) {
            out.push_back(name);
        }
    }
    return out;
}

// Checks place, package, proto3 syntax, imports and the absence of services and extensions, then
// every table entry through the SchemaTable helpers, full coverage, and finally the declaration
// order of top-level messages, top-level enums and the enums nested in each top-level message.
void expectFile(const FileDescriptor& file, const FileTable& table) {
    // Names the file in every failure raised by the shared helpers below.
    SCOPED_TRACE(table.name);
    EXPECT_EQ(file.name(), table.name);
    EXPECT_EQ(file.package(), table.package);
    // The Plain presence the tables use, a field left unwritten at its zero value, is proto3
    // behaviour, so the syntax is pinned.
    EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> dependencies;
    for (int i = 0; i < file.dependency_count(); ++i) {
        dependencies.push_back(file.dependency(i)->name());
    }
    EXPECT_EQ(dependencies, table.dependencies) << "imports";
    EXPECT_EQ(file.service_count(), 0);
    EXPECT_EQ(file.extension_count(), 0);

    // covered feeds the coverage check; messageNames and enumNames stay apart because messages and
    // enums are ordered independently.
    std::vector<std::string> covered;
    std::vector<std::string> messageNames;
    std::vector<std::string> enumNames;
    for (const Message& message : table.messages) {
        // A failed lookup inside expectMessage stops only that message's checks.
        SchemaTable::expectMessage(message);
        covered.push_back(message.fullName);
        messageNames.push_back(message.fullName);
    }
    for (const Enum& type : table.enums) {
        SchemaTable::expectEnum(type);
        covered.push_back(type.fullName);
        enumNames.push_back(type.fullName);
    }
    SchemaTable::expectFileCovered(file, covered);

    std::vector<std::string> topMessages;
    for (int i = 0; i < file.message_type_count(); ++i) {
        topMessages.push_back(file.message_type(i)->full_name());
    }
    // Parent "" keeps only top-level names, so the table's top-level messages must follow the
    // schema's declaration order, while nested ones are left out of this comparison.
    EXPECT_EQ(topMessages, namesIn(messageNames, "", table.package)) << "message order";
    std::vector<std::string> topEnums;
    for (int i = 0; i < file.enum_type_count(); ++i) {
        topEnums.push_back(file.enum_type(i)->full_name());
    }
    EXPECT_EQ(topEnums, namesIn(enumNames, "", table.package)) << "enum order";
    // Enums one level inside each top-level message are ordered too:
    // "Schema.Server.BundleAck.ErrorCode" has parent "BundleAck", which equals message.name(). The
    // order of nested messages, and of enums inside them, is not compared here.
    for (int i = 0; i < file.message_type_count(); ++i) {
        const Descriptor& message = *file.message_type(i);
        std::vector<std::string> nested;
        for (int e = 0; e < message.enum_type_count(); ++e) {
            nested.push_back(message.enum_type(e)->full_name());
        }
        EXPECT_EQ(nested, namesIn(enumNames, message.name(), table.package))
            << "order of the enums in " << message.full_name();
    }
}

// Rows read {number, name, type, typeName, presence} for fields and {fullName, fields, reserved,
// declarationOrderFixed} for messages; every message here sets declarationOrderFixed, so field
// order is checked along with numbers.
FileTable serviceTable() {
    // Ends in a dot, so p + "BundleAck" is the full name.
    const std::string p = "Schema.Server.";
    // Shared by BlockUserCmd and UnblockUserCmd, which must declare the same three string fields
    // with the same numbers in the same order.
    const std::vector<Field> userOrder = {
        {1, "reason", kString, ""},
        {2, "request_id", kString, ""},
        {3, "user_principal_name", kString, ""},
    };
    // ServerMessages has no fields and only carries the nested Type enum; ConsoleCommand mixes
    // optional fields with numbers 15 and 30, the latter needing a two-byte tag; every enum or
    // message field names its type in full.
    return {
        "server/server.proto",
        "Schema.Server",
        {},
        {
            {p + "ServerMessages", {}, {}, true},
            {p + "BundleAck",
             {
                 {1, "seqnum", kUint64, ""},
                 {2, "errcode", kEnum, p + "BundleAck.ErrorCode"},
                 {3, "msg", kString, ""},
             },
             {},
             true},
            {p + "Config",
             {
                 {1, "channel", kUint32, ""},
                 {2, "content", kString, ""},
                 {3, "hash", kString, ""},
                 {4, "in_response_to", kString, ""},
             },
             {},
             true},
            {p + "ShellInit",
             {
                 {1, "id", kUint32, ""},
                 {2, "cmd", kString, "", kRepeated},
                 {3, "close", kBool, ""},
             },
             {},
             true},
            {p + "ShellInput",
             {
                 {1, "id", kUint32, ""},
                 {2, "data", kBytes, ""},
                 {3, "close", kBool, ""},
                 {4, "resize", kBool, ""},
             },
             {},
             true},
            {p + "OnDemandQuery",
             {
                 {1, "id", kString, ""},
                 {2, "query", kString, ""},
             },
             {},
             true},
            {p + "CmdOnDemandQuery",
             {
                 {1, "queries", kMessage, p + "OnDemandQuery", kRepeated},
                 {2, "discovery_queries", kString, "", kRepeated},
             },
             {},
             true},
            {p + "Reconnect",
             {
                 {1, "reason", kString, ""},
                 {2, "request_id", kString, ""},
             },
             {},
             true},
            {p + "IsolateExclusionRule",
             {
                 {1, "rule_type", kEnum, p + "IsolateExclusionRule.RuleType"},
                 {2, "values", kString, "", kRepeated},
             },
             {},
             true},
            {p + "Isolate",
             {
                 {1, "reason", kString, ""},
                 {2, "request_id", kString, ""},
                 {3, "exclusion_rules", kMessage, p + "IsolateExclusionRule", kRepeated},
             },
             {},
             true},
            {p + "DeIsolate",
             {
                 {1, "reason", kString, ""},
                 {2, "request_id", kString, ""},
             },
             {},
             true},
            {p + "ConsoleCommand",
             {
                 {1, "id", kUint32, "", kOptional},
                 {2, "shell", kEnum, p + "ConsoleShell", kOptional},
                 {3, "translation", kEnum, p + "ConsoleCommand.ByteTranslation", kOptional},
                 {4, "repeat_command", kBool, "", kOptional},
                 {15, "commander", kString, "", kOptional},
                 {30, "command_line", kString, "", kRepeated},
             },
             {},
             true},
            {p + "HashTypeAndString",
             {
                 {1, "hash_type", kEnum, p + "HashType"},
                 {2, "hash", kString, ""},
             },
             {},
             true},
            {p + "FetchRequestCmd",
             {
                 {1, "type", kEnum, p + "FetchRequestCmd.ResourceType"},
                 {2, "path", kString, ""},
                 {3, "request_id", kString, ""},
                 {4, "human_initiated", kBool, ""},
                 {5, "reason", kString, ""},
                 {6, "reason_code", kEnum, p + "FetchRequestCmd.ReasonCode"},
                 {7, "required_hash_match", kMessage, p + "HashTypeAndString"},
             },
             {},
             true},
            {p + "BlockUserCmd", userOrder, {}, true},
            {p + "UnblockUserCmd", userOrder, {}, true},
        },
        {
            {p + "ServerMessages.Type",
             {
                 {"Unknown", 0},
                 {"BundleAck", 1},
                 {"ShellInit", 2},
                 {"ShellInput", 3},
                 {"Reconnect", 4},
                 {"Isolate", 5},
                 {"DeIsolate", 6},
                 {"ConsoleCommand", 7},
                 {"FetchRequest", 8},
                 {"BlockUser", 9},
                 {"UnblockUser", 10},
             }},
            {p + "BundleAck.ErrorCode",
             {
                 {"None", 0},
                 {"MsgPrefixParseErr", 1},
                 {"BundleHeaderParseErr", 2},
                 {"InternalServerErr", 3},
             }},
            {p + "IsolateExclusionRule.RuleType", {{"CIDR", 0}}},
            {p + "ConsoleCommand.ByteTranslation",
             {
                 {"CHAR_8", 0},
                 {"CHAR_16", 1},
                 {"CHAR_AUTO", 2},
             }},
            {p + "FetchRequestCmd.ResourceType", {{"File", 0}}},
            {p + "FetchRequestCmd.ReasonCode",
             {
                 {"REASONCODE_UNSPECIFIED", 0},
                 {"POSSIBLY_MALICIOUS", 1},
             }},
            {p + "ConsoleShell",
             {
                 {"CONSOLE_CMD", 0},
                 {"CONSOLE_POWERSHELL", 1},
                 {"CONSOLE_OSQUERY", 2},
             }},
            {p + "HashType",
             {
                 {"UNSPECIFIED", 0},
                 {"MD5", 1},
                 {"SHA1", 2},
                 {"SHA256", 3},
                 {"SHA512", 4},
             }},
        },
    };
}

// These messages leave declarationOrderFixed at false, so numbers, names, types and presence are
// checked but not the order of declaration.
FileTable linuxDefinitionsTable() {
    return {
        "telemetry/linux_defs.proto",
        "telem",
        {},
        {
            {"telem.ContainerMountInfo",
             {
                 {1, "source", kString, ""},
                 {2, "destination", kString, ""},
                 {3, "mode", kString, ""},
                 {4, "is_read_write", kBool, ""},
                 {5, "propagation", kString, ""},
             }},
            {"telem.ContainerPortMapping",
             {
                 {1, "host_ip", kUint32, ""},
                 {2, "host_port", kUint32, ""},
                 {3, "container_port", kUint32, ""},
             }},
            {"telem.ContainerInfo",
             {
                 {1, "mounts", kMessage, "telem.ContainerMountInfo", kRepeated},
                 {2, "ports", kMessage, "telem.ContainerPortMapping", kRepeated},
                 {3, "id", kString, ""},
                 {4, "event_type", kBytes, ""},
                 {5, "container_type", kBytes, ""},
                 {6, "name", kString, ""},
                 {7, "image", kString, ""},
                 {8, "image_id", kString, ""},
                 {9, "image_repo", kString, ""},
                 {10, "image_tag", kString, ""},
                 {11, "image_digest", kString, ""},
                 {12, "command", kString, ""},
                 {13, "container_ip", kString, ""},
                 {14, "privileged", kBool, ""},
                 {15, "env", kString, "", kRepeated},
                 {16, "is_pod_sandbox", kBool, ""},
             }},
            {"telem.FileXattr",
             {
                 {1, "name", kString, ""},
                 {2, "value", kBytes, ""},
                 {3, "size", kUint64, ""},
             }},
        },
        {},
    };
}

// addr is bytes, so any byte values parse, while name as a string is held to UTF-8 by the parser.
FileTable dnsTable() {
    return {
        "dpi.proto",
        "agentdpi",
        {},
        {
            {"agentdpi.DnsAnswer",
             {
                 {1, "name", kString, ""},
                 {2, "addr", kBytes, ""},
             }},
            {"agentdpi.DnsData",
             {
                 {1, "answers", kMessage, "agentdpi.DnsAnswer", kRepeated},
             }},
        },
        {},
    };
}

TEST(ServiceSchemaTable, ServiceMessagesMatchTheDocumentedTables) {
    // BundleAck only serves as a way to reach the file's descriptor.
    const FileDescriptor& file = *Schema::Server::BundleAck::descriptor()->file();
    expectFile(file, serviceTable());
    // No deprecated field is named, so no field in this file may carry any option.
    expectNothingBeyondTheTables(file);
}

TEST(ServiceSchemaTable, LinuxDefinitionsMatchTheDocumentedTables) {
    const FileDescriptor& file = *telem::ContainerInfo::descriptor()->file();
    expectFile(file, linuxDefinitionsTable());
    expectNothingBeyondTheTables(file);

    // The telemetry records hold these types in exactly two places.
    struct Use {
        const Descriptor* holder;
        int number;
        const char* name;
        bool repeated;
        const char* type;
    };
    // Each entry pins a field of a telemetry record by number: its name, whether it repeats, and
    // the message type it refers to, so a renumbered or retyped link to these definitions fails.
    const Use uses[] = {
        {telem::ProcessEvent::descriptor(), 26, "container", false, "telem.ContainerInfo"},
        {telem::FileInfo::descriptor(), 17, "xattrs", true, "telem.FileXattr"},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.holder->full_name());
        // Looked up by number, as the wire sees it, and only then is the name compared.
        const FieldDescriptor* field = use.holder->FindFieldByNumber(use.number);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->name(), use.name);
        EXPECT_EQ(field->is_repeated(), use.repeated);
        // message_type() is null for a scalar field, so this must hold before dereferencing it.
        ASSERT_NE(field->message_type(), nullptr);
        EXPECT_EQ(field->message_type()->full_name(), use.type);
    }
}

TEST(ServiceSchemaTable, DnsResultsMatchTheDocumentedTables) {
    const FileDescriptor& file = *agentdpi::DnsData::descriptor()->file();
    expectFile(file, dnsTable());
    expectNothingBeyondTheTables(file);
    // expectNothingBeyondTheTables never looks at file-level options, so they are checked here on
    // the file's proto copy.
    google::protobuf::FileDescriptorProto proto;
    file.CopyTo(&proto);
    EXPECT_FALSE(proto.has_options()) << "the file sets no options of any kind";
}

// A plain proto3 field set to its zero value is not written; one that gained explicit presence
// would be.
TEST(ServiceSchemaWire, LinuxDefinitionsAtTheirDefaultsWriteNothing) {
    using WireTest::make;
    // Each setter stores the zero value of a plain field, so every case must encode to nothing; if
    // FileXattr.size gained explicit presence, set_size(0) would write 18 00 instead. Repeated
    // fields such as mounts, ports and env stay empty and also write nothing.
    const WireTest::EncodeCase cases[] = {
        {"mount",
         [] {
             return make<telem::ContainerMountInfo>([](auto& m) {
                 m.set_source("");
                 m.set_destination("");
                 m.set_mode("");
                 m.set_is_read_write(false);
                 m.set_propagation("");
             });
         },
         ""},
        {"port mapping",
         [] {
             return make<telem::ContainerPortMapping>([](auto& m) {
                 m.set_host_ip(0);
                 m.set_host_port(0);
                 m.set_container_port(0);
             });
         },
         ""},
        {"container",
         [] {
             return make<telem::ContainerInfo>([](auto& m) {
                 m.set_id("");
                 m.set_name("");
                 m.set_image("");
                 m.set_image_id("");
                 m.set_image_repo("");
                 m.set_image_tag("");
                 m.set_image_digest("");
                 m.set_command("");
                 m.set_container_ip("");
                 m.set_event_type("");
                 m.set_container_type("");
                 m.set_privileged(false);
                 m.set_is_pod_sandbox(false);
             });
         },
         ""},
        {"xattr, size 0 included",
         [] {
             return make<telem::FileXattr>([](auto& m) {
                 m.set_name("");
                 m.set_value("");
                 m.set_size(0);
             });
         },
         ""},
    };
    WireTest::expectEncodings(cases);
}

}  // namespace
}  // namespace SchemaTable
