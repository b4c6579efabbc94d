/*
 * Tests for Agent::JSONConfigSerializer::deserialize, which reads a JSON text of a given length
 * and adds its top-level members to a ConfigProps::Map. A parameterized suite runs each ReaderCase
 * through a fresh reader and compares both the return value and the whole resulting map. The free
 * PrintTo functions let gtest name the cases and print values in failure messages. Further tests
 * check merging into a non-empty map, what is logged for skipped members, that no byte past the
 * given length is read, and that rejected text logs nothing.
 */
#include "core/config/json_config_serializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"

// Readable failure messages for entry maps.
static void PrintTo(const ConfigValue& v, std::ostream* os) {
    // gtest calls this when printing a ConfigValue in a failure. The default branch prints every
    // kind other than text and integer as a bool.
    switch (v.kind) {
        case ConfigValue::kText: *os << "text \"" << v.text << "\""; break;
        case ConfigValue::kInteger: *os << "integer " << v.number; break;
        default: *os << "bool " << (v.flag ? "true" : "false"); break;
    }
}

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

ConfigValue text(const std::string& v) { return ConfigValue::ofText(v); }
ConfigValue integer(int64_t v) { return ConfigValue::ofInteger(v); }
ConfigValue flag(bool v) { return ConfigValue::ofBool(v); }

struct ReaderCase {
    const char* name;
    std::string json;
    bool accepted;
    ConfigProps::Map expected;
};

// Prints only the name, so a failure shows the case's name rather than its whole JSON text.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class JsonConfigReaderCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(JsonConfigReaderCases, ConvertsTopLevelMembers) {
    const ReaderCase& c = GetParam();
    ConfigProps::Map entries;
    Agent::JSONConfigSerializer reader;
    // Passing data and size rather than a C string lets cases carry embedded NUL bytes.
    EXPECT_EQ(reader.deserialize(c.json.data(), c.json.size(), entries), c.accepted);
    EXPECT_EQ(entries, c.expected);
}

using namespace std::string_literals;

// Floats, null and a number that fits no int64 are skipped while the object is still accepted. A
// rejected text leaves the map empty. The "s literals keep embedded NUL bytes both in the input
// and in the expected text.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JsonConfigReaderCases,
    ::testing::Values(
        ReaderCase{"EmptyObject", "{}", true, {}},
        ReaderCase{"TextIntegerBool",
                   R"({"a":1,"b":"x","c":true,"d":false})",
                   true,
                   {{"a", integer(1)}, {"b", text("x")}, {"c", flag(true)}, {"d", flag(false)}}},
        ReaderCase{"FloatsAndNullSkipped",
                   R"({"f":1.5,"e":1e3,"n":null,"huge":18446744073709551615,"k":"v"})",
                   true,
                   {{"k", text("v")}}},
        ReaderCase{"ObjectsAndArraysSkipped",
                   R"({"file_events":{"x":1},"list":[1,2],"logging.levels":"D"})",
                   true,
                   {{"logging.levels", text("D")}}},
        ReaderCase{"WideIntegers",
                   R"({"a":4294967296,"b":-5000000000,"c":2147483648,)"
                   R"("max":9223372036854775807,"min":-9223372036854775808})",
                   true,
                   {{"a", integer(4294967296LL)},
                    {"b", integer(-5000000000LL)},
                    {"c", integer(2147483648LL)},
                    {"max", integer(INT64_MAX)},
                    {"min", integer(INT64_MIN)}}},
        ReaderCase{"RepeatedNameLastWins", R"({"a":1,"a":2})", true, {{"a", integer(2)}}},
        ReaderCase{"NullAfterValueKeepsValue", R"({"a":1,"a":null})", true, {{"a", integer(1)}}},
        ReaderCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF{\"a\":\"b\"}", true, {{"a", text("b")}}},
        ReaderCase{"NamesTakenAsWritten",
                   R"({"Tier":"high","dpi.dns.enabled":true})",
                   true,
                   {{"Tier", text("high")}, {"dpi.dns.enabled", flag(true)}}},
        ReaderCase{"EscapesResolved",
                   R"({"s":"a\n\u0000b\u00e9"})",
                   true,
                   {{"s", text("a\n\0b\xC3\xA9"s)}}},
        ReaderCase{"TopLevelArray", "[1,2]", false, {}},
        ReaderCase{"TopLevelString", R"("x")", false, {}}, ReaderCase{"EmptyText", "", false, {}},
        ReaderCase{"BlankText", "  \n", false, {}},
        ReaderCase{"TrailingText", R"({"a":1} x)", false, {}},
        ReaderCase{"TrailingTextAfterNul", "{\"a\":1}\0x"s, false, {}},
        ReaderCase{"Comments", "{\"a\":1 /* c */}", false, {}},
        ReaderCase{"TrailingBlanksAccepted", "{\"a\":1} \n\t", true, {{"a", integer(1)}}}),
    [](const ::testing::TestParamInfo<ReaderCase>& p) { return std::string(p.param.name); });

