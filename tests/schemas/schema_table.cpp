/*
 * Compares hand-written Field, Message and Enum tables with the descriptors in the generated pool,
 * and checks that a schema file declares nothing the tables leave out. expectMessage and
 * expectEnum look a type up by full name and compare it member by member. expectFileCovered
 * gathers every message and enum the file declares, nested ones included and map entries excluded,
 * and matches those names against the tables in both directions. expectNothingBeyondTheTables
 * walks the file's descriptor proto to reject options, reservations and similar extras. No state
 * is shared between calls, and a failed ASSERT returns only from the helper that raised it.
 */
#include "tests/schemas/schema_table.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace SchemaTable {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const char* presenceName(Presence presence) {
    switch (presence) {
    case Presence::Plain:
        return "plain";
    case Presence::Optional:
        return "optional";
    case Presence::Repeated:
        return "repeated";
    }
    return "?";
}

// Repeated is checked first; a field in a oneof counts as Optional only when that oneof holds just
// this field and is named "_" plus the field name, so field id must sit in oneof _id.
Presence presenceOf(const FieldDescriptor& field) {
    if (field.is_repeated()) {
        return Presence::Repeated;
    }
    // A proto3 `optional` field is compiled into a synthetic one-field oneof.
    const google::protobuf::OneofDescriptor* oneof = field.containing_oneof();
    if (oneof != nullptr && oneof->field_count() == 1 && oneof->name() == "_" + field.name()) {
        return Presence::Optional;
    }
    return Presence::Plain;
}

// Empty for scalar fields, which matches the tables' use of "" for them.
std::string typeNameOf(const FieldDescriptor& field) {
    if (field.message_type() != nullptr) {
        return field.message_type()->full_name();
    }
    if (field.enum_type() != nullptr) {
        return field.enum_type()->full_name();
    }
    return "";
}

// Appends in pre-order: the message, then each nested message with all its descendants, then the
// message's own enums.
void collectNames(const Descriptor& message, std::vector<std::string>& names) {
    names.push_back(message.full_name());
    for (int i = 0; i < message.nested_type_count(); ++i) {
        // Map entries are the compiler's own, not declared messages.
        if (!message.nested_type(i)->options().map_entry()) {
            collectNames(*message.nested_type(i), names);
        }
    }
    for (int i = 0; i < message.enum_type_count(); ++i) {
        names.push_back(message.enum_type(i)->full_name());
    }
}

}  // namespace

void expectMessage(const Message& expected) {
    SCOPED_TRACE(expected.fullName);
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(
        expected.fullName);
    // ASSERT returns from expectMessage only, so a missing type skips the field checks while the
    // calling test goes on.
    ASSERT_NE(message, nullptr) << "no such message";

    // Equal counts, plus every listed number being found and distinct below, mean the compiled
    // fields are exactly the listed ones.
    EXPECT_EQ(message->field_count(), static_cast<int>(expected.fields.size()))
        << "number of fields";
    std::set<int> listed;
    for (const Field& want : expected.fields) {
        SCOPED_TRACE(want.name);
        EXPECT_TRUE(listed.insert(want.number).second) << "number listed twice in the table";
        const FieldDescriptor* field = message->FindFieldByNumber(want.number);
        ASSERT_NE(field, nullptr) << "no field numbered " << want.number;
        EXPECT_EQ(field->name(), want.name) << "field " << want.number;
        EXPECT_EQ(field->type(), want.type)
            << "field " << want.number << " is " << field->type_name();
        EXPECT_EQ(typeNameOf(*field), want.typeName) << "field " << want.number;
        // Compared as strings so that a failure prints the presence by name.
        EXPECT_STREQ(presenceName(presenceOf(*field)), presenceName(want.presence))
            << "field " << want.number;
    }

    // Compared in descriptor order, so the table must list ranges as the schema declares them; a
    // declared reserved 5 to 7 arrives as start 5, end 8 and becomes (5, 7).
    std::vector<std::pair<int, int>> reserved;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
        // The descriptor's end is exclusive.
        reserved.emplace_back(message->reserved_range(i)->start,
                              message->reserved_range(i)->end - 1);
    }
    EXPECT_EQ(reserved, expected.reserved) << "reserved numbers";

    // message->field(i) walks fields in declaration order, so a table listing numbers {1, 3, 2}
    // passes only if the schema declares them in that order.
    if (expected.declarationOrderFixed) {
        std::vector<int> declared;
        std::vector<int> wanted;
        for (int i = 0; i < message->field_count(); ++i) {
            declared.push_back(message->field(i)->number());
        }
        for (const Field& want : expected.fields) {
            wanted.push_back(want.number);
        }
        EXPECT_EQ(declared, wanted) << "declaration order";
    }
}

