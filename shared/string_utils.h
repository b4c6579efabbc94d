#pragma once

// Text helpers used across the agent. Texts are byte strings: case mapping and white space are
// ASCII only and no locale is consulted. None of these functions keeps state, logs or fails.

#include <rapidjson/fwd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Agent {

// a-z to A-Z (toUpper) or A-Z to a-z (toLower); every other byte is left as it is.
std::string toUpper(std::string text);
std::string toLower(std::string text);

// White space is exactly space, \t, \n, \v, \f and \r.
std::string trimRight(const std::string& text);
std::string trimLeft(const std::string& text);
std::string trim(const std::string& text);

// Whether `text` begins with `prefix` (byte comparison).
[[nodiscard]] inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Drops one leading and one trailing double quote, each only when present; no unescaping.
std::string stripQuotes(std::string_view text);

// Segments of `text` between occurrences of `delimiter`, as views into `text`. Empty segments are
// never returned but still count as a step towards `maxParts`; the step numbered `maxParts` takes
// the rest of the text, delimiters included. With `keepDelimiterChar` each segment that ends at a
// delimiter also holds that delimiter's first byte. Empty text or delimiter, or maxParts <= 0,
// give no segments.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiter,
                                    bool keepDelimiterChar, int32_t maxParts);

// split(text, delimiter, false, 2): the part before and the part after; a missing one is empty.
std::pair<std::string_view, std::string_view> splitPair(std::string_view text,
                                                        const std::string& delimiter);

// Items separated by `delimiter`, as copies. A trailing delimiter starts no further item; empty
// items are dropped with `skipEmpty` and kept as empty texts otherwise.
std::vector<std::string> tokenize(const std::string& text, char delimiter, bool skipEmpty);

// Wrapping sum of the bytes of `text` and of every item (bytes taken as signed 8-bit values), plus
// 32 per item: the sum of the text followed by each item with a space before it.
int64_t byteSum(std::string_view text, const std::vector<std::string>& items);

// The system's text for an error number, as strerror gives it ("Unknown error N" for one it does
// not know); safe to call from any thread.
std::string errorText(int error);

// Two hexadecimal digits per byte; `separator` goes between byte pairs unless it is '\0'.
std::string toHex(const uint8_t* bytes, size_t length, bool lowerCase, char separator);

// The string value of the first member called `name` of a JSON object, up to its first NUL byte;
// empty when there is no such member or it is not a string.
std::string getJsonString(const rapidjson::Value& object, const std::string& name);

// The integer value of the first member called `name` of a JSON object, as the low 32 bits of a
// signed 64-bit integer (3000000000 gives -1294967296); 0 when there is no such member or it holds
// no integer that fits 64 signed bits.
int32_t getJsonInt(const rapidjson::Value& object, const std::string& name);

// Outside text made safe for one log line: control bytes and DEL are escaped (\n, \r, \t, \0,
// \\ for a backslash, \xNN for the rest), so no outside text can start a log line of its own or
// make the log binary. Texts longer than `bound` bytes are cut there and end with
// "... (<full length> bytes)". Valid UTF-8 is kept; ill-formed bytes become U+FFFD.
inline constexpr size_t kLogTextBound = 512;
std::string escapeForLog(std::string_view text, size_t bound = kLogTextBound);

}  // namespace Agent