TEST(JsonConfigReader, AddsToExistingEntriesWithoutEmptyingThem) {
    ConfigProps::Map entries{{"kept", text("yes")}, {"a", text("old")}};
    const std::string json = R"({"a":"new"})";
    Agent::JSONConfigSerializer reader;
    // deserialize only adds: "kept" stays and "a" takes the new value.
    ASSERT_TRUE(reader.deserialize(json.data(), json.size(), entries));
    EXPECT_EQ(entries, (ConfigProps::Map{{"kept", text("yes")}, {"a", text("new")}}));
}

TEST(JsonConfigReader, ReportsSkippedMembersInKeyOrder) {
    // The child only logs; what the reader returns is covered by the cases above.
    const auto log = TestSupport::logLinesOf([] {
        // The members are written as z before b, yet the log must name 'b' before 'z'. Skipped
        // members are therefore reported in key order, not text order.
        const std::string json = R"({"z":null,"b":1.5,"file_events":{},"list":[1],"ok":1})";
        ConfigProps::Map entries;
        (void)Agent::JSONConfigSerializer().deserialize(json.data(), json.size(), entries);
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', "03 752f:87 Parse errors in config")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', "03 752f:90 'b' unsupported type")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', "03 752f:90 'z' null value")) << *log;
    EXPECT_LT(log->find("'b' unsupported"), log->find("'z' null"));
    // Objects and arrays alike are skipped with a debug line, not as problems.
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "03 752f:114 file_events")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "03 752f:114 list")) << *log;
    // The quoted form 'list' never appears, because objects and arrays get only the debug line.
    // The read member 'ok' is not logged at all.
    EXPECT_THAT(*log, Not(HasSubstr("'list'")));
    EXPECT_THAT(*log, Not(HasSubstr("'ok'")));
}

TEST(JsonConfigReader, ReadsNothingBeyondTheGivenLength) {
    // Each text ends where an unreadable page begins: a byte read past its end ends the child.
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"", false}, {"\xEF", false}, {"\xEF\xBB", false}, {R"({"a":1})", true}};
    // The probe runs in a child process, so a fault from touching the guarded page ends the child
    // and not the test runner.
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Two pages are mapped and the second is made inaccessible, so 'end' is the first byte
        // that cannot be read.
        void* mapped =
            ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED || ::mprotect(static_cast<char*>(mapped) + page, page, 0) != 0) {
            return "no guarded page";
        }
        char* const end = static_cast<char*>(mapped) + page;
        std::string wrong;
        for (const Case& c : cases) {
            // Each text is copied so that its last byte is the last readable one. The empty text
            // starts at 'end' itself.
            char* const text = end - c.text.size();
            std::memcpy(text, c.text.data(), c.text.size());
            ConfigProps::Map entries;
            if (Agent::JSONConfigSerializer().deserialize(text, c.text.size(), entries) !=
                c.accepted) {
                wrong += "'" + c.text + "' ";
            }
        }
        // Empty when every case gave its expected answer. Otherwise it lists the texts that did
        // not.
        return wrong;
    });
    EXPECT_EQ(outcome, "");
}

TEST(JsonConfigReader, InvalidTextIsRefusedSilently) {
    const auto log = TestSupport::logLinesOf([] {
        // An array, an unfinished object and trailing text are each rejected without writing a
        // single log line.
        for (const std::string json : {"[1]", "{", "{} x"}) {
            ConfigProps::Map entries;
            (void)Agent::JSONConfigSerializer().deserialize(json.data(), json.size(), entries);
        }
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(*log, "");
}

}  // namespace