void expectEnum(const Enum& expected) {
    SCOPED_TRACE(expected.fullName);
    const EnumDescriptor* type = DescriptorPool::generated_pool()->FindEnumTypeByName(
        expected.fullName);
    ASSERT_NE(type, nullptr) << "no such enum";
    // Compared as name and number pairs in order, so a renamed, renumbered, reordered, added or
    // missing value fails.
    std::vector<std::pair<std::string, int>> declared;
    std::vector<std::pair<std::string, int>> wanted;
    for (int i = 0; i < type->value_count(); ++i) {
        declared.emplace_back(type->value(i)->name(), type->value(i)->number());
    }
    for (const EnumValue& value : expected.values) {
        wanted.emplace_back(value.name, value.number);
    }
    EXPECT_EQ(declared, wanted);
}

void expectFileCovered(const FileDescriptor& file, const std::vector<std::string>& covered) {
    SCOPED_TRACE(file.name());
    std::vector<std::string> declared;
    for (int i = 0; i < file.message_type_count(); ++i) {
        collectNames(*file.message_type(i), declared);
    }
    for (int i = 0; i < file.enum_type_count(); ++i) {
        declared.push_back(file.enum_type(i)->full_name());
    }
    // The sets serve only for lookup; a declared name that no table holds and a table name this
    // file lacks each fail separately.
    const std::set<std::string> wanted(covered.begin(), covered.end());
    for (const std::string& name : declared) {
        EXPECT_EQ(wanted.count(name), 1u) << name << " is declared but in no table";
    }
    const std::set<std::string> have(declared.begin(), declared.end());
    for (const std::string& name : covered) {
        EXPECT_EQ(have.count(name), 1u) << name << " is in a table but not declared in this file";
    }
}

void expectNothingBeyondTheTables(const FileDescriptor& file, const std::string& deprecatedField) {
    SCOPED_TRACE(file.name());
    google::protobuf::FileDescriptorProto proto;
    // The proto copy exposes has_ flags for options, json_name, defaults and oneof membership,
    // which the checks below read.
    file.CopyTo(&proto);
    // Each message with its full name, nested ones appended as they are met.
    std::vector<std::pair<const google::protobuf::DescriptorProto*, std::string>> messages;
    std::vector<const google::protobuf::EnumDescriptorProto*> enums;
    for (const auto& message : proto.message_type()) {
        messages.emplace_back(&message, proto.package() + "." + message.name());
    }
    for (const auto& type : proto.enum_type()) {
        enums.push_back(&type);
    }
    bool deprecatedFound = false;
    // Indexed rather than range-for because nested messages are appended during the walk and may
    // reallocate the vector; fullName is copied for that reason, and the message reference points
    // into proto, which outlives the loop.
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& message = *messages[i].first;
        const std::string fullName = messages[i].second;
        SCOPED_TRACE(fullName);
        EXPECT_FALSE(message.has_options());
        EXPECT_EQ(message.reserved_name_size(), 0);
        EXPECT_EQ(message.extension_range_size(), 0);
        // Queued behind the current ones, so the walk is breadth-first and reaches every depth.
        for (const auto& nested : message.nested_type()) {
            messages.emplace_back(&nested, fullName + "." + nested.name());
        }
        for (const auto& type : message.enum_type()) {
            enums.push_back(&type);
        }
        for (const auto& field : message.field()) {
            SCOPED_TRACE(field.name());
            if (fullName + "." + field.name() == deprecatedField) {
                deprecatedFound = true;
                google::protobuf::FieldOptions onlyDeprecated;
                onlyDeprecated.set_deprecated(true);
                // Byte equality with options holding only deprecated = true fails any other option
                // set beside it, and deprecated = false too.
                EXPECT_EQ(field.options().SerializeAsString(), onlyDeprecated.SerializeAsString())
                    << "the one option is `deprecated`, set to true";
            } else {
                EXPECT_FALSE(field.has_options());
            }
            EXPECT_FALSE(field.has_json_name());
            EXPECT_FALSE(field.has_default_value());
            // A field may sit in a oneof only as a proto3 optional field, so any declared oneof
            // fails here.
            EXPECT_TRUE(!field.has_oneof_index() || field.proto3_optional())
                << "in a oneof of its own";
        }
    }
    // The named field must be found exactly when one was given, so a misspelt or removed name
    // fails instead of passing unnoticed.
    EXPECT_EQ(deprecatedFound, !deprecatedField.empty()) << deprecatedField;
    // Holds top-level enums and those gathered at every nesting depth during the message walk.
    for (const auto* type : enums) {
        SCOPED_TRACE(type->name());
        EXPECT_FALSE(type->has_options());
        EXPECT_EQ(type->reserved_range_size(), 0);
        EXPECT_EQ(type->reserved_name_size(), 0);
        for (const auto& value : type->value()) {
            EXPECT_FALSE(value.has_options()) << value.name();
        }
    }
}

}  // namespace SchemaTable
