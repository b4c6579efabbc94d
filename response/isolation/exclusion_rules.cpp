#include "response/isolation/exclusion_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

#include "response/isolation/firewall_commands.h"
#include "shared/string_utils.h"

namespace Agent {

bool isValidAddress(std::string_view text, int family) {
    const std::string address(text);
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(family, address.c_str(), buffer) == 1;
}

bool isValidPrefixLength(const char* characters, size_t count, int family) {
    // Digits only and no leading zero: the firewall programs read "010" as octal, and anything
    // after the number would be a second argument or a second value to them.
    if (count == 0 || count > 3 || (count > 1 && characters[0] == '0')) {
        return false;
    }
    uint32_t number = 0;
    for (size_t i = 0; i < count; ++i) {
        if (characters[i] < '0' || characters[i] > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint32_t>(characters[i] - '0');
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
    // inet_pton stops at a NUL byte; a value with one inside is no address.
    if (value.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string_view address = value;
    const size_t slash = value.rfind('/');
    if (slash != std::string_view::npos) {
        const std::string_view prefix = value.substr(slash + 1);
        if (!isValidPrefixLength(prefix.data(), prefix.size(), family)) {
            return false;
        }
        address = value.substr(0, slash);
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

std::string describeRefusedExclusions(const std::vector<std::string>& values) {
    // The values come from the service and go back to it: escaped, each one bounded, and the
    // list bounded, so an order of a million bad values cannot make a status record of megabytes.
    std::string text;
    size_t refused = 0;
    for (size_t index = 0; index < values.size(); ++index) {
        if (classifyExclusion(values[index]) != ExclusionKind::Invalid) {
            continue;
        }
        if (++refused > kMaxListedRefusals) {
            continue;
        }
        text.append(refused == 1 ? "refused exclusions: " : ", ")
            .append("[")
            .append(std::to_string(index))
            .append("] '")
            .append(escapeForLog(values[index], kRefusedValueBound))
            .append("'");
    }
    if (refused > kMaxListedRefusals) {
        text.append(" and ").append(std::to_string(refused - kMaxListedRefusals)).append(" more");
    }
    return text;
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

std::string buildExclusionBatch(const std::vector<std::string>& values, bool remove) {
    // The same rules as the one-by-one commands, as lines of the restore program's input.
    std::string batch = "*filter\n";
    for (const auto& command : buildExclusionRules(values, "", remove)) {
        for (size_t word = 1; word < command.size(); ++word) {
            batch.append(command[word]).append(word + 1 < command.size() ? " " : "\n");
        }
    }
    batch.append("COMMIT\n");
    return batch;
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
