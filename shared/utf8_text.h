#pragma once

#include <string>
#include <string_view>

namespace Agent {

// Text taken from the host (paths, command lines, user names, DNS names) is a byte string; a
// protobuf string field holding invalid UTF-8 makes the receiver reject the whole message. Encoders
// pass such text through these functions before setting it.
//
// Well-formed means the Unicode definition: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequences. Repair replaces each maximal ill-formed subpart
// with one U+FFFD, so a truncated sequence becomes one replacement character and a stray byte
// becomes one.

[[nodiscard]] bool isValidUtf8(std::string_view text);

// Returns a well-formed copy of the text.
std::string toValidUtf8(std::string_view text);

// Repairs the text in place; leaves it untouched (no copy, no allocation) when it is already
// well-formed. Returns true when something was replaced.
bool makeValidUtf8(std::string& text);

}  // namespace Agent
