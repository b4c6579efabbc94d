#pragma once

// A wire schema written down by hand, field by field, and compared with the compiled descriptors.
// The generated code cannot check itself: an encoder and its test that both take their numbers
// from it agree on a renumbered field. The tables that use this are written from the documented
// field tables, never generated from the schema files.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace SchemaTable {

using Type = google::protobuf::FieldDescriptor::Type;

// The field types the schemas use, short enough for the tables to stay one field a line.
inline constexpr Type kBool = google::protobuf::FieldDescriptor::TYPE_BOOL;
inline constexpr Type kInt32 = google::protobuf::FieldDescriptor::TYPE_INT32;
inline constexpr Type kInt64 = google::protobuf::FieldDescriptor::TYPE_INT64;
inline constexpr Type kUint32 = google::protobuf::FieldDescriptor::TYPE_UINT32;
inline constexpr Type kUint64 = google::protobuf::FieldDescriptor::TYPE_UINT64;
inline constexpr Type kString = google::protobuf::FieldDescriptor::TYPE_STRING;
inline constexpr Type kBytes = google::protobuf::FieldDescriptor::TYPE_BYTES;
inline constexpr Type kEnum = google::protobuf::FieldDescriptor::TYPE_ENUM;
inline constexpr Type kMessage = google::protobuf::FieldDescriptor::TYPE_MESSAGE;

// How a field is present on the wire: a plain proto3 field (sent when not the default), one
// declared `optional` (explicit presence), or a repeated one.
enum class Presence { Plain, Optional, Repeated };

struct Field {
    int number;
    std::string name;
    Type type;
    // For message and enum fields, the full name of the type ("telem.ProcessInfo"); else empty.
    std::string typeName;
    Presence presence = Presence::Plain;
};

struct Message {
    std::string fullName;  // "telem.FileEvent", or "telem.Outer.Inner" for a nested one
    std::vector<Field> fields;
    // Reserved number ranges, each inclusive [first, last].
    std::vector<std::pair<int, int>> reserved = {};
    // True where the documented table fixes the order in which the fields are declared.
    bool declarationOrderFixed = false;
};

struct EnumValue {
    std::string name;
    int number;
};

struct Enum {
    std::string fullName;           // "telem.EndpointPlatform"
    std::vector<EnumValue> values;  // in declaration order
};

// Expects the compiled message to have exactly the listed fields (number, name, type, type name,
// label and explicit presence), exactly the listed reserved ranges, and, where fixed, the listed
// declaration order.
void expectMessage(const Message& expected);

// Expects the compiled enum to have exactly the listed values, in the listed order.
void expectEnum(const Enum& expected);

// Expects every message and enum the schema file declares (nested ones included) to be named in
// `covered`, so that a new message cannot join the wire unwritten in a table.
void expectFileCovered(const google::protobuf::FileDescriptor& file,
                       const std::vector<std::string>& covered);

// Expects the schema file to declare nothing beyond what its tables hold: no oneof of its own (a
// proto3 `optional` field's synthetic oneof is allowed), no reserved name, no enum reservation, no
// extension range, no explicit JSON name or default, and no option on a message, field, enum or
// enum value. `deprecatedField`, when given, names the one field (by full name) that carries an
// option, which must then be `deprecated` alone.
void expectNothingBeyondTheTables(const google::protobuf::FileDescriptor& file,
                                  const std::string& deprecatedField = "");

}  // namespace SchemaTable
