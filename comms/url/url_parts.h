#pragma once

// Splitting of the URLs that the HTTPS and WebSocket clients connect to, and of the proxy URL.
// Stateless; any thread may call these functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace Agent::Comms {

// The parts of a URL of the form scheme "://" [user ":" password "@"] host [":" port] ["/" path].
struct UrlParts {
    std::string scheme;      // 0 to 5 characters before "://"
    std::string host;        // host name or address text; an IPv6 literal is not recognised
    std::string path = "/";  // "/" and everything after the first "/" behind the host
    std::string port;        // from the URL, else "80" for exactly "http", else "443"
    uint16_t portNumber = 0;
    std::string user;             // letters and digits only
    std::string password;         // letters, digits and "%" (percent-encoding is not decoded)
    bool hasCredentials = false;  // the URL carried a user name and a password
};

// Splits `url` into `parts`. Codes: 0; -1 malformed (message empty, or "stoul" for a port beyond
// 64 bits); 22 a port that is not all digits or is above 65535. After a failure `parts` may hold
// some members already. Credential errors are logged without the credentials.
[[nodiscard]] Result parseUrl(std::string_view url, UrlParts& parts);

// The host of a URL: the second non-empty "/"-separated part ("https:", host[:port], ...), cut at
// its first ":". Empty when a part is missing.
std::optional<std::string> hostFromUrl(std::string_view url);

}  // namespace Agent::Comms
