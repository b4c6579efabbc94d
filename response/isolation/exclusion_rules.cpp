#include "response/isolation/exclusion_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "response/isolation/firewall_commands.h"

namespace Agent {

bool isValidAddress(std::string_view text, int family) {
    const std::string address(text);
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(family, address.c_str(), buffer) == 1;
}

bool isValidPrefixLength(const char* characters, size_t count, int family) {
    if (count == 0 || characters[0] < '0' || characters[0] > '9') {
        return false;
    }
    uint64_t number = 0;
    for (size_t i = 0; i < count && characters[i] >= '0' && characters[i] <= '9'; ++i) {
        number = number * 10 + static_cast<uint64_t>(characters[i] - '0');
        if (number > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
    }
    if (family == AF_INET) {
        return number <= 32;
    }
    if (family == AF_INET6) {
        return number <= 128;
    }
    return false;
}

bool isValidCidr(std::string_view value, int family) {
    std::string_view address = value;
    const size_t slash = value.rfind('/');
    if (slash != std::string_view::npos) {
        std::string_view prefix = value.substr(slash + 1);
        const size_t nul = prefix.find('\0');
        if (nul != std::string_view::npos) {
            prefix = prefix.substr(0, nul);
        }
        if (!isValidPrefixLength(prefix.data(), prefix.size(), family)) {
            return false;
        }
        address = value.substr(0, slash);
    }
    // inet_pton stops at a NUL byte; a value with one inside is no address.
    if (address.find('\0') != std::string_view::npos) {
        return false;
    }
    return isValidAddress(address, family);
}

ExclusionKind classifyExclusion(std::string_view value) {
    if (value.empty()) {
        return ExclusionKind::Invalid;
    }
    if (value.find('.') != std::string_view::npos && isValidCidr(value, AF_INET)) {
        return ExclusionKind::Ipv4;
    }
    if (value.find(':') != std::string_view::npos) {
        return isValidCidr(value, AF_INET6) ? ExclusionKind::Ipv6 : ExclusionKind::Invalid;
    }
    return ExclusionKind::Invalid;
}

CommandList buildExclusionRules(const std::vector<std::string>& values, const std::string& program,
                                bool remove) {
    const std::string operation = remove ? "-D" : "-I";
    CommandList commands;
    commands.reserve(values.size() * 2);
    for (const std::string& value : values) {
        commands.push_back({program, operation, "INPUT", "-s", value, "-j", "ACCEPT", "-m",
                            "comment", "--comment", kIsolationComment});
        commands.push_back({program, operation, "OUTPUT", "-d", value, "-j", "ACCEPT", "-m",
                            "comment", "--comment", kIsolationComment});
    }
    return commands;
}

std::vector<std::string> exclusionDifference(std::vector<std::string> a,
                                             std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> result;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
    return result;
}

}  // namespace Agent
