#pragma once

// Texts that carry or hide credentials: the masking of URL passwords for log lines and process
// environments, base64 (the proxy's Basic credentials, configuration pushed by the service), and
// the environment reader. Stateless; any thread may call these functions.

#include <optional>
#include <string>
#include <string_view>

namespace Agent {

// The value of an environment variable; empty when it is not set.
std::string getEnv(const std::string& name);

// A copy of `url` of the same length in which every character of the password of its user
// information is "*". The password runs from the first ":" after "://" (or from the text's first
// ":" without "://") to the last "@" of the text, so a password that itself holds "@" or "/" is
// hidden whole (a path holding "@" is hidden with it). Texts without a password come back
// unchanged.
std::string maskUrlCredentials(std::string_view url);

// RFC 4648 base64 with the standard alphabet and "=" padding, without line breaks.
std::string base64Encode(std::string_view bytes);

// The bytes of a base64 text; padding may be left out. Empty input gives empty bytes. Malformed
// input (a character outside the alphabet, white space included; "=" anywhere but at the end;
// a lone character left over) gives nullopt rather than the bytes decoded before the fault.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace Agent
