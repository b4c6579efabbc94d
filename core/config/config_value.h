#pragma once

#include <cstdint>
#include <string>
#include <utility>

// One setting of the configuration store. Only the field of the value's kind carries meaning.
struct ConfigValue {
    enum Kind : int32_t { kText = 1, kInteger = 2, kBool = 3 };

    int32_t kind = kText;
    std::string text;
    bool flag = false;
    int64_t number = 0;

    static ConfigValue ofText(std::string value) {
        ConfigValue v;
        v.kind = kText;
        v.text = std::move(value);
        return v;
    }
    static ConfigValue ofInteger(int64_t value) {
        ConfigValue v;
        v.kind = kInteger;
        v.number = value;
        return v;
    }
    static ConfigValue ofBool(bool value) {
        ConfigValue v;
        v.kind = kBool;
        v.flag = value;
        return v;
    }

    // Equal kinds holding equal values; the fields of other kinds are ignored.
    friend bool operator==(const ConfigValue& a, const ConfigValue& b) {
        if (a.kind != b.kind) {
            return false;
        }
        switch (a.kind) {
            case kText: return a.text == b.text;
            case kInteger: return a.number == b.number;
            case kBool: return a.flag == b.flag;
            default: return true;
        }
    }
    friend bool operator!=(const ConfigValue& a, const ConfigValue& b) { return !(a == b); }
};
