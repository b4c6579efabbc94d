/*
 * Splits URLs left to right: scheme before "://", then the authority from the path at the first
 * "/", then optional credentials at "@", then host and port at ":". parseUrl writes each member
 * into parts as it is validated and returns at the first failure; the Result code separates
 * malformed text (-1) from a bad port (22). hostFromUrl is a looser extraction that validates
 * nothing.
 */
#include "comms/url/url_parts.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging/log.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::Http, 0xed3a};

constexpr size_t kMaxSchemeLength = 5;

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Split at the first delimiter into at most two non-empty segments.
std::vector<std::string_view> splitTwo(std::string_view text, std::string_view delimiter) {
    return split(text, delimiter, false, 2);
}

}  // namespace

Result parseUrl(std::string_view url, UrlParts& parts) {
    const size_t separator = url.find("://");
    // A "://" at index 0 is accepted, giving an empty scheme.
    if (separator == std::string_view::npos || separator > kMaxSchemeLength) {
        return {-1, ""};
    }
    parts.scheme = std::string(url.substr(0, separator));

    const std::vector<std::string_view> segments = splitTwo(url.substr(separator + 3), "/");
    if (segments.empty()) {
        return {-1, ""};
    }
    if (segments.size() == 2) {
        // Appended to the member's default "/", so a fresh UrlParts gets "/ws/a".
        parts.path.append(segments[1]);
    }
    const std::string_view authority = segments[0];
    if (authority.find('?') != std::string_view::npos) {
        return {-1, ""};
    }

    std::string_view hostAndPort = authority;
    if (authority.find('@') != std::string_view::npos) {
        const std::vector<std::string_view> atParts = splitTwo(authority, "@");
        if (atParts.empty()) {
            return {-1, ""};
        }
        // Only the first "@" splits, so "u:p@h@x" leaves "h@x" and is refused as a credential
        // error.
        if (atParts.size() == 2 && atParts[1].find('@') != std::string_view::npos) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:208 Error in proxy credentials");
            return {-1, ""};
        }
        // A leading or trailing "@" leaves no credentials or no host to speak of.
        if (atParts.size() != 2) {
            return {-1, ""};
        }
        // In "u:p:q" the password becomes "p:q", which the character check then rejects.
        const std::vector<std::string_view> credentials = splitTwo(atParts[0], ":");
        if (credentials.size() != 2) {
            return {-1, ""};
        }
        const std::string_view user = credentials[0];
        const std::string_view password = credentials[1];
        if (!std::all_of(user.begin(), user.end(), isAlnum) ||
            !std::all_of(password.begin(), password.end(),
                         [](char c) { return isAlnum(c) || c == '%'; })) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:228 Error in proxy credentials");
            return {-1, ""};
        }
        parts.user = std::string(user);
        parts.password = std::string(password);
        parts.hasCredentials = true;
        hostAndPort = atParts[1];
    } else {
        parts.hasCredentials = false;
    }

    const std::vector<std::string_view> hostParts = splitTwo(hostAndPort, ":");
    if (hostParts.empty()) {
        return {-1, ""};
    }
    if (hostParts.size() == 2) {
        parts.port = std::string(hostParts[1]);
    } else {
        // Any scheme other than exactly "http", including "ws", defaults to 443.
        parts.port = parts.scheme == "http" ? "80" : "443";
    }
    // An empty port, as in "h:", or one with a non-digit fails with code 22.
    if (parts.port.empty() || !std::all_of(parts.port.begin(), parts.port.end(), isDigit)) {
        return {22, ""};
    }
    unsigned long value = 0;
    try {
        // All digits can still overflow unsigned long; stoul then throws out_of_range, reported as
        // -1 with the exception text.
        value = std::stoul(parts.port);
    } catch (const std::exception& error) {
        return {-1, error.what()};
    }
    // Example: "99999" parses but exceeds 65535 and gives code 22.
    if (value > 65535) {
        return {22, ""};
    }
    // The value is at most 65535 here, so the cast keeps it whole.
    parts.portNumber = static_cast<uint16_t>(value);
    // Host is set last, so any failure leaves it as it was.
    parts.host = std::string(hostParts[0]);
    return {};
}

std::optional<std::string> hostFromUrl(std::string_view url) {
    const std::vector<std::string> segments = tokenize(std::string(url), '/', true);
    if (segments.size() < 2) {
        return std::nullopt;
    }
    const std::vector<std::string_view> hostParts = split(segments[1], ":", false, 2);
    if (hostParts.empty()) {
        return std::nullopt;
    }
    return std::string(hostParts[0]);
}

}  // namespace Agent::Comms
