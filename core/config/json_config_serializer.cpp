/*
 * Turns the JSON text of one configuration file into store entries. It skips a leading byte-order
 * mark, refuses text that holds a NUL byte, parses the rest with rapidjson and requires a
 * top-level object. Bool, 64-bit integer and string members are written into `entries`. Null
 * members and other numbers are collected by key and logged after the loop. An exception while
 * parsing or walking the members returns false, and entries written before the throw stay.
 */
#include "core/config/json_config_serializer.h"

#include <rapidjson/document.h>

#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "core/logging/log.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Config, 0x752f};

enum Problem : int { kUnsupportedType = 2, kNullValue = 3 };

const char* problemText(int problem) {
    return problem == kNullValue ? "null value" : "unsupported type";
}

}  // namespace

bool JSONConfigSerializer::deserialize(const char* text, size_t length, ConfigProps::Map& entries) {
    // A byte-order mark, possibly partial, is skipped byte by byte.
    size_t start = 0;
    // Each mark byte is checked once, in order, at the current start; a full mark "EF BB BF"
    // before '{' gives start 3.
    for (const unsigned char mark : {0xEFu, 0xBBu, 0xBFu}) {
        if (start < length && static_cast<unsigned char>(text[start]) == mark) {
            ++start;
        }
    }

    // The parser takes a NUL byte for the end of the text, which would let anything after it
    // pass unseen; JSON never holds a raw NUL.
    if (std::memchr(text + start, '\0', length - start) != nullptr) {
        return false;
    }

    rapidjson::Document document;
    try {
        document.Parse(text + start, length - start);
    } catch (const std::exception& e) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:48 invalid configuration {}", e.what());
        return false;
    }
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }

    // Keyed by member name, so a repeated name keeps one problem and the report comes out sorted
    // by key.
    std::map<std::string, int> problems;
    try {
        for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
            std::string key(member->name.GetString(), member->name.GetStringLength());
            const rapidjson::Value& value = member->value;
            // Nothing is written for these, so a value that `entries` already held under the key
            // stays.
            if (value.IsObject() || value.IsArray()) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:114 {}", key);
            } else if (value.IsBool()) {
                entries[key] = ConfigValue::ofBool(value.GetBool());
            } else if (value.IsInt64()) {
                entries[key] = ConfigValue::ofInteger(value.GetInt64());
            } else if (value.IsNumber()) {
                // Fractions, exponents and integers beyond the signed 64-bit range alike.
                problems[key] = kUnsupportedType;
            } else if (value.IsNull()) {
                problems[key] = kNullValue;
            } else if (value.IsString()) {
                entries[key] =
                    ConfigValue::ofText(std::string(value.GetString(), value.GetStringLength()));
            }
        }
    } catch (const std::exception& e) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:63 invalid configuration {}", e.what());
        return false;
    }

    // Problems only reach the log; the text still counts as usable.
    if (!problems.empty()) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:87 Parse errors in config");
        for (const auto& [key, problem] : problems) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:90 '{}' {}", key, problemText(problem));
        }
    }
    return true;
}

}  // namespace Agent
