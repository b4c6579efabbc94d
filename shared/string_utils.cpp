/*
 * Byte-level text helpers shared across the agent: ASCII case mapping and trimming, splitting into
 * views or copies, a wrapping byte sum, error text, hex output, JSON member lookup and escaping
 * for log lines. None keeps state, and each returns a new value; splitPair is split limited to two
 * parts. escapeForLog passes its output through makeValidUtf8 before it adds the ASCII length
 * suffix, so the line it returns is well-formed UTF-8.
 */
#include "shared/string_utils.h"

#include "shared/utf8_text.h"

#include <rapidjson/document.h>

#include <cstring>
#include <limits>

namespace Agent {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A linear scan that returns the first matching key. Keys are compared by full length and memcmp,
// so a key that holds a NUL byte is matched exactly. A value that is not an object gives nullptr.
const rapidjson::Value* findMember(const rapidjson::Value& object, const std::string& name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const rapidjson::Value& key = it->name;
        if (key.GetStringLength() == name.size() &&
            std::memcmp(key.GetString(), name.data(), name.size()) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

}  // namespace

std::string toUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string toLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trimRight(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

std::string trimLeft(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin])) {
        ++begin;
    }
    return text.substr(begin);
}

// trimRight runs first, then trimLeft on its result: "  a b \n" gives "a b", and text made only of
// white space gives "".
std::string trim(const std::string& text) { return trimLeft(trimRight(text)); }

// A lone "\"" becomes empty: the front quote is removed, and the back check then finds nothing
// left.
std::string stripQuotes(std::string_view text) {
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Trace for "a,,b,c" with "," and maxParts 3. Step 1 pushes "a". Step 2 finds the delimiter at the
// position and pushes nothing. Step 3 is the last step, so it pushes the rest, "b,c". The result
// is {"a", "b,c"}.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiter,
                                    bool keepDelimiterChar, int32_t maxParts) {
    std::vector<std::string_view> parts;
    if (text.empty() || delimiter.empty() || maxParts <= 0) {
        return parts;
    }
    size_t pos = 0;
    for (int32_t step = 1;; ++step) {
        const size_t found = text.find(delimiter, pos);
        // With no delimiter left, the rest is taken and pos moves to the end, so the check below
        // ends the loop.
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(pos));
            pos = text.size();
        } else if (found > pos) {
            if (step == maxParts) {
                parts.push_back(text.substr(pos));
            } else {
                // keepDelimiterChar adds one byte, the delimiter's first byte, even when the
                // delimiter is longer.
                parts.push_back(text.substr(pos, found - pos + (keepDelimiterChar ? 1 : 0)));
            }
            pos = found;
        }
        // A delimiter right at the position yields nothing, but the step still counts.
        pos += delimiter.size();
        // This check stops a text that ends in a delimiter from producing an empty last segment:
        // "a," gives only "a".
        if (pos >= text.size() || step >= maxParts) {
            break;
        }
    }
    return parts;
}

std::pair<std::string_view, std::string_view> splitPair(std::string_view text,
                                                        const std::string& delimiter) {
    const std::vector<std::string_view> parts = split(text, delimiter, false, 2);
    std::pair<std::string_view, std::string_view> pair;
    if (!parts.empty()) {
        pair.first = parts[0];
    }
    if (parts.size() > 1) {
        pair.second = parts[1];
    }
    return pair;
}

// Trace for "a,,b," with ',' and skipEmpty false: "a", "", "b". After the last ',' pos equals the
// size, so no trailing item is made. Empty text gives no items.
std::vector<std::string> tokenize(const std::string& text, char delimiter, bool skipEmpty) {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(delimiter, pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > pos || !skipEmpty) {
            items.emplace_back(text, pos, end - pos);
        }
        pos = end + 1;
    }
    return items;
}

int64_t byteSum(std::string_view text, const std::vector<std::string>& items) {
    // Unsigned arithmetic wraps without undefined behaviour; the result is read back as signed.
    uint64_t sum = 0;
    const auto add = [&sum](std::string_view bytes) {
        for (char c : bytes) {
            // Each byte goes through int8_t, so a byte of 0x80 or more adds a negative amount:
            // 0xFF adds -1, wrapping in the unsigned sum.
            sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
        }
    };
    add(text);
    for (const std::string& item : items) {
        add(item);
        // For text "a" and item "b" the sum is 97 + 98 + 32 = 227.
        sum += 32;
    }
    return static_cast<int64_t>(sum);
}

std::string errorText(int error) {
    char buffer[256];
    // The GNU strerror_r: the text may be a static string instead of the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string toHex(const uint8_t* bytes, size_t length, bool lowerCase, char separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";
    if (length == 0) {
        // Empty input returns early because 3 * length - 1 would wrap for length 0.
        return {};
    }
    // The second sixteen characters of kDigits are the lowercase digits.
    const char* digits = lowerCase ? kDigits + 16 : kDigits;
    const bool separated = separator != '\0';
    // For three bytes with ':', the size is 3 * 3 - 1 = 8, as in "01:02:03"; without a separator
    // it is 6.
    std::string out(separated ? 3 * length - 1 : 2 * length, '\0');
    char* dst = out.data();
    for (size_t i = 0; i < length; ++i) {
        if (separated && i > 0) {
            *dst++ = separator;
        }
        *dst++ = digits[bytes[i] >> 4];
        *dst++ = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string getJsonString(const rapidjson::Value& object, const std::string& name) {
    const rapidjson::Value* value = findMember(object, name);
    if (value == nullptr || !value->IsString()) {
        return {};
    }
    const char* chars = value->GetString();
    const size_t length = value->GetStringLength();
    // A rapidjson string can hold NUL bytes; "ab\0c" gives "ab".
    const void* nul = std::memchr(chars, '\0', length);
    return std::string(chars, nul ? static_cast<const char*>(nul) - chars : length);
}

int32_t getJsonInt(const rapidjson::Value& object, const std::string& name) {
    const rapidjson::Value* value = findMember(object, name);
    // Callers rely on the low 32 bits of any 64-bit integer; wider numbers and other kinds give 0.
    if (value == nullptr || !value->IsInt64()) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->GetInt64())));
}

std::string escapeForLog(std::string_view text, size_t bound) {
    // substr clamps bound to the text's size, so a short text is kept whole and bound 0 keeps
    // nothing.
    const std::string_view kept = text.substr(0, bound);
    std::string out;
    out.reserve(kept.size() + 16);
    for (const char c : kept) {
        const auto byte = static_cast<unsigned char>(c);
        // The named escapes are handled first, and continue skips the generic branch below.
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
        }
        // Every other control byte and DEL becomes \xNN in lowercase: ESC gives "\x1b".
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    // A cut can split a multi-byte character, and outside text may not be UTF-8 at all: the log
    // stays text either way.
    makeValidUtf8(out);
    // The suffix reports the full input length. A 600-byte text with bound 512 keeps the first 512
    // bytes escaped, then adds "... (600 bytes)". The escaped part itself can be longer than
    // bound.
    if (text.size() > bound) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace Agent
